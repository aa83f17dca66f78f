/*
 * Tests the tunnels input validators through their exact error texts, where an empty text means
 * the input passes. The cases sit at the edges of each rule: the longest accepted and shortest
 * rejected lengths, characters just outside the allowed set, and address classes a target host may
 * not use.
 */
#include "tunnels/validate.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::tunnels {
namespace {

// Expected error text; empty when the value must pass.
struct Case {
  // input is the value checked and want the expected text, in which {} stands for the value's name
  // in the ID tests.
  std::string input;
  std::string want;
};

// Maps a passing result to the empty string so that passing and failing cases share one
// comparison.
std::string textOf(const Error& err) { return err ? err.Text() : ""; }

TEST(TunnelsValidate, SessionAndTunnelIDs) {
  // The same inputs go to ValidateSessionID and ValidateTunnelUUID, which must give the same texts
  // apart from the name. Letters, digits, '-' and '_' pass, up to 128 of them, and a space, a dot,
  // non-ASCII bytes or a semicolon fail.
  const std::vector<Case> cases = {
      {"", "{} is required"},
      {"abc-DEF_123", ""},
      {std::string(128, 'a'), ""},
      {std::string(129, 'a'), "{} too long (max 128 characters)"},
      {"has space", "{} contains invalid character"},
      {"dot.ted", "{} contains invalid character"},
      {"caf\xc3\xa9", "{} contains invalid character"},
      {"semi;colon", "{} contains invalid character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto expect = [&](std::string_view what) {
      std::string want = c.want;
      // Only the first {} is replaced, e.g. "{} is required" becomes "session ID is required", and
      // an empty want stays empty.
      if (auto pos = want.find("{}"); pos != std::string::npos) want.replace(pos, 2, what);
      return want;
    };
    EXPECT_EQ(textOf(ValidateSessionID(c.input)), expect("session ID"));
    EXPECT_EQ(textOf(ValidateTunnelUUID(c.input)), expect("tunnel UUID"));
  }
}

TEST(TunnelsValidate, Credentials) {
  struct CredCase {
    std::string name;
    std::optional<ShellCredentials> credentials;
    std::string want;
  };
  // A passing set of credentials, from which each case changes one field, so each failure comes
  // from that field alone.
  const ShellCredentials good{.Username = "j.doe-1_x", .Password = "s3cret", .ClientIP = "", .Email = ""};
  auto with = [&](auto change) {
    ShellCredentials c = good;
    change(c);
    return std::optional<ShellCredentials>(c);
  };
  // At the limits, usernames of up to 256 characters and passwords of up to 1024 pass, and one
  // more fails. An empty client IP passes, as in "good", but a set one must be a plain IPv4 or
  // IPv6 address, so a truncated address, a host name and a zoned address all fail.
  const std::vector<CredCase> cases = {
      {"absent", std::nullopt, "shell credentials are required"},
      {"good", good, ""},
      {"no user", with([](auto& c) { c.Username.clear(); }), "username is required"},
      {"user 256", with([](auto& c) { c.Username = std::string(256, 'u'); }), ""},
      {"user 257", with([](auto& c) { c.Username = std::string(257, 'u'); }), "username too long"},
      {"user with @", with([](auto& c) { c.Username = "a@b"; }), "username contains invalid character"},
      {"user with space", with([](auto& c) { c.Username = "a b"; }), "username contains invalid character"},
      {"no password", with([](auto& c) { c.Password.clear(); }), "password is required"},
      {"password 1024", with([](auto& c) { c.Password = std::string(1024, 'p'); }), ""},
      {"password 1025", with([](auto& c) { c.Password = std::string(1025, 'p'); }), "password too long"},
      {"ipv4 client", with([](auto& c) { c.ClientIP = "203.0.113.9"; }), ""},
      {"ipv6 client", with([](auto& c) { c.ClientIP = "2001:db8::1"; }), ""},
      {"bad client", with([](auto& c) { c.ClientIP = "203.0.113"; }), "invalid client IP address"},
      {"host name client", with([](auto& c) { c.ClientIP = "example.com"; }), "invalid client IP address"},
      {"zoned client", with([](auto& c) { c.ClientIP = "fe80::1%eth0"; }), "invalid client IP address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(textOf(ValidateCredentials(c.credentials)), c.want);
  }
}

TEST(TunnelsValidate, URL) {
  const std::vector<Case> cases = {
      {"", "jump proxy URL is required"},
      {"https://jp.example.com", ""},
      {"HTTPS://jp.example.com:8443/base", ""},
      {"https://" + std::string(2040, 'a'), ""},
      {"https://" + std::string(2041, 'a'), "jump proxy URL too long"},
      {"http://jp.example.com", "jump proxy URL must use https"},
      {"jp.example.com", "jump proxy URL must use https"},
      {"https:///path-only", "jump proxy URL must be a valid HTTPS URL"},
      {"https:opaque", "jump proxy URL must be a valid HTTPS URL"},
      {"https://bad host", "jump proxy URL must be a valid HTTPS URL"},
      {"https://jp.example.com:port", "jump proxy URL must be a valid HTTPS URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(textOf(ValidateURL(c.input, "jump proxy URL")), c.want);
  }
  // The name argument starts every message, as this second name shows.
  EXPECT_EQ(textOf(ValidateURL("ftp://x", "tunnel URL")), "tunnel URL must use https");
}

TEST(TunnelsValidate, Protocol) {
  // Each of these names passes, but matching is case-sensitive, since "SSH" fails, and the error
  // quotes the input even when it is empty.
  for (std::string_view name :
       {"ssh", "rdp", "telnet", "tcp", "tcp-forward", "web", "dbclient", "shell", "powershell"}) {
    EXPECT_FALSE(ValidateProtocol(name)) << name;
  }
  EXPECT_EQ(textOf(ValidateProtocol("SSH")), "invalid protocol: SSH");
  EXPECT_EQ(textOf(ValidateProtocol("")), "invalid protocol: ");
  EXPECT_EQ(textOf(ValidateProtocol("vnc")), "invalid protocol: vnc");
}

TEST(TunnelsValidate, Port) {
  struct PortCase {
    int64_t port;
    std::string want;
  };
  // Both 0 and 65535 pass, so the range is inclusive at each end, and anything outside it is
  // quoted in the message.
  const std::vector<PortCase> cases = {{0, ""},
                                       {22, ""},
                                       {65535, ""},
                                       {65536, "invalid port: 65536 (must be 0-65535)"},
                                       {-1, "invalid port: -1 (must be 0-65535)"}};
  for (const auto& c : cases) EXPECT_EQ(textOf(ValidatePort(c.port)), c.want) << c.port;
}

TEST(TunnelsValidate, TargetHost) {
  const std::vector<Case> cases = {
      {"", ""},
      {"localhost", ""},
      {"127.0.0.1", ""},
      {"::1", ""},
      {"127.5.6.7", ""},
      {"10.0.0.5", ""},
      {"192.168.1.20", ""},
      {"2001:db8::5", ""},
      {"db-01.corp.example.com", ""},
      {std::string(253, 'a'), ""},
      {std::string(254, 'a'), "hostname too long (max 253 characters)"},
      {"0.0.0.0", "target host cannot be unspecified address"},
      {"::", "target host cannot be unspecified address"},
      {"169.254.1.1", "target host cannot be link-local address"},
      {"fe80::1", "target host cannot be link-local address"},
      {"224.0.0.1", "target host cannot be link-local address"},
      {"ff02::1", "target host cannot be link-local address"},
      {"::ffff:169.254.1.1", "target host cannot be link-local address"},
      {"239.1.2.3", "target host cannot be multicast address"},
      {"ff05::2", "target host cannot be multicast address"},
      {"under_score.example", "hostname contains invalid character: _"},
      {"host name", "hostname contains invalid character:  "},
      {"caf\xc3\xa9.example", "hostname contains invalid character: \xc3\xa9"},
      {"bad\xff", "hostname contains invalid character: \xef\xbf\xbd"},
      {"10.0.0.1:22", "hostname contains invalid character: :"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // The two non-ASCII bytes in the "caf" case are quoted as they are, while the lone byte in
    // "bad\xff" is reported as the three-byte sequence in its expectation rather than as itself.
    EXPECT_EQ(textOf(ValidateTargetHost(c.input)), c.want);
  }
}

}  // namespace
}  // namespace corvane::tunnels
