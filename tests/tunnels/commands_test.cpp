// The parts that serve the agent's commands, each over a pipe double: what each message
// makes the feature do, what it tells the agent, and what it logs.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sentry/capture_server.h"
#include "sentry/sentry.h"
#include "sentry/sentry_testing.h"
#include "testing/async.h"
#include "tunnels/agent_pipe_double.h"
#include "tunnels/agent_status.h"
#include "tunnels/permanent_commands.h"
#include "tunnels/permanent_tunnels.h"
#include "tunnels/persistent_commands.h"
#include "tunnels/session_commands.h"
#include "tunnels/status.h"
#include "tunnels/tunnels_testing.h"

namespace corvane::tunnels {
namespace {

using tunnels::testing::FixedClock;
using tunnels::testing::kNow;

using testing::FakeAgentPipe;
using Strings = std::vector<std::string>;

// What each test wires a handler to: a pipe double that keeps what is sent, a sink that records
// every log line as level and message, and an AgentStatus that reports over both with a fixed
// clock.
struct Parts {
  std::shared_ptr<FakeAgentPipe> pipe = std::make_shared<FakeAgentPipe>();
  std::vector<std::pair<std::string, std::string>> lines;
  // The sink captures this, so lines land in this object only while it stays where it was built;
  // every test keeps its Parts in place.
  LogSink log = LogSink([this](std::string_view level, std::string_view message, std::source_location) {
    lines.emplace_back(level, message);
  });
  // Declared after pipe and log because members initialise in declaration order and the status
  // needs both.
  std::shared_ptr<const AgentStatus> status = std::make_shared<AgentStatus>(pipe, std::make_shared<FixedClock>(), log);

  // Matching by prefix lets an expected line leave off the variable tail, such as a parser's own
  // message.
  bool logged(std::string_view level, std::string_view prefix) const {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const auto& line) { return line.first == level && line.second.starts_with(prefix); });
  }
  // Used in failure output: every captured line as "level: message", one per line.
  std::string joined() const {
    std::string out;
    for (const auto& [level, message] : lines) out += level + ": " + message + "\n";
    return out;
  }
};

ipc::Message message(std::string data) {
  ipc::Message m;
  m.Data = std::move(data);
  return m;
}

// Under each pipe state, sends one session status, one persistent status and one mismatch, then
// counts the messages the pipe kept and the warnings logged.
TEST(AgentStatus, SessionStatusOnlyWhileConnectedAndRefusalsAreWarned) {
  struct Case {
    const char* name;
    bool hasClient;
    bool connected;
    const char* refusal;
    std::size_t wantTunnel;      // "tunnel_status" messages queued
    std::size_t wantPersistent;  // "persistent_tunnel_status" and the mismatch
    std::size_t wantWarnings;
  };
  // Without a client, Send returns nullopt, so nothing is queued or warned. A refusal warns once
  // per message, three in all. A client that is not connected still gets the two persistent
  // messages but not the session status.
  const Case cases[] = {
      {"connected", true, true, nullptr, 1, 2, 0},
      {"client not connected", true, false, nullptr, 0, 2, 0},
      {"no client", false, false, nullptr, 0, 0, 0},
      {"refused", true, true, "queue full", 0, 0, 3},
  };
  // Fresh Parts for each case, so messages and lines from one case never count in another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parts p;
    p.pipe->hasClient = c.hasClient;
    p.pipe->connected = c.connected;
    // A refusal is returned only after the client checks pass, and the status reporter turns it
    // into a warning.
    if (c.refusal) p.pipe->refusal = Error::New(c.refusal);
    p.status->TunnelStatus("s-1", "", kStatusConnected, "");
    p.status->PersistentTunnelStatus("connected", "", "https://jp");
    p.status->PersistentTunnelTargetMismatch("https://b", "https://a");
    // Values yields one entry per message of the type, even when the key is absent, so its size
    // counts messages.
    EXPECT_EQ(p.pipe->Values(kTunnelStatus, "status").size(), c.wantTunnel);
    EXPECT_EQ(p.pipe->Values(kPersistentTunnelStatus, "state").size() +
                  p.pipe->Values(kPersistentTunnelTargetMismatch, "required_jump_proxy_url").size(),
              c.wantPersistent);
    EXPECT_EQ(std::count_if(p.lines.begin(), p.lines.end(), [](const auto& l) { return l.first == "warn"; }),
              static_cast<std::ptrdiff_t>(c.wantWarnings))
        << p.joined();
  }
  // A fresh, fully connected Parts to check the fields of the messages themselves.
  Parts p;
  p.status->TunnelStatus("s-1", "", kStatusError, "boom");
  EXPECT_EQ(p.pipe->Values(kTunnelStatus, "error"), Strings{"boom"});
  // The timestamp is the time of the FixedClock the status was built with.
  EXPECT_EQ(p.pipe->Values(kTunnelStatus, "timestamp"), Strings{"2023-11-14T22:13:20Z"});
  p.status->PersistentTunnelTargetMismatch("https://required", "https://established");
  EXPECT_EQ(p.pipe->Values(kPersistentTunnelTargetMismatch, "established_jump_proxy_url"),
            Strings{"https://established"});
}

