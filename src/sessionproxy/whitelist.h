#pragma once
// The allowlist of a session proxy: entries in the order given, the first that matches
// a destination allows it. Fixed once built; read by every stream of the session at once.

#include <boost/asio/ip/address.hpp>

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.h"
#include "core/error.h"
#include "sessionproxy/host_pattern.h"

namespace corvane::sessionproxy {

// A name's addresses (the system resolver unless a test gives its own).
using Resolver = std::function<Awaitable<Result<std::vector<boost::asio::ip::address>>>(std::string host)>;

// The allowlist text: a JSON array of strings. JSON null is an empty list.
Result<std::vector<std::string>> ParseAllowlist(std::string_view text);

// What the allowlist says about a destination whose addresses are known.
struct Decision {
  bool allowed = false;
  // The given addresses that may be dialled: all of them when a name entry allowed the
  // destination, otherwise those inside an address or network entry.
  std::vector<boost::asio::ip::address> permitted;
};

class Whitelist {
 public:
  // Entries that fail are skipped with a warning; an empty text or "[]" is an empty list.
  static Result<std::shared_ptr<Whitelist>> NewWhitelist(std::string_view allowedHosts, Resolver resolver = {});

  // "host:port" (IPv6 in brackets). A name is resolved when an address or network entry
  // needs its addresses.
  Awaitable<bool> IsAllowed(std::string target) const;

  // The decision for a destination, given as the client named it ("host:port"), whose
  // addresses were resolved once by the caller (for an address literal: that address).
  // Address and network entries are matched against exactly these addresses, so the
  // caller dials only what the decision covered.
  Decision Decide(std::string_view target, const std::vector<boost::asio::ip::address>& addresses) const;

  int Count() const;

 private:
  explicit Whitelist(Resolver resolver) : resolver_(std::move(resolver)) {}
  Error addHost(std::string_view entry);
  bool hasAddressPatterns() const;

  Resolver resolver_;
  mutable std::shared_mutex mu_;
  std::vector<HostPattern> patterns_;
};

// Runs a regular expression over a host. RE2 matches in time linear in the input, and a
// host is at most a few hundred bytes, so the match runs inline: a thread per match
// would cost far more than the match. Should a match still take longer than the bound
// (a starved machine), it counts as no match, with a warning, as if it had been cut off.
bool SafeRegexMatch(const re2::RE2& regex, std::string_view input);

}  // namespace corvane::sessionproxy
