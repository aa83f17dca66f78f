/*
 * Tests the decoders that turn JSON message payloads into typed structs, and the helpers that work
 * on the decoded results. Raw JSON text goes through DecodePrepareSession,
 * ParsePermanentTunnelSetup and the close, establish and JWT-update decoders. The tests check
 * field values on success, and exact error texts or prefixes on failure. BuildSessionTunnelRequest
 * is checked for how it picks the protocol, URL and target config from a decoded prepare-session
 * payload, and AgeOf with ClassifyAge for how they grade a message's age. The tests share no
 * state.
 */
#include "tunnels/payloads.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace corvane::tunnels {
namespace {

using namespace std::chrono_literals;

TEST(TunnelsPrepareSession, DecodesEveryKey) {
  // The payload carries an unknown key holding an array, an empty "proto" and a null
  // "target_config". Decoding still succeeds, so unknown keys are skipped.
  auto p = DecodePrepareSession(R"({
    "session_id":"s-1","protocol":"ssh","jump_proxy_url":"https://jp","jump_proxy_tunnel_url":"https://t1",
    "tunnel_url":"https://t2","jwt_token":"eyJ.x.y","ttl":3600,"created_at":"2024-05-06T07:08:09.5+02:00",
    "shell_mode":true,"idle_timeout_secs":900,"user_uuid":"u-1","user_email":"op@example.com","client_ip":"203.0.113.7",
    "shell_credentials":{"username":"op","password":"pw","client_ip":"203.0.113.7","email":"op@example.com"},
    "target":{"target_id":"agent-1","port":22,"proto":"","hostname":"h","host":"g","type":"server",
              "target_config":null},
    "unknown":[1,2,3]})");
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(p->SessionID, "s-1");
  EXPECT_EQ(p->JWTToken, "eyJ.x.y");
  EXPECT_EQ(p->TTL, 3600);
  // The formatted time repeats the input's "+02:00" offset and ".5" fraction, so the decoded time
  // keeps both.
  EXPECT_EQ(FormatRFC3339Nano(p->CreatedAt), "2024-05-06T07:08:09.5+02:00");
  EXPECT_TRUE(p->ShellMode);
  EXPECT_EQ(p->IdleTimeoutSecs, 900);
  ASSERT_TRUE(p->ShellCredentials.has_value());
  EXPECT_EQ(p->ShellCredentials->Password, "pw");
  EXPECT_EQ(p->Target.TargetID, "agent-1");
  EXPECT_EQ(p->Target.Port, 22);
  // A null target_config leaves the optional empty rather than holding an empty config.
  EXPECT_FALSE(p->Target.TargetConfig.has_value());
}

// Any key with the wrong JSON type fails the whole decode, not just that field. A fractional
// number for an integer, a numeric timestamp, or a wrong type inside a nested object all count. A
// top level that is neither an object nor null fails too.
TEST(TunnelsPrepareSession, WrongTypesAndBadTimesFailTheWholePayload) {
  const std::vector<std::string> bad = {
      R"({"session_id":5})",
      R"({"ttl":"3600"})",
      R"({"ttl":1.5})",
      R"({"shell_mode":"true"})",
      R"({"created_at":"yesterday"})",
      R"({"created_at":1714979289})",
      R"({"shell_credentials":"op:pw"})",
      R"({"shell_credentials":{"password":7}})",
      R"({"target":[]})",
      R"({"target":{"port":"22"}})",
      R"({"target":{"target_config":{"target_port":"3389"}}})",
      R"([1])",
      R"(not json)",
  };
  for (const auto& data : bad) EXPECT_FALSE(DecodePrepareSession(data).ok()) << data;
  // null and an empty object are payloads without keys.
  EXPECT_TRUE(DecodePrepareSession("null").ok());
  // An explicit null for each object-valued key is accepted, just as if the key were absent.
  EXPECT_TRUE(DecodePrepareSession(R"({"created_at":null,"shell_credentials":null,"target":null})").ok());
}