// A prepare_session payload with a fixed token, protocol, TTL and target; only the session ID and
// created_at vary.
std::string prepareSession(std::string_view id, std::string_view createdAt) {
  return fmt::format(R"({{"session_id":"{}","protocol":"ssh","jump_proxy_url":"https://jp","jwt_token":"jwt",)"
                     R"("ttl":600,"created_at":"{}","target":{{"target_id":"agent-1","port":22}}}})",
                     id, createdAt);
}

TEST(PrepareSessionCommand, ChecksOnTheReceiverAndTellsTheAgentHowTheStartWent) {
  struct Case {
    const char* name;
    std::string data;
    const char* startError;  // what the session start returns
    bool wantStarted;
    bool wantHandlerError;
    Strings wantStatuses;  // "status" of the "tunnel_status" messages
    std::string wantLevel;
    std::string wantLine;
  };
  // The parse failure reports the payload's size, 1 byte for "{". The stale case's created_at is
  // sixty seconds before the clock's time, which gives the "1m0s old" error line, yet the session
  // still starts.
  const Case cases[] = {
      {"not JSON", "{", nullptr, false, true, {}, "error", "Failed to parse prepare_session (payload bytes=1): "},
      {"invalid session ID",
       prepareSession("bad id", "2023-11-14T22:13:19Z"),
       nullptr,
       false,
       true,
       {"error"},
       "error",
       "Invalid session ID in prepare_session: session ID contains invalid character"},
      {"started",
       prepareSession("s-1", "2023-11-14T22:13:19Z"),
       nullptr,
       true,
       false,
       {"connected"},
       "debug",
       "Received prepare_session via IPC: session=s-1 protocol=ssh shell_mode=false"},
      {"start failed",
       prepareSession("s-1", "2023-11-14T22:13:19Z"),
       "failed to establish tunnel: refused",
       true,
       false,
       {"error"},
       "error",
       "Failed to start session tunnel s-1: failed to establish tunnel: refused"},
      {"a stale message still starts",
       prepareSession("s-1", "2023-11-14T22:12:20Z"),
       nullptr,
       true,
       false,
       {"connected"},
       "error",
       "prepare_session s-1 is 1m0s old (created_at=2023-11-14T22:12:20Z)"},
  };
  // Each case builds its own io_context, Parts and command, so no state is shared between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Parts p;
    std::vector<SessionTunnelRequest> started;
    // The start callback records each request and fails with the case's start error when one is
    // given.
    PrepareSessionCommand command(
        [&](SessionTunnelRequest request) -> Awaitable<Error> {
          started.push_back(std::move(request));
          co_return c.startError ? Error::New(c.startError) : Error();
        },
        p.status, std::make_shared<FixedClock>(), p.log);
    const ipc::Message m = message(c.data);
    // Handle's result is taken first, then Starts().Wait() is awaited, so work the handler
    // launched has finished before the checks read the pipe and the log.
    const Error err = corvane::testing::RunCoroutine<Error>(io, [&]() -> Awaitable<Error> {
      auto handling = command.Handle(m);
      const Error handled = co_await std::move(handling);
      co_await command.Starts().Wait();
      co_return handled;
    });
    // A malformed message is the handler's error. A failed start is not; the agent hears of it
    // only through an error status.
    EXPECT_EQ(static_cast<bool>(err), c.wantHandlerError) << err;
    ASSERT_EQ(started.size(), c.wantStarted ? 1u : 0u);
    if (c.wantStarted) {
      EXPECT_EQ(started[0].SessionID, "s-1");
      EXPECT_EQ(started[0].JWTToken, "jwt");
    }
    EXPECT_EQ(p.pipe->Values(kTunnelStatus, "status"), c.wantStatuses);
    EXPECT_TRUE(p.logged(c.wantLevel, c.wantLine)) << p.joined();
    // The agent's error status carries the start's error text unchanged.
    if (c.startError) {
      EXPECT_EQ(p.pipe->Values(kTunnelStatus, "error"), Strings{c.startError});
    }
  }
}

