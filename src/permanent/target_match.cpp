/*
 * Normalises requested and allowed hosts the same way. Each target is tested on port first, then
 * on host. The requested host is normalised and parsed as an IP address once per call, so network
 * rules can test containment without resolving names. TargetsOverlap compares the raw texts only.
 */
#include "permanent/target_match.h"

#include <boost/asio/ip/address.hpp>

#include <optional>

#include "core/ip_address.h"
#include "sessionproxy/host_pattern.h"

namespace corvane::permanent {

namespace {

namespace ip = boost::asio::ip;

bool isTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// "*." alone is not a suffix pattern, but "*.x" is.
bool isWildcardSuffix(std::string_view host) { return host.size() > 2 && startsWith(host, "*."); }

// host is normalised; address is host parsed as an IP address, when it is one.
bool hostMatches(std::string_view allowedHost, std::string_view host, const std::optional<ip::address>& address) {
  // The allowed host is normalised for every check, so "Example.COM." admits the request
  // "example.com".
  const std::string allowed = NormalizeHostname(allowedHost);
  if (allowed == "*" || allowed == host) return true;
  // An allowed host containing "/" that does not parse as a network admits no address.
  if (allowed.find('/') != std::string::npos && address) {
    const auto network = sessionproxy::ParseNetwork(allowed);
    return network.ok() && network->Contains(*address);
  }
  // "*.corp.example" admits anything ending in ".corp.example".
  return isWildcardSuffix(allowed) && endsWith(host, std::string_view(allowed).substr(1));
}

bool portMatches(std::string_view allowedPort, std::string_view port) {
  return allowedPort == "*" || allowedPort == port;
}

// Port text is compared first, so the host rules run only when the port already matches.
bool matchesNormalised(const AllowedTarget& target, std::string_view host, const std::optional<ip::address>& address,
                       std::string_view port) {
  return portMatches(target.Port, port) && hostMatches(target.Host, host, address);
}

}  // namespace

// Example: " Example.COM.\n" becomes "example.com". Only one trailing dot is removed, so "a.."
// becomes "a.".
std::string NormalizeHostname(std::string_view host) {
  while (!host.empty() && isTrimmed(host.front())) host.remove_prefix(1);
  while (!host.empty() && isTrimmed(host.back())) host.remove_suffix(1);
  std::string out(host);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

bool TargetMatches(const AllowedTarget& target, std::string_view host, int port) {
  const std::string normalised = NormalizeHostname(host);
  // The port is compared as decimal text, so 443 becomes "443" and an allowed port written "0443"
  // never matches.
  return matchesNormalised(target, normalised, ParseIP(normalised), std::to_string(port));
}

// Normalisation, address parsing and port formatting happen once, outside the loop over targets.
bool IsTargetAllowed(const std::vector<AllowedTarget>& targets, std::string_view host, int port) {
  const std::string normalised = NormalizeHostname(host);
  const std::optional<ip::address> address = ParseIP(normalised);
  const std::string portText = std::to_string(port);
  for (const AllowedTarget& target : targets) {
    if (matchesNormalised(target, normalised, address, portText)) return true;
  }
  return false;
}

// Only equal host texts or a "*" host count as overlapping. A network and an address inside it, or
// a suffix pattern and a name under it, are not compared.
bool TargetsOverlap(const AllowedTarget& a, const AllowedTarget& b) {
  const bool portsMeet = a.Port == b.Port || a.Port == "*" || b.Port == "*";
  if (a.Host == b.Host && portsMeet) return true;
  if ((a.Host == "*" || b.Host == "*") && portsMeet) return true;
  // Equal suffix patterns count as overlapping whatever their ports.
  return a.Host != "*" && b.Host != "*" && isWildcardSuffix(a.Host) && isWildcardSuffix(b.Host) && a.Host == b.Host;
}

}  // namespace corvane::permanent
