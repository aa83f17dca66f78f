/*
 * Parses the proxy's host entries into HostPattern values and supplies the checks they rely on.
 * ParseHostPattern lowercases and trims an entry, splits off an optional port (resolved by
 * ResolvePort from digits or the service table), and runs ValidateHostSecurity on hosts that are
 * not wildcards or regexes. It then classifies the host as a /regex/, a CIDR network, a single IP,
 * a "*." suffix, or an exact name compiled to an anchored regex. IPNetwork::Contains and
 * MatchesSuffix are the match-time tests for the network and suffix forms. ValidateRegexSafety
 * screens user regexes before RE2 compiles them.
 */
#include "sessionproxy/host_pattern.h"

#if !defined(_WIN32)
#include <netdb.h>
#endif
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "core/format.h"
#include "core/ip_address.h"
#include "core/trim.h"
#include "core/unicode.h"

namespace corvane::sessionproxy {

namespace {

namespace ip = boost::asio::ip;

// The instance-metadata host of the largest cloud provider that serves it by name.
constexpr std::string_view kCloudMetadataHost = "metadata.google.internal";

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Used only with the fixed literals in ValidateHostSecurity, so neither the address nor the prefix
// parse is checked.
bool inNetwork(const ip::address& address, std::string_view network) {
  const auto slash = network.find('/');
  IPNetwork net{*ParseIP(network.substr(0, slash)), 0};
  std::from_chars(network.data() + slash + 1, network.data() + network.size(), net.prefixLength);
  return net.Contains(address);
}

}  // namespace

Result<IPNetwork> ParseNetwork(std::string_view text) {
  const auto slash = text.find('/');
  const std::optional<ip::address> base = ParseIP(text.substr(0, slash));
  const std::string_view bits = text.substr(slash + 1);
  int prefix = -1;
  const auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
  // An IPv4-mapped base stays an IPv6 network, as it was written.
  const bool written6 = text.substr(0, slash).find(':') != std::string_view::npos;
  const int maxBits = written6 ? 128 : 32;
  if (!base || bits.empty() || ec != std::errc() || end != bits.data() + bits.size() || prefix < 0 ||
      prefix > maxBits || !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Errorf("invalid CIDR address: {}", text);
  }
  ip::address network = *base;
  // If text written with ':' parses to an IPv4 address, it is turned back into its IPv4-mapped
  // IPv6 form, so its prefix counts over 128 bits.
  if (written6 && base->is_v4()) network = ip::make_address_v6(ip::v4_mapped, base->to_v4());
  return IPNetwork{network, prefix};
}

bool IPNetwork::Contains(const ip::address& candidate) const {
  ip::address address = candidate;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
  if (address.is_v4() != base.is_v4()) return false;
  const auto compare = [&](const auto& a, const auto& b) {
    int bitsLeft = prefixLength;
    // Whole bytes are compared first, then a partial mask. With prefix 10, byte 0 is compared in
    // full, byte 1 only in its top 2 bits (mask 0xC0), and the loop stops there. Prefix 0 matches
    // every address of the family.
    for (std::size_t i = 0; i < a.size() && bitsLeft > 0; ++i, bitsLeft -= 8) {
      const int take = std::min(bitsLeft, 8);
      // The shift happens in int, and the cast keeps the low 8 bits: take 2 gives 0x3FC, cast to
      // 0xC0.
      const auto mask = static_cast<uint8_t>(0xFF << (8 - take));
      if ((a[i] & mask) != (b[i] & mask)) return false;
    }
    return true;
  };
  if (address.is_v4()) return compare(address.to_v4().to_bytes(), base.to_v4().to_bytes());
  return compare(address.to_v6().to_bytes(), base.to_v6().to_bytes());
}

namespace {

// The TCP port of a service name from the system's service table, a small local file: no
// network and no waiting on a server.
std::optional<int> servicePort(const std::string& name) {
#if defined(_WIN32)
  // Winsock keeps the entry it returns per thread.
  const servent* found = getservbyname(name.c_str(), "tcp");
#else
  servent entry{};
  servent* found = nullptr;
  std::array<char, 1024> buffer{};
  // The reentrant form writes into the caller's buffers; a non-zero return or a null result both
  // mean no entry.
  if (getservbyname_r(name.c_str(), "tcp", &entry, buffer.data(), buffer.size(), &found) != 0) return std::nullopt;
#endif
  if (found == nullptr) return std::nullopt;
  // s_port is in network byte order, hence ntohs.
  return static_cast<int>(ntohs(static_cast<uint16_t>(found->s_port)));
}

}  // namespace

Result<int> ResolvePort(std::string_view text) {
  // Only all-digit text is read as a number: "443" gives 443, "99999" is an invalid port, and a
  // digit string too long for int fails through ec. "https" goes to the service table, and "-1"
  // fails there as unknown.
  if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || port > 65535) return Errorf("address {}: invalid port", text);
    return port;
  }
  const std::optional<int> port = text.empty() ? std::nullopt : servicePort(std::string(text));
  if (port) return *port;
  return Errorf("unknown port tcp/{}", text);
}

