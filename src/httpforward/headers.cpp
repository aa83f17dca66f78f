/*
 * Header edits the forwarder applies to relayed heads, with no I/O. RewriteRequestHeaders first
 * runs RemoveHopByHopHeaders, then sets Host and extends X-Forwarded-For. Because of that order, a
 * header a client names in Connection, even X-Forwarded-For, is dropped before the client address
 * is appended. ClientIP produces the address that RewriteRequestHeaders appends.
 */
#include "httpforward/headers.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <array>
#include <vector>

#include "core/format.h"

namespace corvane::httpforward {

namespace {

// RFC 9110 section 7.6.1, and the proxy connection headers that some clients still send.
constexpr std::array<std::string_view, 9> kHopByHop = {
    "Connection", "Proxy-Connection",  "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
    "Trailer",    "Transfer-Encoding", "Upgrade"};

// Only surrounding spaces and tabs are trimmed before a whole-value, case-insensitive compare. "
// Trailers\t" matches, but "trailers, deflate" does not.
bool isTrailersOnly(std::string_view te) {
  std::string_view value = te;
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return boost::iequals(value, "trailers");
}

}  // namespace

std::string TargetAuthority(std::string_view host, int port) { return JoinHostPort(host, std::to_string(port)); }

bool IsWebSocketUpgrade(const http::fields& fields) {
  const auto it = fields.find(http::field::upgrade);
  return it != fields.end() && boost::iequals(it->value(), "websocket");
}

void RemoveHopByHopHeaders(http::fields& fields) {
  // The names listed in Connection are hop-by-hop too; collect them before it goes.
  std::vector<std::string> named;
  // Connection may appear on several lines, so every line is scanned, not just the first.
  const auto [first, last] = fields.equal_range(http::field::connection);
  for (auto it = first; it != last; ++it) {
    // token_list splits the comma list. "close, X-Foo" yields "close" and "X-Foo"; erasing a name
    // that no field has does nothing.
    for (const auto token : http::token_list(it->value())) named.emplace_back(token);
  }
  for (const std::string& name : named) fields.erase(name);
  // Te is read before the fixed list erases it. A Te that Connection named is already gone here,
  // so it is not kept.
  const auto te = fields.find(http::field::te);
  const bool keepTrailers = te != fields.end() && isTrailersOnly(te->value());
  for (const std::string_view name : kHopByHop) fields.erase(name);
  // Only the normalized value "trailers" is written back; the client's spacing or case is dropped.
  if (keepTrailers) fields.set("Te", "trailers");
}

void RewriteRequestHeaders(http::fields& fields, std::string_view targetAuthority, std::string_view clientIP) {
  RemoveHopByHopHeaders(fields);
  fields.set(http::field::host, targetAuthority);
  // An empty clientIP leaves any X-Forwarded-For lines exactly as received.
  if (clientIP.empty()) return;
  // Several X-Forwarded-For lines are one list: joined, then the client appended.
  std::string forwarded;
  const auto [first, last] = fields.equal_range("X-Forwarded-For");
  for (auto it = first; it != last; ++it) {
    if (!forwarded.empty()) forwarded += ", ";
    forwarded += it->value();
  }
  if (!forwarded.empty()) forwarded += ", ";
  forwarded += clientIP;
  fields.set("X-Forwarded-For", forwarded);
}

std::string ClientIP(std::string_view remoteAddress) {
  std::string host, port;
  // On a split failure the empty result makes RewriteRequestHeaders skip the append.
  if (!SplitHostPort(remoteAddress, host, port)) return {};
  return host;
}

}  // namespace corvane::httpforward
