#pragma once
// One allowlist entry of a session proxy, parsed and checked, with no I/O and no logging
// (so the grammar can be fuzzed on its own).
//
// Entry forms, after trimming and lower-casing, each with an optional ":port" (decimal
// or a service name; IPv6 in brackets): an exact name, "*.suffix", an IPv4 or IPv6
// address, an address/prefix network, or "/regular expression/" (RE2 syntax,
// unanchored). Names and addresses that reach the machine itself, link-local and
// multicast ranges and cloud metadata services are refused.

#include <boost/asio/ip/address.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace re2 {
class RE2;
}

namespace corvane::sessionproxy {

// Longest regular expression of an entry, in bytes.
inline constexpr std::size_t kMaxRegexLength = 100;

struct IPNetwork {
  boost::asio::ip::address base;
  int prefixLength = 0;
  bool Contains(const boost::asio::ip::address& ip) const;
};

// "address/prefix-length"; "invalid CIDR address: ..." otherwise. A base written in
// IPv6 form stays an IPv6 network.
Result<IPNetwork> ParseNetwork(std::string_view text);

struct HostPattern {
  std::string original;  // the trimmed, lower-cased entry, port included
  bool isIP = false;     // an address or network entry
  std::optional<IPNetwork> ipNet;
  std::optional<boost::asio::ip::address> ip;
  std::shared_ptr<const re2::RE2> regex;  // regular-expression and exact-name entries
  std::string suffix;                     // wildcard entries: begins with "."
  int port = 0;
  bool hasPort = false;
};

// Parses one entry; the error says why it is refused.
Result<HostPattern> ParseHostPattern(std::string_view entry);

// Refuses hosts that reach this machine, link-local or multicast ranges or a cloud
// metadata service.
Error ValidateHostSecurity(std::string_view host);

// Refuses expressions with the shapes that make backtracking engines slow, and
// backreferences.
Error ValidateRegexSafety(std::string_view expression);

// A port as text: decimal, or a TCP service name from the system's service table.
Result<int> ResolvePort(std::string_view text);

// "host:port" (IPv6 in brackets) lower-cased and split; a text that does not split is
// all host with port 0, as is a port that does not resolve.
struct Target {
  std::string host;
  int port = 0;
};
Target SplitTarget(std::string_view target);

// Does the pattern's host part (not its port) accept the name? Wildcard patterns only;
// regular expressions are matched by the caller, which bounds them.
bool MatchesSuffix(const HostPattern& pattern, std::string_view host);

}  // namespace corvane::sessionproxy