Target SplitTarget(std::string_view target) {
  const std::string lower = LowerUnicode(target);
  std::string host, port;
  // Without a port, and also with a port that cannot be resolved, the result carries 0, so callers
  // cannot tell the two apart.
  if (!SplitHostPort(lower, host, port)) return Target{lower, 0};
  const Result<int> number = ResolvePort(port);
  return Target{std::move(host), number.ok() ? *number : 0};
}

Error ValidateHostSecurity(std::string_view host) {
  if (host.empty()) return Error::New("empty host");
  const std::string lower = LowerUnicode(host);
  if (lower == "localhost") return Error::New("localhost is not allowed");
  // The address is parsed from host as given, while the name checks below use the lowercased form.
  if (const std::optional<ip::address> address = ParseIP(host)) {
    if (address->is_loopback()) return Error::New("loopback addresses are not allowed");
    if (address->is_unspecified()) return Error::New("unspecified addresses are not allowed");
    for (std::string_view linkLocal : {"169.254.0.0/16", "fe80::/10", "224.0.0.0/24", "ff02::/16"}) {
      if (inNetwork(*address, linkLocal))
        return Error::New("link-local addresses are not allowed, includes metadata service");
    }
    if (address->is_multicast()) return Error::New("multicast addresses are not allowed");
    return {};
  }
  // Text that did not parse as an address but begins with "127." or "169.254." is still refused by
  // these prefix checks.
  if (startsWith(lower, "127.")) return Error::New("loopback addresses are not allowed");
  if (lower == "metadata" || lower == kCloudMetadataHost || startsWith(lower, "169.254.")) {
    return Error::New("cloud metadata service is not allowed");
  }
  return {};
}

Error ValidateRegexSafety(std::string_view expression) {
  // Function-local statics: each screen is compiled once, on first use.
  static const re2::RE2 nestedQuantifier(R"(\([^)]*[+*]\)[+*])");
  static const re2::RE2 quantifiedAlternation(R"(\([^)]*\|[^)]*\)[+*])");
  static const re2::RE2 backreference(R"(\\[1-9])");
  const re2::StringPiece text(expression.data(), expression.size());
  // Matches a quantified group whose body itself holds '+' or '*', such as "(a+)+" or "(\w*)*".
  if (re2::RE2::PartialMatch(text, nestedQuantifier))
    return Error::New("nested quantifiers detected (potential ReDoS)");
  // "(a|b)*" passes, while "(a|b|c|d|e)+" fails with four bars; the bars are counted over the
  // whole expression, not only inside the group.
  if (re2::RE2::PartialMatch(text, quantifiedAlternation) &&
      std::count(expression.begin(), expression.end(), '|') > 3) {
    return Error::New("complex alternation with quantifiers detected (potential ReDoS)");
  }
  // Every '+' and '*' counts, escaped or not, so "a\+b" already counts one.
  const auto repetitions =
      std::count(expression.begin(), expression.end(), '+') + std::count(expression.begin(), expression.end(), '*');
  if (repetitions >= 6) return Errorf("too many repetition operators ({} found, max 5)", repetitions);
  // Only \1 to \9 are caught; other escapes pass this check.
  if (re2::RE2::PartialMatch(text, backreference)) return Error::New("backreferences not allowed");
  return {};
}

