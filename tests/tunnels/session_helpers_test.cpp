/*
 * Table tests for the session helpers: comparing jump proxy URLs, formatting the actor part of a
 * log line, computing a session's expiry, and choosing the host and port a session forwards to.
 * Each test runs a list of cases and reports the inputs of any case that fails.
 */
#include "tunnels/session_helpers.h"

#include <gtest/gtest.h>

namespace corvane::tunnels {
namespace {

TEST(SameProxyHost, DefaultPortsCaseAndTrailingSlashAreIgnored) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  // A missing port counts as the scheme's default, 443 for https and 80 for http. So ":443"
  // matches no port, while https and http never match each other; host case and a trailing slash
  // are ignored.
  const Case cases[] = {
      {"https://jp.example.com:443", "https://JP.example.com/", true},
      {"https://jp.example.com", "https://jp.example.com:8443", false},
      {"http://jp.example.com", "http://jp.example.com:80", true},
      {"https://jp.example.com", "http://jp.example.com", false},  // 443 against 80
      {"https://[::1]:443", "https://[::1]", true},
      {"jp.example.com/", "JP.EXAMPLE.COM", true},  // no host part: compared as text
      {"https://a.example.com", "https://b.example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameProxyHost(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(FormatSessionActor, PartsInOrderWithoutRepeats) {
  struct Case {
    std::optional<ShellCredentials> creds;
    std::string uuid, email, ip, want;
  };
  const Case cases[] = {
      {std::nullopt, "", "", "", "actor=unknown"},
      {std::nullopt, "", "", "10.0.0.9", "actor=client_ip=10.0.0.9"},
      {std::nullopt, "u-1", "op@example.com", "10.0.0.9", "actor=uuid=u-1 email=op@example.com client_ip=10.0.0.9"},
      {ShellCredentials{"alice", "secret", "192.0.2.1", "alice@example.com"}, "u-2", "other@example.com", "10.0.0.9",
       "actor=uuid=u-2 user=alice email=alice@example.com client_ip=192.0.2.1"},
      {ShellCredentials{"bob", "secret", "", ""}, "", "op@example.com", "10.0.0.9",
       "actor=user=bob email=op@example.com client_ip=10.0.0.9"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatSessionActor(c.creds, c.uuid, c.email, c.ip), c.want);
  // The password from the credentials must never appear in the formatted actor.
  EXPECT_EQ(FormatSessionActor(ShellCredentials{"carol", "pw-secret", "", ""}, "", "", "").find("pw-secret"),
            std::string::npos);
}

TEST(SessionExpiry, WebProxySessionsOfADayOrMoreLiveAYear) {
  // Created and now are 100 seconds apart, so a year counted from now differs from one counted
  // from creation.
  const Time created = Time::FromUnix(1'700'000'000);
  const Time now = Time::FromUnix(1'700'000'100);
  struct Case {
    int64_t ttl;
    const char* targetType;
    Time want;
  };
  // Only a web-proxy target with a TTL of at least 86400 seconds gets now plus 365 days. One
  // second less, another target type, or no type at all keeps CreatedAt plus TTL, e.g.
  // 1'700'000'000 + 3600 = 1'700'003'600.
  const Case cases[] = {
      {86400, "web-proxy", now.AddDays(365)},
      {86399, "web-proxy", Time::FromUnix(1'700'000'000 + 86399)},
      {86400, "ssh", Time::FromUnix(1'700'000'000 + 86400)},
      {3600, "", Time::FromUnix(1'700'003'600)},
  };
  for (const auto& c : cases) {
    SessionTunnelRequest request;
    request.TTL = c.ttl;
    request.CreatedAt = created;
    request.Target = TargetInfo{.TargetID = "agent"};
    // An empty type string leaves TargetConfig unset, which covers a target with no configuration
    // at all.
    if (*c.targetType != '\0') request.Target->TargetConfig = TargetConfig{.TargetType = c.targetType};
    EXPECT_EQ(SessionExpiry(request, now), c.want) << c.ttl << " " << c.targetType;
  }
}

TEST(ResolveSessionTarget, ConfigurationThenTargetThenProtocolDefault) {
  struct Case {
    const char* protocol;
    std::optional<TargetInfo> target;
    std::string wantHost;
    int64_t wantPort;
  };
  const Case cases[] = {
      {"rdp", TargetInfo{.TargetID = "a"}, "127.0.0.1", 3389},
      {"ssh", std::nullopt, "127.0.0.1", 22},
      {"powershell", TargetInfo{.TargetID = "a"}, "127.0.0.1", 22},
      {"telnet", TargetInfo{.TargetID = "a"}, "127.0.0.1", 23},
      {"tcp", TargetInfo{.TargetID = "a"}, "127.0.0.1", 0},
      {"ssh", TargetInfo{.TargetID = "a", .Port = 2222}, "127.0.0.1", 2222},
      {"ssh",
       TargetInfo{
           .TargetID = "a", .Port = 2222, .TargetConfig = TargetConfig{.TargetHost = "localhost", .TargetPort = 2022}},
       "127.0.0.1", 2022},
      {"rdp", TargetInfo{.TargetID = "a", .TargetConfig = TargetConfig{.TargetHost = "10.1.2.3"}}, "10.1.2.3", 3389},
  };
  for (const auto& c : cases) {
    // The resolver receives the optional from parsing as it is, not an unwrapped protocol.
    const SessionTarget got = ResolveSessionTarget(ParseSessionProtocol(c.protocol), c.target);
    EXPECT_EQ(got.host, c.wantHost) << c.protocol;
    EXPECT_EQ(got.port, c.wantPort) << c.protocol;
  }
}

}  // namespace
}  // namespace corvane::tunnels