TEST(TunnelsPrepareSession, RequestBuilding) {
  struct Case {
    std::string name;
    std::string data;
    std::string protocol;
    std::string tunnelURL;
    bool hasTarget;
    bool hasConfig;
    TargetConfig config;
  };
  // The protocol comes from a non-empty target.proto, otherwise from protocol.
  // jump_proxy_tunnel_url is preferred to tunnel_url. A Target is built only when the target has a
  // target_id or a port, so a hostname alone gives none. A config needs a host, taking hostname
  // before host, or an explicit target_config. An explicit target_config replaces hostname and
  // port entirely.
  const std::vector<Case> cases = {
      {"target proto wins", R"({"protocol":"ssh","target":{"proto":"rdp"}})", "rdp", "", false, false, {}},
      {"protocol when proto empty", R"({"protocol":"ssh","target":{"proto":""}})", "ssh", "", false, false, {}},
      {"jump proxy tunnel URL wins",
       R"({"jump_proxy_tunnel_url":"https://a","tunnel_url":"https://b"})",
       "",
       "https://a",
       false,
       false,
       {}},
      {"tunnel URL otherwise", R"({"tunnel_url":"https://b"})", "", "https://b", false, false, {}},
      {"hostname and port", R"({"target":{"hostname":"rdp.corp","port":3389}})", "", "", true, true,
       TargetConfig{.TargetHost = "rdp.corp", .TargetPort = 3389}},
      {"host when no hostname", R"({"target":{"host":"h2","port":22,"type":"server"}})", "", "", true, true,
       TargetConfig{.TargetType = "server", .TargetHost = "h2", .TargetPort = 22}},
      {"hostname before host", R"({"target":{"hostname":"h1","host":"h2","target_id":"t"}})", "", "", true, true,
       TargetConfig{.TargetHost = "h1"}},
      {"target_config copied", R"({"target":{"hostname":"ignored","port":80,"target_config":{"target_type":"web",
         "target_host":"intranet","target_port":8080,"allowed_hosts":"*.corp","allowed_targets":"10.0.0.0/8",
         "short_id":"not-read"}}})",
       "", "", true, true,
       TargetConfig{.TargetType = "web",
                    .TargetHost = "intranet",
                    .TargetPort = 8080,
                    .AllowedHosts = "*.corp",
                    .AllowedTargets = "10.0.0.0/8"}},
      {"id without host", R"({"target":{"target_id":"agent-1"}})", "", "", true, false, {}},
      {"host without id or port", R"({"target":{"hostname":"h"}})", "", "", false, false, {}},
      {"no target", R"({})", "", "", false, false, {}},
  };
  // Each case decodes its JSON, builds a request, and then checks only as deep as hasTarget and
  // hasConfig allow.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = DecodePrepareSession(c.data);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    const SessionTunnelRequest r = BuildSessionTunnelRequest(*p);
    EXPECT_EQ(r.Protocol, c.protocol);
    EXPECT_EQ(r.TunnelURL, c.tunnelURL);
    ASSERT_EQ(r.Target.has_value(), c.hasTarget);
    if (!c.hasTarget) continue;
    ASSERT_EQ(r.Target->TargetConfig.has_value(), c.hasConfig);
    if (!c.hasConfig) continue;
    const TargetConfig& got = *r.Target->TargetConfig;
    EXPECT_EQ(got.TargetType, c.config.TargetType);
    EXPECT_EQ(got.TargetHost, c.config.TargetHost);
    EXPECT_EQ(got.TargetPort, c.config.TargetPort);
    EXPECT_EQ(got.AllowedHosts, c.config.AllowedHosts);
    EXPECT_EQ(got.AllowedTargets, c.config.AllowedTargets);
    // ShortID stays empty in every case, even when target_config carries a "short_id" key.
    EXPECT_EQ(got.ShortID, "");
  }
}

// AgeOf of a zero Time is 0 whatever now is. Otherwise it is now minus the time, for example
// 1714979289 − 1714979258 = 31s.
TEST(TunnelsPrepareSession, MessageAge) {
  const Time now = Time::FromUnix(1714979289);
  EXPECT_EQ(AgeOf(Time(), now), 0ns);
  EXPECT_EQ(AgeOf(Time::FromUnix(1714979258), now), 31s);
  struct Case {
    std::chrono::nanoseconds age;
    MessageAge want;
  };
  // The bounds are inclusive: up to 5s is Fresh, up to 30s is Delayed, and anything beyond is
  // Stale. A negative age, where the time lies after now, counts as Fresh.
  const std::vector<Case> cases = {{0s, MessageAge::Fresh},         {5s, MessageAge::Fresh},
                                   {5s + 1ns, MessageAge::Delayed}, {30s, MessageAge::Delayed},
                                   {30s + 1ns, MessageAge::Stale},  {31s, MessageAge::Stale},
                                   {-10s, MessageAge::Fresh}};
  for (const auto& c : cases) EXPECT_EQ(ClassifyAge(c.age), c.want) << c.age.count();
}