// The start's own failure is reported once, by the task that ran it, with the session's
// tags; what went wrong inside the start was reported there.
TEST(PrepareSessionCommand, AFailedStartIsReportedOnce) {
  // Reports go to a local capture server whose DSN Init is given; an empty error means reporting
  // is on.
  sentry::testing::CaptureServer reports;
  ASSERT_FALSE(sentry::Init({.DSN = reports.DSN()}));
  asio::io_context io;
  Parts p;
  PrepareSessionCommand command(
      [](SessionTunnelRequest) -> Awaitable<Error> { co_return Error::New("failed to establish tunnel: refused"); },
      p.status, std::make_shared<FixedClock>(), p.log);
  const ipc::Message m = message(prepareSession("s-1", "2023-11-14T22:13:19Z"));
  const Error err = corvane::testing::RunCoroutine<Error>(io, [&]() -> Awaitable<Error> {
    auto handling = command.Handle(m);
    const Error handled = co_await std::move(handling);
    co_await command.Starts().Wait();
    co_return handled;
  });
  EXPECT_FALSE(err) << err;
  // Waits up to ten seconds for pending events to reach the capture server before its requests are
  // read.
  ASSERT_TRUE(sentry::Flush(std::chrono::seconds(10)));
  std::vector<boost::json::object> events;
  for (const auto& request : reports.Requests()) {
    // Each request is an envelope that may carry several items, and all of them are collected so
    // the count covers every event.
    for (auto& item : sentry::testing::ParseEnvelope(request.body).items) events.push_back(std::move(item.payload));
  }
  // Reporting is shut down before the assertions, because an ASSERT that fails returns at once and
  // would leave it initialised for later tests.
  sentry::Shutdown();
  // Exactly one event: the start's failure, reported with the session's tags.
  ASSERT_EQ(events.size(), 1u);
  const auto& tags = events[0].at("tags").as_object();
  EXPECT_EQ(tags.at("operation"), "start_session");
  EXPECT_EQ(tags.at("session_id"), "s-1");
  EXPECT_EQ(tags.at("component"), "tunnels");
}

