/*
 * Validates request fields; each check returns an empty Error on success or an error with fixed
 * text. Identifiers and user names go through a byte-wise allowlist. URLs are parsed with
 * Boost.URL and then checked for the https scheme and a host. Target hosts are tried as IP
 * addresses first, then checked rune by rune as names. Allowed-target patterns reduce wildcards
 * and CIDR networks to a target-host check of their host part.
 */
#include "tunnels/validate.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <string>

#include "core/ip_address.h"
#include "core/unicode.h"
#include "tunnels/protocol.h"

namespace corvane::tunnels {

namespace {

// Explicit ranges make the test independent of locale, unlike std::isalnum. Bytes of 0x80 and
// above never match.
bool isAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Every byte is an ASCII letter or digit or one of extra (non-ASCII bytes never are).
bool onlyAllowed(std::string_view text, std::string_view extra) {
  return std::all_of(text.begin(), text.end(),
                     [extra](char c) { return isAlnum(c) || extra.find(c) != std::string_view::npos; });
}

Error validateID(std::string_view id, std::string_view what) {
  if (id.empty()) return Errorf("{} is required", what);
  // The limit counts bytes: 128 ASCII characters pass, 129 fail.
  if (id.size() > 128) return Errorf("{} too long (max 128 characters)", what);
  if (!onlyAllowed(id, "-_")) return Errorf("{} contains invalid character", what);
  return {};
}

bool isLinkLocal(const boost::asio::ip::address& a) {
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    const bool unicast = b[0] == 169 && b[1] == 254;
    const bool multicast = b[0] == 224 && b[1] == 0 && b[2] == 0;
    return unicast || multicast;
  }
  const auto b = a.to_v6().to_bytes();
  // fe80::/10 means first byte 0xfe and the top two bits of the second byte equal to 10, so 0x80
  // to 0xbf. For multicast, the low nibble of the second byte is the scope: ff02::1 matches and
  // ff05::1 does not.
  const bool unicast = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  const bool multicast = b[0] == 0xff && (b[1] & 0x0f) == 0x02;
  return unicast || multicast;
}

}  // namespace

Error ValidateSessionID(std::string_view id) { return validateID(id, "session ID"); }

Error ValidateTunnelUUID(std::string_view id) { return validateID(id, "tunnel UUID"); }

Error ValidateCredentials(const std::optional<ShellCredentials>& credentials) {
  if (!credentials) return Error::New("shell credentials are required");
  const std::string& user = credentials->Username;
  if (user.empty()) return Error::New("username is required");
  if (user.size() > 256) return Error::New("username too long");
  if (!onlyAllowed(user, ".-_")) return Error::New("username contains invalid character");
  if (credentials->Password.empty()) return Error::New("password is required");
  if (credentials->Password.size() > 1024) return Error::New("password too long");
  // The client IP is optional and is parsed only when non-empty.
  if (!credentials->ClientIP.empty() && !ParseIP(credentials->ClientIP)) return Error::New("invalid client IP address");
  return {};
}

Error ValidateURL(std::string_view url, std::string_view field) {
  if (url.empty()) return Errorf("{} is required", field);
  if (url.size() > 2048) return Errorf("{} too long", field);
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return Errorf("{} must be a valid HTTPS URL", field);
  std::string scheme(parsed->scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "https") return Errorf("{} must use https", field);
  // After an authority the path is empty or begins with "/"; the parser lets a bad
  // port ("host:port") slip into the path.
  const std::string_view path = parsed->encoded_path();
  const bool pathAfterAuthority = path.empty() || path.front() == '/';
  // A URL such as "https:/path" has no authority, so its host is empty and it is rejected.
  if (parsed->encoded_host().empty() || !pathAfterAuthority) return Errorf("{} must be a valid HTTPS URL", field);
  return {};
}

Error ValidateProtocol(std::string_view name) {
  if (!ParseSessionProtocol(name)) return Errorf("invalid protocol: {}", name);
  return {};
}

Error ValidatePort(int64_t port) {
  if (port < 0 || port > 65535) return Errorf("invalid port: {} (must be 0-65535)", port);
  return {};
}

Error ValidateTargetHost(std::string_view host) {
  if (host.empty()) return {};
  if (host.size() > 253) return Error::New("hostname too long (max 253 characters)");
  if (host == "localhost" || host == "127.0.0.1" || host == "::1") return {};
  // Loopback is checked before the refusals, so no loopback address reaches them.
  if (auto address = ParseIP(host)) {
    if (address->is_loopback()) return {};
    if (address->is_unspecified()) return Error::New("target host cannot be unspecified address");
    if (isLinkLocal(*address)) return Error::New("target host cannot be link-local address");
    if (address->is_multicast()) return Error::New("target host cannot be multicast address");
    return {};
  }
  // NextRune advances pos. A non-ASCII rune such as "é", or an ASCII one such as "_", stops the
  // loop and is reported re-encoded in the error.
  for (std::size_t pos = 0; pos < host.size();) {
    const char32_t rune = NextRune(host, pos);
    if (rune < 0x80 && (isAlnum(static_cast<char>(rune)) || rune == '.' || rune == '-')) continue;
    return Errorf("hostname contains invalid character: {}", EncodeRune(rune));
  }
  return {};
}

Error ValidateAllowedTargetHost(std::string_view host) {
  // A lone "*" is accepted without further checks.
  if (host == "*") return {};
  if (host.starts_with("*.")) {
    const std::string_view suffix = host.substr(2);
    if (suffix.empty()) return Error::New("domain suffix is required after \"*.\"");
    // "*.10.0.0.1" is refused here; a name suffix goes on to the ordinary host checks, including
    // the length limit.
    if (ParseIP(suffix)) return Error::New("domain suffix cannot be an address");
    return ValidateTargetHost(suffix);
  }
  const std::size_t slash = host.find('/');
  if (slash == std::string_view::npos) return ValidateTargetHost(host);
  const std::string_view base = host.substr(0, slash);
  const std::string_view prefix = host.substr(slash + 1);
  const auto address = ParseIP(base);
  if (!address) return Error::New("network must be an IP address followed by a prefix length");
  const int bits = address->is_v4() ? 32 : 128;
  int length = -1;
  if (!prefix.empty() && prefix.size() <= 3 &&
      std::all_of(prefix.begin(), prefix.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    length = std::stoi(std::string(prefix));
  }
  if (length < 0 || length > bits) return Errorf("invalid network prefix length: {}", prefix);
  return ValidateTargetHost(base);
}

}  // namespace corvane::tunnels
