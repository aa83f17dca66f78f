/*
 * Turns the JSON allowlist into HostPatterns and answers, for a destination and its known
 * addresses, whether it is allowed and which addresses may be dialled. Decide walks the patterns
 * in order under a shared lock. IsAllowed first finds the addresses, resolving a name only when
 * some address or network entry needs them, and then asks Decide.
 */
#include "sessionproxy/whitelist.h"

#include <re2/re2.h>
#include <boost/json/parse.hpp>

#include <chrono>
#include <mutex>

#include "core/ip_address.h"
#include "core/time_source.h"
#include "core/unicode.h"
#include "logger/logger.h"
#include "socks5/server.h"

namespace corvane::sessionproxy {

namespace {

namespace ip = boost::asio::ip;
using logger::LogDebugf;
using logger::LogWarnf;

constexpr std::chrono::milliseconds kRegexMatchBound{100};

// Does one pattern accept the host (name or address text) and port? For address and
// network patterns, marks the addresses it covers.
bool matchPattern(const HostPattern& pattern, std::string_view host, int port,
                  const std::vector<ip::address>& addresses, std::vector<bool>& covered) {
  // A pattern without a port accepts any port; "*.example.com:443" refuses "api.example.com:80"
  // before its host is looked at.
  if (pattern.hasPort && port != pattern.port) return false;
  if (pattern.isIP) {
    bool any = false;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      // A single address is checked as a /32 or /128 network. The loop does not stop at the first
      // hit, so every covered address is marked.
      const bool inside = pattern.ipNet ? pattern.ipNet->Contains(addresses[i])
                                        : IPNetwork{*pattern.ip, pattern.ip->is_v4() ? 32 : 128}.Contains(addresses[i]);
      if (inside) covered[i] = true;
      any = any || inside;
    }
    return any;
  }
  // A non-empty suffix marks a wildcard entry; every other name entry is matched by its regex.
  if (!pattern.suffix.empty()) return MatchesSuffix(pattern, host);
  return SafeRegexMatch(*pattern.regex, host);
}

}  // namespace

// The time is measured around the match, which is not interrupted; an overlong match is only
// discarded afterwards.
bool SafeRegexMatch(const re2::RE2& regex, std::string_view input) {
  const TimeSourcePtr time = DefaultTimeSource();
  const MonotonicTime start = time->MonotonicNow();
  const bool matched = re2::RE2::PartialMatch(re2::StringPiece(input.data(), input.size()), regex);
  if (time->MonotonicNow() - start > kRegexMatchBound) {
    LogWarnf("[Whitelist] Regex match timed out for pattern '{}' against input '{}'", regex.pattern(), input);
    return false;
  }
  return matched;
}

Result<std::vector<std::string>> ParseAllowlist(std::string_view text) {
  boost::system::error_code ec;
  const boost::json::value value = boost::json::parse(text, ec);
  if (ec) return Errorf("invalid JSON: {}", ec.message());
  std::vector<std::string> entries;
  if (value.is_null()) return entries;
  if (!value.is_array()) return Error::New("json: the allowlist is not an array of strings");
  for (const boost::json::value& entry : value.get_array()) {
    if (!entry.is_string()) return Error::New("json: an allowlist entry is not a string");
    entries.emplace_back(entry.get_string());
  }
  return entries;
}

Result<std::shared_ptr<Whitelist>> Whitelist::NewWhitelist(std::string_view allowedHosts, Resolver resolver) {
  std::shared_ptr<Whitelist> whitelist(
      new Whitelist(resolver ? std::move(resolver) : Resolver(socks5::ResolveWithSystem)));
  // Only these exact texts take the shortcut; "[ ]" or "null" reach the same empty list through
  // the parser.
  if (allowedHosts.empty() || allowedHosts == "[]") return whitelist;
  auto entries = ParseAllowlist(allowedHosts);
  if (!entries.ok()) return Wrapf(entries.error(), "failed to parse allowed hosts JSON");
  for (const std::string& entry : *entries) {
    // A refused entry is left out with a warning rather than failing the whole list.
    if (Error err = whitelist->addHost(entry)) LogWarnf("[Whitelist] Invalid host pattern '{}': {}", entry, err);
  }
  return whitelist;
}

Error Whitelist::addHost(std::string_view entry) {
  Result<HostPattern> pattern = ParseHostPattern(entry);
  if (!pattern.ok()) return pattern.error();
  std::unique_lock lock(mu_);
  patterns_.push_back(std::move(*pattern));
  return {};
}

int Whitelist::Count() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(patterns_.size());
}

bool Whitelist::hasAddressPatterns() const {
  std::shared_lock lock(mu_);
  return std::any_of(patterns_.begin(), patterns_.end(), [](const HostPattern& p) { return p.isIP; });
}

Decision Whitelist::Decide(std::string_view target, const std::vector<ip::address>& addresses) const {
  Decision decision;
  if (target.empty()) return decision;
  const Target split = SplitTarget(target);
  // The lower-cased text serves the log lines only; SplitTarget already lower-cases the host it
  // returns.
  const std::string lowered = LowerUnicode(target);
  std::shared_lock lock(mu_);
  if (patterns_.empty()) {
    LogWarnf("[Whitelist] No patterns configured, denying host: {}", target);
    return decision;
  }
  std::vector<bool> covered(addresses.size(), false);
  bool everyAddress = false;
  for (const HostPattern& pattern : patterns_) {
    if (!matchPattern(pattern, split.host, split.port, addresses, covered)) continue;
    if (!decision.allowed) LogDebugf("[Whitelist] Host '{}' matched pattern '{}'", lowered, pattern.original);
    decision.allowed = true;
    // A name entry covers the destination whatever it resolves to; address entries go
    // on being asked, so every covered address may be dialled.
    if (!pattern.isIP) {
      everyAddress = true;
      break;
    }
  }
  if (!decision.allowed) {
    LogDebugf("[Whitelist] Host '{}' not in whitelist", lowered);
    return decision;
  }
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (everyAddress || covered[i]) decision.permitted.push_back(addresses[i]);
  }
  return decision;
}

Awaitable<bool> Whitelist::IsAllowed(std::string target) const {
  if (target.empty()) co_return false;
  const Target split = SplitTarget(target);
  std::vector<ip::address> addresses;
  // An address literal is its own only address and is never resolved.
  if (const std::optional<ip::address> literal = ParseIP(split.host)) {
    addresses.push_back(*literal);
  } else if (hasAddressPatterns()) {
    // Resolved without the lock held; a name that does not resolve matches no address
    // entry but may still match a name entry.
    auto resolving = resolver_(split.host);
    auto resolved = co_await std::move(resolving);
    // A failed resolution leaves the list empty, so only name entries can still allow the target.
    if (resolved.ok()) addresses = std::move(*resolved);
  }
  co_return Decide(target, addresses).allowed;
}

}  // namespace corvane::sessionproxy