// A permanent_tunnel_setup payload with a fixed jump proxy URL; only the UUID and local port vary.
std::string setup(std::string_view uuid, int port) {
  return fmt::format(R"({{"tunnel_uuid":"{}","jump_proxy_url":"https://jp","local_port":{}}})", uuid, port);
}

TEST(PermanentTunnelCommands, SetUpAndCloseAreCheckedAndTheirOutcomeReported) {
  struct Case {
    const char* name;
    bool close;  // else set-up
    std::string data;
    const char* operationError;
    bool wantHandlerError;
    bool wantOperation;
    Strings wantStatuses;
    std::string wantLine;  // an error line
  };
  // Bad input is rejected before any operation runs and is the handler's error. A failed operation
  // is logged and reported but the handler still succeeds. Port 70000 is above 65535. A close
  // sends no status on bad input or failure, only "disconnected" on success.
  const Case cases[] = {
      {"set-up not decodable",
       false,
       R"({"tunnel_uuid":"t-1","local_port":"x"})",
       nullptr,
       true,
       false,
       {"error"},
       "Failed to parse permanent_tunnel_setup: "},
      {"set-up with a bad tunnel UUID",
       false,
       setup("t 1", 1080),
       nullptr,
       true,
       false,
       {"error"},
       "Invalid tunnel UUID in permanent_tunnel_setup: tunnel UUID contains invalid character"},
      {"set-up with a bad port",
       false,
       setup("t-1", 70000),
       nullptr,
       true,
       false,
       {"error"},
       "invalid local port: 70000"},
      {"set-up failed",
       false,
       setup("t-1", 1080),
       "not implemented: set up permanent tunnel",
       false,
       true,
       {"error"},
       "Failed to setup permanent tunnel t-1: not implemented: set up permanent tunnel"},
      {"set up", false, setup("t-1", 1080), nullptr, false, true, {"connected"}, ""},
      {"close with a bad tunnel UUID",
       true,
       R"({"tunnel_uuid":""})",
       nullptr,
       true,
       false,
       {},
       "Invalid tunnel UUID in permanent_tunnel_close: tunnel UUID is required"},
      {"close failed",
       true,
       R"({"tunnel_uuid":"t-1"})",
       "not implemented: close permanent tunnel",
       false,
       true,
       {},
       "Failed to close permanent tunnel t-1: not implemented: close permanent tunnel"},
      {"closed", true, R"({"tunnel_uuid":"t-1"})", nullptr, false, true, {"disconnected"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Parts p;
    // Counts calls of either operation; a case expects one exactly when its message passes
    // validation.
    int operations = 0;
    // Both operations return the same outcome, chosen by the case.
    const auto outcome = [&]() { return c.operationError ? Error::New(c.operationError) : Error(); };
    PermanentTunnelCommands commands({.setup = [&](PermanentTunnelSetup s) -> Awaitable<Error> {
                                        ++operations;
                                        EXPECT_EQ(s.TunnelUUID, "t-1");
                                        co_return outcome();
                                      },
                                      .close = [&](std::string uuid) -> Awaitable<Error> {
                                        ++operations;
                                        EXPECT_EQ(uuid, "t-1");
                                        co_return outcome();
                                      }},
                                     p.status, p.log);
    const ipc::Message m = message(c.data);
    // The lambda returns the handler's awaitable itself, which RunCoroutine runs on io to its end.
    const Error err = corvane::testing::RunCoroutine<Error>(
        io, [&] { return c.close ? commands.HandleClose(m) : commands.HandleSetup(m); });
    EXPECT_EQ(static_cast<bool>(err), c.wantHandlerError) << err;
    EXPECT_EQ(operations, c.wantOperation ? 1 : 0);
    EXPECT_EQ(p.pipe->Values(kTunnelStatus, "status"), c.wantStatuses);
    if (!c.wantLine.empty()) {
      EXPECT_TRUE(p.logged("error", c.wantLine)) << p.joined();
    }
  }
}

TEST(PermanentTunnelCommands, WithoutAPersistentTunnelTheAgentHearsWhySetUpFailed) {
  asio::io_context io;
  Parts p;
  // Built with only an agent UUID and a log, so no persistent tunnel is available to carry a
  // permanent one.
  auto tunnels = std::make_shared<PermanentTunnels>(PermanentTunnelsDeps{.agentUUID = "agent-a", .log = p.log});
  PermanentTunnelCommands commands(PermanentTunnels::Operations(tunnels), p.status, p.log);
  const ipc::Message m =
      message(R"({"tunnel_uuid":"t-1","jump_proxy_url":"https://jp","local_port":1080,"jwt_token":"jwt",)"
              R"("source_agent_uuid":"agent-a","destination_agent_uuid":"agent-b"})");
  // A setup that cannot proceed is not the handler's error; the agent hears why through an error
  // status.
  Error err = corvane::testing::RunCoroutine<Error>(io, [&] { return commands.HandleSetup(m); });
  EXPECT_FALSE(err) << err;
  EXPECT_EQ(p.pipe->Values(kTunnelStatus, "status"), Strings{"error"});
  EXPECT_EQ(p.pipe->Values(kTunnelStatus, "error"),
            Strings{"persistent tunnel not available, cannot setup permanent tunnel t-1"});
  // The failed setup stores no configuration for the tunnel.
  EXPECT_FALSE(tunnels->HasConfig("t-1"));

  // Closing a tunnel nobody holds succeeds after a warning.
  const ipc::Message close = message(R"({"tunnel_uuid":"t-1"})");
  err = corvane::testing::RunCoroutine<Error>(io, [&] { return commands.HandleClose(close); });
  EXPECT_FALSE(err) << err;
  // Statuses accumulate on the same pipe, so the close adds "disconnected" after the setup's
  // "error".
  EXPECT_EQ(p.pipe->Values(kTunnelStatus, "status"), (Strings{"error", "disconnected"}));
  EXPECT_TRUE(p.logged("warn", "Permanent tunnel t-1 not found in any manager")) << p.joined();
}

TEST(PersistentTunnelCommands, WithoutATunnelNothingIsStartedAndTheAgentHearsStopped) {
  struct Case {
    const char* name;
    std::string type;
    std::string data;
    bool wantHandlerError;
    Strings wantStates;  // "state" of "persistent_tunnel_status"
    std::string wantLevel;
    std::string wantLine;
  };
  // A payload that fails to decode is the handler's error, while one missing a field is only
  // warned about and ignored. A JWT update with no tunnel configured is logged at debug only.
  const Case cases[] = {
      {"establish not decodable",
       "establish",
       R"({"jwt_token":5})",
       true,
       {},
       "error",
       "Failed to parse establish_persistent_tunnel: "},
      {"establish without a URL",
       "establish",
       R"({"jwt_token":"jwt"})",
       false,
       {},
       "warn",
       "establish_persistent_tunnel missing jump_proxy_url or jwt_token, ignoring"},
      {"establish without a JWT",
       "establish",
       R"({"jump_proxy_url":"https://jp"})",
       false,
       {},
       "warn",
       "establish_persistent_tunnel missing jump_proxy_url or jwt_token, ignoring"},
      {"stop",
       "stop",
       "null",
       false,
       {"stopped"},
       "info",
       "Received stop_persistent_tunnel, tearing down persistent tunnel"},
      {"new JWT not decodable",
       "jwt",
       R"({"jwt_token":[]})",
       true,
       {},
       "warn",
       "Failed to parse update_persistent_tunnel_jwt: "},
      {"new JWT",
       "jwt",
       R"({"jwt_token":"jwt-2"})",
       false,
       {},
       "debug",
       "Ignoring JWT update: no persistent tunnel configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Parts p;
    // An empty slot means no tunnel is held, and the last check shows that no handler put one in.
    auto slot = std::make_shared<PersistentTunnelSlot>();
    PersistentTunnelCommands commands(slot, std::nullopt, p.status, p.log);
    const ipc::Message m = message(c.data);
    // The three handlers return the same awaitable type, so the lambda can pick among them.
    const Error err = corvane::testing::RunCoroutine<Error>(io, [&] {
      // "establish" and "stop" pick their handlers, and any other type goes to the JWT update.
      if (c.type == "establish") return commands.HandleEstablish(m);
      if (c.type == "stop") return commands.HandleStop(m);
      return commands.HandleUpdateJWT(m);
    });
    EXPECT_EQ(static_cast<bool>(err), c.wantHandlerError) << err;
    // Only the stop reports a state, "stopped", even though no tunnel was running.
    EXPECT_EQ(p.pipe->Values(kPersistentTunnelStatus, "state"), c.wantStates);
    EXPECT_TRUE(p.logged(c.wantLevel, c.wantLine)) << p.joined();
    EXPECT_EQ(slot->Get(), nullptr);
  }
}

}  // namespace
}  // namespace corvane::tunnels
