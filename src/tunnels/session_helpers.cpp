/*
 * Pure helpers for sessions. They compare jump-proxy hosts, build the actor text for log lines,
 * work out a session's expiry and resolve where a normal session's TCP streams go. None of them
 * keeps state.
 */
#include "tunnels/session_helpers.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <vector>

namespace corvane::tunnels {

namespace {

// The TTL threshold in seconds (one day) at or above which a web-proxy session gets the long
// lifetime, and that lifetime in days.
constexpr int64_t kWebProxyLongTTL = 86400;
constexpr int64_t kWebProxyLifetimeDays = 365;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string normalisedProxyHost(std::string_view text) {
  auto url = boost::urls::parse_uri_reference(text);
  if (url && !url->encoded_host().empty()) {
    std::string port = std::string(url->port());
    if (port.empty()) port = lower(url->scheme()) == "https" ? "443" : "80";
    std::string host = url->encoded_host().decode();
    if (url->host_type() == boost::urls::host_type::ipv6) host = url->host_ipv6_address().to_string();
    return lower(host) + ":" + port;
  }
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return lower(text);
}

}  // namespace

bool SameProxyHost(std::string_view a, std::string_view b) { return normalisedProxyHost(a) == normalisedProxyHost(b); }

// The credentials' email and client IP win over the separate arguments, which fill in only what is
// still missing. For example, uuid "u1", credentials with user "admin" and no email, and userEmail
// "a@b" give "actor=uuid=u1 user=admin email=a@b".
std::string FormatSessionActor(const std::optional<ShellCredentials>& credentials, std::string_view userUuid,
                               std::string_view userEmail, std::string_view clientIP) {
  std::vector<std::string> parts;
  auto add = [&parts](std::string_view key, std::string_view value) {
    if (!value.empty()) parts.push_back(std::string(key) + std::string(value));
  };
  auto has = [&parts](std::string_view prefix) {
    // rfind at position 0 is a prefix test.
    return std::any_of(parts.begin(), parts.end(), [&](const std::string& p) { return p.rfind(prefix, 0) == 0; });
  };
  add("uuid=", userUuid);
  if (credentials) {
    add("user=", credentials->Username);
    add("email=", credentials->Email);
    add("client_ip=", credentials->ClientIP);
  }
  if (!has("email=")) add("email=", userEmail);
  if (!has("client_ip=")) add("client_ip=", clientIP);
  if (parts.empty()) return "actor=unknown";
  std::string out = "actor=";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ' ';
    out += parts[i];
  }
  return out;
}

bool IsWebProxySession(const std::optional<TargetInfo>& target) {
  return target && target->TargetConfig && target->TargetConfig->TargetType == "web-proxy";
}

// For example, a TTL of 3600 with a 10:00 creation time gives 11:00, keeping the creation time's
// nanoseconds and offset. A web-proxy session with a TTL of 86400 or more ignores the creation
// time and expires 365 days after now.
Time SessionExpiry(const SessionTunnelRequest& request, const Time& now) {
  if (request.TTL >= kWebProxyLongTTL && IsWebProxySession(request.Target)) return now.AddDays(kWebProxyLifetimeDays);
  return Time::FromUnix(request.CreatedAt.UnixSeconds() + request.TTL, request.CreatedAt.Nanos(),
                        request.CreatedAt.OffsetSeconds());
}

SessionTarget ResolveSessionTarget(std::optional<SessionProtocol> protocol, const std::optional<TargetInfo>& target) {
  SessionTarget out{"127.0.0.1", 0};
  const TargetConfig* config = target && target->TargetConfig ? &*target->TargetConfig : nullptr;
  if (config && !config->TargetHost.empty())
    out.host = config->TargetHost == "localhost" ? "127.0.0.1" : config->TargetHost;
  if (config && config->TargetPort > 0) {
    out.port = config->TargetPort;
  } else if (target) {
    out.port = target->Port;
  }
  if (out.port == 0 && protocol) out.port = DefaultTargetPort(*protocol);
  return out;
}

}  // namespace corvane::tunnels