// The setup may arrive as a bare object or wrapped under "tunnel". When wrapped, the inner
// object's values win over the envelope's own keys, such as the outer "tunnel_uuid".
TEST(TunnelsSetupPayload, EnvelopeAndBareObjectGiveTheSameSetup) {
  const std::string tunnel = R"({"tunnel_uuid":"tun-1","name":"db","org_id":"o","source_agent_uuid":"a",
    "destination_agent_uuid":"b","local_port":15432,"bind_address":"127.0.0.1",
    "allowed_targets":[{"host":"db.corp","port":5432},{"host":"*.corp","port":"*"}],
    "jump_proxy_uuid":"jp","jump_proxy_url":"https://jp","jump_proxy_tunnel_url":"https://jpt","jwt_token":"t"})";
  // The three forms are the bare object, the object wrapped under "tunnel", and the wrapped object
  // with a conflicting outer tunnel_uuid.
  for (const std::string& data :
       {tunnel, R"({"tunnel":)" + tunnel + "}", R"({"tunnel_uuid":"outer","tunnel":)" + tunnel + "}"}) {
    SCOPED_TRACE(data);
    auto setup = ParsePermanentTunnelSetup(data);
    ASSERT_TRUE(setup.ok()) << setup.error().Text();
    EXPECT_EQ(setup->TunnelUUID, "tun-1");
    EXPECT_EQ(setup->LocalPort, 15432);
    EXPECT_EQ(setup->DestinationAgentUUID, "b");
    ASSERT_EQ(setup->AllowedTargets.size(), 2u);
    EXPECT_EQ(setup->AllowedTargets[0].Host, "db.corp");
    // Numeric ports become text, so 5432 reads back as "5432".
    EXPECT_EQ(setup->AllowedTargets[0].Port, "5432");
    EXPECT_EQ(setup->AllowedTargets[1].Port, "*");
    // No status key was sent, so Status defaults to "active".
    EXPECT_EQ(setup->Status, "active");
  }
  // A null "tunnel" falls back to the top-level keys, including a status other than the default.
  auto nullTunnel = ParsePermanentTunnelSetup(R"({"tunnel":null,"tunnel_uuid":"top","status":"paused"})");
  ASSERT_TRUE(nullTunnel.ok());
  EXPECT_EQ(nullTunnel->TunnelUUID, "top");
  EXPECT_EQ(nullTunnel->Status, "paused");
}

TEST(TunnelsSetupPayload, AllowedTargetPorts) {
  struct Case {
    std::string port;  // raw JSON of the first target's port; empty: no "port" key
    std::string want;  // the port text, or the whole error
    bool ok;
  };
  // Integers, and floats with no fraction such as 443.0 or 4.43e2, become "443". Strings are
  // trimmed, and "*" and service names pass through as given. Fractional numbers fail, and so do
  // missing, null or blank ports. Booleans, objects and arrays fail with their JSON text shown in
  // the error.
  const std::vector<Case> cases = {
      {"443", "443", true},
      {R"("443")", "443", true},
      {R"("  443 ")", "443", true},
      {"443.0", "443", true},
      {"4.43e2", "443", true},
      {R"("*")", "*", true},
      {R"("https")", "https", true},  // not checked here
      {"443.5", "invalid allowed target 0 port: port number must be an integer", false},
      {"", "invalid allowed target 0 port: port is required", false},
      {"null", "invalid allowed target 0 port: port is required", false},
      {R"("   ")", "invalid allowed target 0 port: port is required", false},
      {"true", "invalid allowed target 0 port: unsupported port value: true", false},
      {R"({"n":1})", R"(invalid allowed target 0 port: unsupported port value: {"n":1})", false},
      {"[443]", "invalid allowed target 0 port: unsupported port value: [443]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    // An empty port field means the target is sent without a "port" key at all.
    const std::string target = c.port.empty() ? R"({"host":"h"})" : R"({"host":"h","port":)" + c.port + "}";
    auto setup = ParsePermanentTunnelSetup(R"({"tunnel_uuid":"t","allowed_targets":[)" + target + "]}");
    // On a mismatch, the message shows the port that was parsed or the full error text.
    ASSERT_EQ(setup.ok(), c.ok) << (setup.ok() ? setup->AllowedTargets[0].Port : setup.error().Text());
    if (c.ok) {
      EXPECT_EQ(setup->AllowedTargets[0].Port, c.want);
    } else {
      EXPECT_EQ(setup.error().Text(), c.want);
    }
  }
  // The index counts from 0 and names the first failing target.
  auto second = ParsePermanentTunnelSetup(R"({"allowed_targets":[{"host":"a","port":1},{"host":"b","port":2.5}]})");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Text(), "invalid allowed target 1 port: port number must be an integer");
  // The wrapped cause stays reachable.
  auto direct = NormalizeAllowedTargetPort(nullptr);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().Text(), "port is required");
}

