/*
 * Tests the checks SetupPermanentTunnel makes before it opens anything, how ClosePermanentTunnel
 * treats unknown tunnels, and SetupFromAssignment's field copy. Each case builds a fresh
 * PermanentTunnels whose persistent stream is either absent or a fake reporting itself not live. A
 * setup that passes every check therefore stops with "persistent tunnel not available", and the
 * tests treat that error as success. validSetup gives a baseline that each case changes in one
 * place. Every case checks the error text, and the set-up cases also check that no config or
 * manager is left behind.
 */
#include "tunnels/permanent_tunnels.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "providers/assignments.h"
#include "testing/async.h"
#include "tunnels/log_capture.h"
#include "tunnels/persistent_streams_double.h"
#include "tunnels/tunnels_testing.h"

namespace corvane::tunnels {
namespace {

using tunnels::testing::kPeer;
using tunnels::testing::kSelf;

using tunnels::testing::FakePersistentStreams;
using tunnels::testing::LogCapture;

// The agent is the destination, the single target is valid, and the port text is "5432".
PermanentTunnelSetup validSetup() {
  return PermanentTunnelSetup{.TunnelUUID = "t-1",
                              .Name = "db",
                              .SourceAgentUUID = kPeer,
                              .DestinationAgentUUID = kSelf,
                              .LocalPort = 15432,
                              .AllowedTargets = {{"db.internal", "5432"}},
                              .JumpProxyURL = "https://jp.example",
                              .JWTToken = "eyJ.jwt",
                              .Status = "active"};
}

TEST(PermanentTunnelsSetup, ChecksInOrderWithTheirTexts) {
  // This is the error a setup gets once it has passed every check.
  constexpr const char* kUnavailable = "persistent tunnel not available, cannot setup permanent tunnel t-1";
  struct Case {
    const char* name;
    std::function<void(PermanentTunnelSetup&)> change;
    std::string error;
  };
  // Checks run in a fixed order, and the first failure is reported. The UUID must be present, at
  // most 128 characters and free of invalid characters. The jump proxy URL must be present and
  // https, and a tunnel URL, when given, must also be https. The JWT must be present and at most
  // 8192 characters. The agent must be source or destination. The local port must be in 1..65535.
  // Then each target host is checked.
  const Case cases[] = {
      {"valid", [](auto&) {}, kUnavailable},
      {"no UUID", [](auto& s) { s.TunnelUUID.clear(); }, "tunnel UUID is required"},
      {"long UUID", [](auto& s) { s.TunnelUUID = std::string(129, 'a'); }, "tunnel UUID too long (max 128 characters)"},
      {"UUID with a space", [](auto& s) { s.TunnelUUID = "t 1"; }, "tunnel UUID contains invalid character"},
      {"no jump proxy URL", [](auto& s) { s.JumpProxyURL.clear(); }, "jump proxy URL is required"},
      {"plain jump proxy URL", [](auto& s) { s.JumpProxyURL = "http://jp"; }, "jump proxy URL must use https"},
      {"plain tunnel URL", [](auto& s) { s.JumpProxyTunnelURL = "http://jp"; }, "jump proxy tunnel URL must use https"},
      {"tunnel URL", [](auto& s) { s.JumpProxyTunnelURL = "https://jpt.example"; }, kUnavailable},
      {"no JWT", [](auto& s) { s.JWTToken.clear(); }, "JWT token is required"},
      {"long JWT", [](auto& s) { s.JWTToken = std::string(8193, 'j'); }, "JWT token too long"},
      {"JWT at the limit", [](auto& s) { s.JWTToken = std::string(8192, 'j'); }, kUnavailable},
      {"foreign tunnel", [](auto& s) { s.DestinationAgentUUID = "agent-c"; },
       "agent agent-b is not part of tunnel t-1"},
      {"source role", [](auto& s) { std::swap(s.SourceAgentUUID, s.DestinationAgentUUID); }, kUnavailable},
      {"port 0 as destination", [](auto& s) { s.LocalPort = 0; }, "invalid local port 0"},
      {"port 65536", [](auto& s) { s.LocalPort = 65536; }, "invalid local port 65536"},
      {"port 65535", [](auto& s) { s.LocalPort = 65535; }, kUnavailable},
      {"underscore host",
       [](auto& s) {
         // The added target sits at index 1, and the error numbers targets from 0.
         s.AllowedTargets.push_back({"bad_host", "80"});
       },
       "invalid allowed target 1 host: hostname contains invalid character: _"},
      {"link-local host", [](auto& s) { s.AllowedTargets[0].Host = "169.254.1.1"; },
       "invalid allowed target 0 host: target host cannot be link-local address"},
      {"any port is not checked here", [](auto& s) { s.AllowedTargets[0].Port = "not-a-port"; }, kUnavailable},
      // The pattern forms the tunnels match are accepted as the management API sends them.
      {"any host",
       [](auto& s) {
         // A lone "*" host with a "*" port is accepted as the any-target pattern.
         s.AllowedTargets[0] = {"*", "*"};
       },
       kUnavailable},
      {"domain suffix", [](auto& s) { s.AllowedTargets[0].Host = "*.corp.example"; }, kUnavailable},
      {"IPv4 network", [](auto& s) { s.AllowedTargets[0].Host = "10.0.0.0/8"; }, kUnavailable},
      {"IPv6 network", [](auto& s) { s.AllowedTargets[0].Host = "fd00::/8"; }, kUnavailable},
      {"empty suffix", [](auto& s) { s.AllowedTargets[0].Host = "*."; },
       "invalid allowed target 0 host: domain suffix is required after \"*.\""},
      {"bad suffix", [](auto& s) { s.AllowedTargets[0].Host = "*.a_b"; },
       "invalid allowed target 0 host: hostname contains invalid character: _"},
      {"address as suffix", [](auto& s) { s.AllowedTargets[0].Host = "*.10.0.0.1"; },
       "invalid allowed target 0 host: domain suffix cannot be an address"},
      {"prefix too long", [](auto& s) { s.AllowedTargets[0].Host = "10.0.0.0/33"; },
       "invalid allowed target 0 host: invalid network prefix length: 33"},
      {"prefix missing", [](auto& s) { s.AllowedTargets[0].Host = "10.0.0.0/"; },
       "invalid allowed target 0 host: invalid network prefix length: "},
      {"name with prefix", [](auto& s) { s.AllowedTargets[0].Host = "db/8"; },
       "invalid allowed target 0 host: network must be an IP address followed by a prefix length"},
      {"link-local network", [](auto& s) { s.AllowedTargets[0].Host = "169.254.0.0/16"; },
       "invalid allowed target 0 host: target host cannot be link-local address"},
      {"middle wildcard", [](auto& s) { s.AllowedTargets[0].Host = "db.*.example"; },
       "invalid allowed target 0 host: hostname contains invalid character: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    LogCapture log;
    auto persistent = std::make_shared<FakePersistentStreams>();
    // With live false, the fake reports the persistent stream as unavailable, so valid setups end
    // at kUnavailable.
    persistent->live = false;
    PermanentTunnels tunnels(PermanentTunnelsDeps{
        .agentUUID = kSelf, .persistentTunnel = [persistent] { return persistent; }, .log = log.sink()});
    PermanentTunnelSetup setup = validSetup();
    c.change(setup);
    const Error err = corvane::testing::RunCoroutine<Error>(io, [&] { return tunnels.SetupPermanentTunnel(setup); });
    EXPECT_EQ(err.Text(), c.error);
    // Whether a setup fails a check or stops at the stream, it leaves no config or manager behind.
    EXPECT_EQ(tunnels.ConfigCount(), 0u) << "a failed set-up leaves no record";
    EXPECT_EQ(tunnels.ManagerCount(), 0u);
  }
}

TEST(PermanentTunnelsSetup, BindAddressOtherThanLoopbackIsWarnedAbout) {
  struct Case {
    std::string bind;
    bool warned;
  };
  const Case cases[] = {{"", false},       {"127.0.0.1", false},   {"localhost", false}, {"::1", false},
                        {"0.0.0.0", true}, {"192.168.1.10", true}, {"::", true}};
  for (const auto& c : cases) {
    asio::io_context io;
    LogCapture log;
    // No persistentTunnel is given here, and setups still end with the unavailable error.
    PermanentTunnels tunnels(PermanentTunnelsDeps{.agentUUID = kSelf, .log = log.sink()});
    PermanentTunnelSetup setup = validSetup();
    setup.BindAddress = c.bind;
    const Error err = corvane::testing::RunCoroutine<Error>(io, [&] { return tunnels.SetupPermanentTunnel(setup); });
    EXPECT_TRUE(err.Text().starts_with("persistent tunnel not available")) << err;
    const std::string warning =
        fmt::format("warn: Security: bind address {} is not loopback, forcing 127.0.0.1", c.bind);
    EXPECT_EQ(log.has(warning), c.warned) << c.bind;
  }
}

// Closing an unknown tunnel returns no error and only logs a warning. The same UUID check as
// set-up still rejects a malformed UUID.
TEST(PermanentTunnelsClose, UnknownTunnelSucceedsWithAWarning) {
  asio::io_context io;
  LogCapture log;
  PermanentTunnels tunnels(PermanentTunnelsDeps{.agentUUID = kSelf, .log = log.sink()});
  Error err = corvane::testing::RunCoroutine<Error>(io, [&] { return tunnels.ClosePermanentTunnel("t-9"); });
  EXPECT_FALSE(err) << err;
  EXPECT_TRUE(log.has("debug: Closing permanent tunnel t-9"));
  EXPECT_TRUE(log.has("warn: Permanent tunnel t-9 not found in any manager"));
  err = corvane::testing::RunCoroutine<Error>(io, [&] { return tunnels.ClosePermanentTunnel("t 9"); });
  EXPECT_EQ(err.Text(), "tunnel UUID contains invalid character");
}

TEST(SetupFromAssignment, CopiesEveryField) {
  providers::PermanentTunnelAssignment a{.TunnelUUID = "t",
                                         .Name = "n",
                                         .OrgID = "o",
                                         .SourceAgentUUID = "s",
                                         .DestinationAgentUUID = "d",
                                         .LocalPort = 8080,
                                         .BindAddress = "::1",
                                         .AllowedTargets = {{"h1", "1"}, {"*.x", "*"}},
                                         .JumpProxyUUID = "jp",
                                         .JumpProxyURL = "https://jp",
                                         .JumpProxyTunnelURL = "https://jpt",
                                         .JWTToken = "jwt",
                                         .Status = "active"};
  // Every assignment field, including the pattern targets and the bind address, is carried over
  // unchanged.
  const PermanentTunnelSetup s = SetupFromAssignment(a);
  EXPECT_EQ(s.TunnelUUID, "t");
  EXPECT_EQ(s.Name, "n");
  EXPECT_EQ(s.OrgID, "o");
  EXPECT_EQ(s.SourceAgentUUID, "s");
  EXPECT_EQ(s.DestinationAgentUUID, "d");
  EXPECT_EQ(s.LocalPort, 8080);
  EXPECT_EQ(s.BindAddress, "::1");
  ASSERT_EQ(s.AllowedTargets.size(), 2u);
  EXPECT_EQ(s.AllowedTargets[1].Host, "*.x");
  EXPECT_EQ(s.AllowedTargets[1].Port, "*");
  EXPECT_EQ(s.JumpProxyUUID, "jp");
  EXPECT_EQ(s.JumpProxyURL, "https://jp");
  EXPECT_EQ(s.JumpProxyTunnelURL, "https://jpt");
  EXPECT_EQ(s.JWTToken, "jwt");
  EXPECT_EQ(s.Status, "active");
}

}  // namespace
}  // namespace corvane::tunnels