bool MatchesSuffix(const HostPattern& pattern, std::string_view host) {
  const std::string_view suffix = pattern.suffix;
  // With suffix ".example.com", "api.example.com" matches on the first test and "example.com" on
  // the second. "badexample.com" matches neither, because the dot is part of the suffix.
  if (host.size() >= suffix.size() && host.substr(host.size() - suffix.size()) == suffix) return true;
  return host == suffix.substr(1);
}

Result<HostPattern> ParseHostPattern(std::string_view entry) {
  HostPattern out;
  out.original = LowerUnicode(Trim(entry));
  const std::string_view text = out.original;
  if (text.empty()) return Error::New("empty host");

  std::string_view host = text;
  std::string_view portText;
  // The bracketed form: "[2001:db8::1]:8443" gives host "2001:db8::1" and port "8443", "[::1]"
  // gives host "::1" with no port, and "[::1" is an error.
  if (startsWith(text, "[")) {
    // rfind takes the last "]:", so the port is whatever follows the final bracket.
    const auto close = text.rfind("]:");
    if (close != std::string_view::npos) {
      host = text.substr(1, close - 1);
      portText = text.substr(close + 2);
    } else if (text.back() == ']') {
      host = text.substr(1, text.size() - 2);
    } else {
      return Errorf("invalid IPv6 format {}", text);
    }
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    const auto colon = text.find(':');
    host = text.substr(0, colon);
    portText = text.substr(colon + 1);
  }

  // Wildcard and /regex/ entries skip the security checks; CIDR entries go through them as
  // written, slash included.
  if (!startsWith(host, "*.") && !startsWith(host, "/")) {
    if (Error err = ValidateHostSecurity(host)) return Wrapf(err, "security validation failed for host '{}'", host);
  }
  // "host:" leaves portText empty, so the pattern gets no port and hasPort stays false.
  if (!portText.empty()) {
    const Result<int> port = ResolvePort(portText);
    if (!port.ok()) return Wrapf(port.error(), "invalid port");
    out.port = *port;
    out.hasPort = true;
  }

  // "//" is only two characters long, so it falls through to the CIDR branch and fails there.
  if (host.size() > 2 && host.front() == '/' && host.back() == '/') {
    const std::string_view expression = host.substr(1, host.size() - 2);
    if (expression.size() > kMaxRegexLength) {
      // Only the first 50 characters are quoted, keeping the error short.
      return Errorf("regex pattern too long, max {} chars, got {}", kMaxRegexLength, Quote(expression.substr(0, 50)));
    }
    if (Error err = ValidateRegexSafety(expression)) return Wrapf(err, "unsafe regex pattern");
    re2::RE2::Options options;
    // With logging off, a bad pattern is reported only through regex->error() below.
    options.set_log_errors(false);
    auto regex = std::make_shared<const re2::RE2>(re2::StringPiece(expression.data(), expression.size()), options);
    if (!regex->ok()) return Errorf("invalid regex: {}", regex->error());
    out.regex = std::move(regex);
  } else if (host.find('/') != std::string_view::npos) {
    Result<IPNetwork> network = ParseNetwork(host);
    if (!network.ok()) return Wrapf(network.error(), "invalid CIDR");
    out.isIP = true;
    out.ipNet = *network;
  } else if (const std::optional<ip::address> address = ParseIP(host)) {
    out.isIP = true;
    out.ip = *address;
  } else if (startsWith(host, "*.")) {
    // "*.example.com" keeps ".example.com", the leading-dot form MatchesSuffix expects.
    out.suffix = std::string(host.substr(1));
  } else {
    // An exact name is escaped and anchored: "api.example.com" gives "^api\.example\.com$", so
    // only the whole host matches.
    const std::string exact = "^" + re2::RE2::QuoteMeta(re2::StringPiece(host.data(), host.size())) + "$";
    auto regex = std::make_shared<const re2::RE2>(exact);
    if (!regex->ok()) return Errorf("invalid regex: {}", regex->error());
    out.regex = std::move(regex);
  }
  return out;
}

}  // namespace corvane::sessionproxy