TEST(TunnelsSetupPayload, DecodingFailures) {
  struct Case {
    std::string data;
    std::string prefix;
  };
  // Invalid JSON, or a top level that is not an object, fails at the envelope stage. Type errors
  // inside the setup fail at the payload stage, whether the setup was wrapped or bare.
  const std::vector<Case> cases = {
      {"[1,2]", "decode setup envelope: "},
      {"not json", "decode setup envelope: "},
      {R"({"tunnel":5})", "decode setup payload: "},
      {R"({"tunnel":{"local_port":"15432"}})", "decode setup payload: "},
      {R"({"local_port":1.5})", "decode setup payload: "},
      {R"({"allowed_targets":{"host":"h"}})", "decode setup payload: "},
      {R"({"allowed_targets":["h:1"]})", "decode setup payload: "},
      {R"({"allowed_targets":[{"host":1,"port":1}]})", "decode setup payload: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto setup = ParsePermanentTunnelSetup(c.data);
    ASSERT_FALSE(setup.ok());
    // rfind with a start position of 0 only matches at the beginning, so this asserts that the
    // error starts with the prefix.
    EXPECT_EQ(setup.error().Text().rfind(c.prefix, 0), 0u) << setup.error().Text();
  }
}

TEST(TunnelsSetupPayload, TunnelUUIDOfAFailedParse) {
  struct Case {
    std::string data;
    std::string want;
  };
  // TunnelUUIDOfSetup recovers the UUID even when the full parse fails. A non-empty string inner
  // tunnel_uuid wins. It falls back to the top-level value when the inner one is empty or not a
  // string, or when "tunnel" is null or not an object. It returns "" when the top level holds no
  // usable string.
  const std::vector<Case> cases = {
      {R"({"tunnel_uuid":"top","local_port":"x"})", "top"},
      {R"({"tunnel_uuid":"top","tunnel":null})", "top"},
      {R"({"tunnel_uuid":"top","tunnel":{"tunnel_uuid":"inner","local_port":"x"}})", "inner"},
      {R"({"tunnel_uuid":"top","tunnel":{"tunnel_uuid":""}})", "top"},
      {R"({"tunnel_uuid":"top","tunnel":{"tunnel_uuid":7}})", "top"},
      {R"({"tunnel_uuid":"top","tunnel":"text"})", "top"},
      {R"({"tunnel":{"tunnel_uuid":"inner"}})", "inner"},
      {R"({"tunnel_uuid":5})", ""},
      {"[1]", ""},
      {"garbage", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TunnelUUIDOfSetup(c.data), c.want) << c.data;
}

// The close and JWT-update decoders each yield a single string. The establish decoder fills four
// fields. Extra keys are ignored, and a wrong type on a key fails the decode.
TEST(TunnelsOtherPayloads, CloseEstablishAndJWT) {
  auto close = DecodePermanentTunnelClose(R"({"tunnel_uuid":"t-1","extra":true})");
  ASSERT_TRUE(close.ok());
  EXPECT_EQ(*close, "t-1");
  EXPECT_FALSE(DecodePermanentTunnelClose(R"({"tunnel_uuid":1})").ok());

  auto establish = DecodeEstablishPersistentTunnel(
      R"({"agent_uuid":"a","jump_proxy_url":"https://jp","jump_proxy_tunnel_url":"https://t","jwt_token":"j"})");
  ASSERT_TRUE(establish.ok());
  EXPECT_EQ(establish->AgentUUID, "a");
  EXPECT_EQ(establish->JumpProxyURL, "https://jp");
  EXPECT_EQ(establish->JumpProxyTunnelURL, "https://t");
  EXPECT_EQ(establish->JWTToken, "j");
  EXPECT_FALSE(DecodeEstablishPersistentTunnel(R"({"jwt_token":false})").ok());

  auto jwt = DecodeUpdatePersistentTunnelJWT(R"({"jwt_token":"new"})");
  ASSERT_TRUE(jwt.ok());
  EXPECT_EQ(*jwt, "new");
  EXPECT_FALSE(DecodeUpdatePersistentTunnelJWT(R"({"jwt_token":["a"]})").ok());
}

}  // namespace
}  // namespace corvane::tunnels
