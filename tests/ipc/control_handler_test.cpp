/*
 * Tests the control handler, which answers the agent's health-check, status, pause, resume and
 * stop requests through a real IPC client connected to the fake agent. The fixture creates the
 * handler with a fake clock whose time tests set directly. connect() builds a client, hands it to
 * the handler, registers the handler's message types on it, and completes registration. exchange
 * writes one request frame and takes the next frame read as its reply, which holds because
 * messages are handled in order and nothing else is sent. The tests cover reply envelopes and
 * field order, how the pause and stop flags combine into state and health, when the stop callback
 * runs, callback errors kept as the last error, and requests that get no reply.
 */
#include "ipc/control_handler.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>

#include "fake_agent.h"
#include "ipc/client.h"
#include "testing/async.h"

namespace corvane::ipc {
namespace {

using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator&&;
using corvane::testing::RunAsync;
using testing::AgentPipe;
using testing::FakeAgent;
using testing::KeysOf;
using testing::RecordingLogger;

class FakeClock final : public Clock {
 public:
  // Returns whatever now holds; tests assign now to move time.
  Time Now() const override { return now; }
  // The +2h offset is kept: status reports start_time as "+02:00".
  Time now = Time::FromUnix(1714979289, 0, 2 * 3600);  // 2024-05-06T09:08:09+02:00
};

// Data is spliced in as raw JSON text, so callers pass JSON such as "null" or "[1]"; the doubled
// braces are fmt escapes for literal braces.
std::string envelope(std::string_view id, std::string_view type, std::string_view data) {
  return fmt::format(R"({{"id":"{}","type":"{}","source":"corvane-agent","target":"corvane-tunnels",)"
                     R"("timestamp":"2024-05-06T07:08:09Z","data":{}}})",
                     id, type, data);
}

// Has neither data nor target; used to show that a request with no data key fails to decode.
std::string envelopeWithoutData(std::string_view id, std::string_view type) {
  return fmt::format(R"({{"id":"{}","type":"{}","source":"corvane-agent","timestamp":"2024-05-06T07:08:09Z"}})", id,
                     type);
}

// Decodes a request into a Message so handler methods can be called directly, without a
// connection.
Message request(std::string_view type, std::string_view data) {
  auto m = DecodeMessage(envelope("req-1", type, data));
  EXPECT_TRUE(m.ok());
  return *m;
}

class IpcControlHandler : public ::testing::Test {
 protected:
  // The features set here are the ones status reports.
  void SetUp() override {
    handler = ControlHandler::NewControlHandler("corvane-tunnels", "v4.0.0-501228c1", clock);
    handler->SetFeatures({"session_tunnels", "permanent_tunnels"});
  }

  // Connects a real client with the handler's requests registered; the agent's end is
  // kept in socket.
  Awaitable<void> connect() {
    client = Client::NewClient(io.get_executor(),
                               ClientConfig{.SocketPath = agent.Path(),
                                            .Name = "corvane-tunnels",
                                            .Version = "v4.0.0-501228c1",
                                            .Logger = logger,
                                            .ReconnectDelay = 10ms,
                                            .MaxReconnectDelay = 40ms},
                               nullptr);
    // The handler needs the client to send replies; both calls come before Connect.
    handler->SetClient(client);
    handler->RegisterHandlers(*client);
    auto agentSide = [&]() -> Awaitable<void> {
      socket.emplace(co_await agent.Accept());
      co_await FakeAgent::Register(*socket);
    };
    const Error err = co_await (client->Connect() && agentSide());
    EXPECT_FALSE(err) << err.Text();
  }

  // Sends one request from the agent and returns the next message the subprocess writes.
  Awaitable<boost::json::object> exchange(std::string_view id, std::string_view type, std::string_view data) {
    // Kept in a named string, which stays alive across the write.
    const std::string frameText = envelope(id, type, data);
    co_await FakeAgent::WriteFrame(*socket, frameText);
    auto frame = co_await FakeAgent::ReadFrame(*socket);
    EXPECT_FALSE(frame.first) << frame.first.message();
    co_return boost::json::parse(frame.second).as_object();
  }

  Awaitable<void> close() { co_await client->Close(); }

  asio::io_context io;
  FakeAgent agent{io.get_executor()};
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<ControlHandler> handler;
  std::shared_ptr<Client> client;
  std::optional<AgentPipe> socket;
};

TEST_F(IpcControlHandler, HealthCheckRightAfterStart) {
  handler->SetHealthCheckCallback([] { return boost::json::object{{"active_session_tunnels", 2}}; });
  RunAsync(io, [&]() -> Awaitable<void> {
    co_await connect();
    // Uptime is measured from the time the handler read at creation: 90 s plus 500 ns later gives
    // 90 × 10^9 + 500 = 90000000500 ns.
    clock->now = Time::FromUnix(clock->now.UnixSeconds() + 90, 500);
    auto reply = co_await exchange("health-7", "ipc_health_check", "null");
    EXPECT_EQ(reply["id"], "health-7");
    EXPECT_EQ(reply["type"], "ipc_health_response");
    EXPECT_EQ(reply["source"], "corvane-tunnels");
    EXPECT_EQ(reply["target"], "corvane-agent");
    auto& data = reply["data"].as_object();
    EXPECT_EQ(data["healthy"], true);
    EXPECT_EQ(data["status"], "running");
    EXPECT_EQ(data["uptime"].as_int64(), 90000000500);
    // Nothing has been recorded as activity, so the zero time is reported.
    EXPECT_EQ(data["last_activity"], "0001-01-01T00:00:00Z");
    EXPECT_EQ(data["active_tasks"], 0);
    EXPECT_EQ(data["version"], "v4.0.0-501228c1");
    // The health callback's object is passed through unchanged as "extra".
    EXPECT_EQ(data["extra"], (boost::json::object{{"active_session_tunnels", 2}}));
    // The heap always holds something in a running process.
    EXPECT_TRUE(data.contains("memory_usage_mb"));
    if (data.contains("memory_usage_mb")) {
      EXPECT_GT(data["memory_usage_mb"].as_double(), 0.0);
    }
    EXPECT_EQ(KeysOf(data), (std::vector<std::string>{"healthy", "status", "uptime", "last_activity", "active_tasks",
                                                      "memory_usage_mb", "version", "extra"}));
    co_await close();
  });
}

TEST_F(IpcControlHandler, HealthCheckWithoutFiguresLeavesExtraOut) {
  RunAsync(io, [&]() -> Awaitable<void> {
    co_await connect();
    auto reply = co_await exchange("h", "ipc_health_check", "null");
    // Without a health callback, the "extra" key is left out entirely.
    EXPECT_FALSE(reply["data"].as_object().contains("extra"));
    co_await close();
  });
}

TEST_F(IpcControlHandler, StatusWithAndWithoutDetails) {
  RunAsync(io, [&]() -> Awaitable<void> {
    co_await connect();
    auto plain = co_await exchange("s-1", "ipc_status", R"({"include_details":false})");
    EXPECT_EQ(plain["id"], "s-1");
    EXPECT_EQ(plain["type"], "ipc_status_response");
    auto& data = plain["data"].as_object();
    EXPECT_EQ(KeysOf(data), (std::vector<std::string>{"name", "version", "state", "healthy", "uptime", "start_time",
                                                      "active_tasks", "completed_tasks", "failed_tasks",
                                                      "last_error_time", "memory_usage_mb", "features"}));
    EXPECT_EQ(data["name"], "corvane-tunnels");
    EXPECT_EQ(data["state"], "running");
    EXPECT_EQ(data["healthy"], true);
    // start_time keeps the clock's +02:00 offset instead of converting to UTC.
    EXPECT_EQ(data["start_time"], "2024-05-06T09:08:09+02:00");
    // No error has been recorded, so the zero time is reported.
    EXPECT_EQ(data["last_error_time"], "0001-01-01T00:00:00Z");
    EXPECT_EQ(data["features"], (boost::json::array{"session_tunnels", "permanent_tunnels"}));

    auto detailed = co_await exchange("s-2", "ipc_status", R"({"include_details":true})");
    // Only include_details true adds "extra"; the first reply's key list shows it missing.
    auto& extra = detailed["data"].as_object()["extra"].as_object();
    EXPECT_EQ(KeysOf(extra), (std::vector<std::string>{"thread_count", "runtime_version"}));
    EXPECT_GE(extra["thread_count"].as_int64(), 1);
    EXPECT_NE(extra["runtime_version"].as_string().find("C++"), std::string::npos);
    co_await close();
  });
}

// Requests are sent in order. Status health and health-check health are separate because a pause
// marks status unhealthy while health stays healthy.
struct FlagCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> requests;  // type, data
  std::string state;
  bool statusHealthy;
  bool healthHealthy;
};

TEST_F(IpcControlHandler, PauseResumeAndStopFlags) {
  // stop then resume shows the stop flag outliving a resume: state reads running, yet both health
  // values stay false. stop then pause reports paused, but both are still unhealthy.
  const std::vector<FlagCase> cases = {
      {"pause", {{"ipc_pause", R"({"reason":"maintenance"})"}}, "paused", false, true},
      {"pause then resume", {{"ipc_pause", "{}"}, {"ipc_resume", "{}"}}, "running", true, true},
      {"stop", {{"ipc_stop", R"({"graceful":true})"}}, "stopping", false, false},
      {"stop then resume keeps stopping set", {{"ipc_stop", "{}"}, {"ipc_resume", "{}"}}, "running", false, false},
      {"stop then pause", {{"ipc_stop", "{}"}, {"ipc_pause", "{}"}}, "paused", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own io_context, agent, handler and client, so no flag carries over; only
    // the fixture's clock is shared.
    asio::io_context caseIO;
    FakeAgent caseAgent{caseIO.get_executor()};
    auto h = ControlHandler::NewControlHandler("corvane-tunnels", "v", clock);
    auto c2 = Client::NewClient(caseIO.get_executor(),
                                ClientConfig{.SocketPath = caseAgent.Path(), .Name = "corvane-tunnels"}, nullptr);
    h->SetClient(c2);
    h->RegisterHandlers(*c2);
    RunAsync(caseIO, [&]() -> Awaitable<void> {
      std::optional<AgentPipe> s;
      auto agentSide = [&]() -> Awaitable<void> {
        s.emplace(co_await caseAgent.Accept());
        co_await FakeAgent::Register(*s);
      };
      co_await (c2->Connect() && agentSide());
      auto ask = [&](std::string_view type, std::string_view data) -> Awaitable<boost::json::object> {
        const std::string frameText = envelope("x", type, data);
        co_await FakeAgent::WriteFrame(*s, frameText);
        auto frame = co_await FakeAgent::ReadFrame(*s);
        co_return boost::json::parse(frame.second).as_object()["data"].as_object();
      };
      // Each reply is checked against the fixed shape for its request type.
      for (const auto& [type, data] : c.requests) {
        auto reply = co_await ask(type, data);
        if (type == "ipc_pause") {
          EXPECT_EQ(reply, (boost::json::object{{"paused", true}, {"active_tasks", 0}}));
        } else if (type == "ipc_resume") {
          EXPECT_EQ(reply, (boost::json::object{{"resumed", true}}));
        } else {
          EXPECT_EQ(reply, (boost::json::object{{"acknowledged", true}, {"active_tasks", 0}}));
        }
      }
      auto status = co_await ask("ipc_status", "{}");
      EXPECT_EQ(status["state"], boost::json::value(c.state));
      EXPECT_EQ(status["healthy"], c.statusHealthy);
      // "{}" carries no include_details, so status has no "extra".
      EXPECT_FALSE(status.contains("extra"));
      auto health = co_await ask("ipc_health_check", "null");
      EXPECT_EQ(health["status"], boost::json::value(c.state));
      EXPECT_EQ(health["healthy"], c.healthHealthy);
      co_await c2->Close();
    });
  }
}

TEST_F(IpcControlHandler, StopRunsTheCallbackAfterReplyingAndFiresDone) {
  struct Case {
    std::string data;
    bool graceful;
    std::chrono::nanoseconds timeout;
  };
  // Absent, null or zero timeouts become 30s, and a missing graceful becomes false; 5000000000 ns
  // arrives as 5s.
  const std::vector<Case> cases = {
      {R"({"graceful":true})", true, 30s},
      {R"({"graceful":false,"timeout":0})", false, 30s},
      {R"({"graceful":true,"timeout":5000000000,"reason":"update"})", true, 5s},
      {"null", false, 30s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto h = ControlHandler::NewControlHandler("corvane-tunnels", "v", clock);
    asio::io_context caseIO;
    FakeAgent caseAgent{caseIO.get_executor()};
    auto c2 = Client::NewClient(caseIO.get_executor(),
                                ClientConfig{.SocketPath = caseAgent.Path(), .Name = "corvane-tunnels"}, nullptr);
    h->SetClient(c2);
    h->RegisterHandlers(*c2);
    std::optional<std::pair<bool, std::chrono::nanoseconds>> called;
    // The stop action closes the client, as the feature's stop does; the reply must
    // still reach the agent.
    Client* raw = c2.get();
    h->SetStopCallback([&called, raw](bool graceful, std::chrono::nanoseconds timeout) -> Awaitable<Error> {
      called.emplace(graceful, timeout);
      co_await raw->Close();
      co_return Error();
    });
    RunAsync(caseIO, [&]() -> Awaitable<void> {
      std::optional<AgentPipe> s;
      auto agentSide = [&]() -> Awaitable<void> {
        s.emplace(co_await caseAgent.Accept());
        co_await FakeAgent::Register(*s);
      };
      co_await (c2->Connect() && agentSide());
      const std::string stopFrame = envelope("stop-1", "ipc_stop", c.data);
      co_await FakeAgent::WriteFrame(*s, stopFrame);
      // The reply arrives even though the callback closes the client, which shows that the reply
      // is sent before the stop action runs.
      auto frame = co_await FakeAgent::ReadFrame(*s);
      EXPECT_FALSE(frame.first) << frame.first.message();
      auto reply = boost::json::parse(frame.second).as_object();
      EXPECT_EQ(reply["id"], "stop-1");
      EXPECT_EQ(reply["type"], "ipc_stop_response");
      // The stop action runs after the reply; this waits for it before the callback's effects are
      // checked.
      co_await h->WaitForStopAction();
    });
    ASSERT_TRUE(called.has_value());
    EXPECT_EQ(called->first, c.graceful);
    EXPECT_EQ(called->second, c.timeout);
    // Done is cancelled once the stop has been handled.
    EXPECT_TRUE(h->Done()->IsCancelled());
    EXPECT_EQ(h->State(), "stopping");
  }
}

TEST_F(IpcControlHandler, CallbackErrorsBecomeTheLastError) {
  handler->SetPauseCallback([] { return Error::New("pause refused"); });
  handler->SetStopCallback(
      [](bool, std::chrono::nanoseconds) -> Awaitable<Error> { co_return Error::New("stop failed"); });
  RunAsync(io, [&]() -> Awaitable<void> {
    co_await connect();
    // 1714979300 is 11 s after the initial 1714979289 (07:08:09Z), with 250000000 ns and no
    // offset, so last_error_time reads "07:08:20.25Z" with trailing zeros dropped.
    clock->now = Time::FromUnix(1714979300, 250000000, 0);
    auto paused = co_await exchange("p", "ipc_pause", "{}");
    EXPECT_EQ(paused["data"].as_object()["paused"], true);  // the reply is still sent
    auto status = co_await exchange("s", "ipc_status", "{}");
    EXPECT_EQ(status["data"].as_object()["last_error"], "pause refused");
    EXPECT_EQ(status["data"].as_object()["last_error_time"], "2024-05-06T07:08:20.25Z");

    (void)co_await exchange("t", "ipc_stop", "{}");
    co_await handler->WaitForStopAction();
    auto after = co_await exchange("s2", "ipc_status", "{}");
    EXPECT_EQ(after["data"].as_object()["last_error"], "stop failed");
    co_await close();
  });
}

// A request that the handler cannot decode: no reply, no callback, the state unchanged.
// A request without "data" is one of them (null or {} would take the defaults).
TEST_F(IpcControlHandler, UndecodablePayloadsAndUnknownTypesGetNoReply) {
  bool stopCalled = false;
  handler->SetStopCallback([&](bool, std::chrono::nanoseconds) -> Awaitable<Error> {
    stopCalled = true;
    co_return Error();
  });
  handler->SetPauseCallback([] { return Error::New("pause must not run"); });
  struct Case {
    std::string type;
    std::optional<std::string> data;  // none: no "data" key at all
    std::string wantLog;
  };
  // Wrong field types fail with "json: cannot unmarshal"; a missing data key fails as incomplete
  // JSON.
  const std::vector<Case> cases = {
      {"ipc_stop", R"({"graceful":"yes"})", "Handler error for ipc_stop: json: cannot unmarshal"},
      {"ipc_pause", R"({"reason":5})", "Handler error for ipc_pause: json: cannot unmarshal"},
      {"ipc_resume", "[1]", "Handler error for ipc_resume: json: cannot unmarshal"},
      {"ipc_status", R"({"include_details":1})", "Handler error for ipc_status: json: cannot unmarshal"},
      {"ipc_stop", std::nullopt, "Handler error for ipc_stop: invalid JSON: incomplete JSON"},
      {"ipc_pause", std::nullopt, "Handler error for ipc_pause: invalid JSON: incomplete JSON"},
      {"ipc_resume", std::nullopt, "Handler error for ipc_resume: invalid JSON: incomplete JSON"},
      {"ipc_status", std::nullopt, "Handler error for ipc_status: invalid JSON: incomplete JSON"},
  };
  RunAsync(io, [&]() -> Awaitable<void> {
    co_await connect();
    for (const auto& c : cases) {
      // Cases with no data value use the envelope that has no data key.
      const std::string frameText = c.data ? envelope("bad", c.type, *c.data) : envelopeWithoutData("bad", c.type);
      co_await FakeAgent::WriteFrame(*socket, frameText);
    }
    const std::string unknown = envelope("bad", "ipc_bogus", "{}");
    co_await FakeAgent::WriteFrame(*socket, unknown);
    // Messages are handled in order: the next frame is the answer to this health check.
    auto reply = co_await exchange("after", "ipc_health_check", "null");
    EXPECT_EQ(reply["id"], "after");
    EXPECT_EQ(reply["data"].as_object()["status"], "running");
    EXPECT_EQ(reply["data"].as_object()["healthy"], true);
    // Returns without any stop pending, since no stop decoded.
    co_await handler->WaitForStopAction();
    EXPECT_FALSE(stopCalled);
    EXPECT_FALSE(handler->Done()->IsCancelled());
    EXPECT_EQ(handler->State(), "running");
    for (const auto& c : cases) EXPECT_TRUE(logger->Contains(LogLevel::Error, c.wantLog)) << c.wantLog;
    EXPECT_TRUE(logger->Contains(LogLevel::Debug, "No handler for message type: ipc_bogus"));
    auto status = co_await exchange("s", "ipc_status", "null");
    EXPECT_EQ(status["data"].as_object()["healthy"], true);
    // Decode failures are logged but not kept as the last error.
    EXPECT_FALSE(status["data"].as_object().contains("last_error"));
    co_await close();
  });
}

TEST_F(IpcControlHandler, ReplyFailures) {
  RunAsync(io, [&]() -> Awaitable<void> {
    // No client at all.
    auto noClient = ControlHandler::NewControlHandler("corvane-tunnels", "v", clock);
    const Message health = request("ipc_health_check", "null");
    // With no client set, the handler returns an error instead of a reply.
    const Error none = co_await noClient->HandleHealthCheck(health);
    EXPECT_EQ(none.Text(), "IPC client not set");

    // A client that is not connected: the stop is not carried out.
    auto idle =
        Client::NewClient(io.get_executor(), ClientConfig{.SocketPath = agent.MissingPath(), .Name = "n"}, nullptr);
    handler->SetClient(idle);
    bool stopCalled = false;
    handler->SetStopCallback([&](bool, std::chrono::nanoseconds) -> Awaitable<Error> {
      stopCalled = true;
      co_return Error();
    });
    const Message stop = request("ipc_stop", "{}");
    const Error err = co_await handler->HandleStop(stop);
    // The reply cannot be sent, so HandleStop returns ErrNotConnected and the stop callback is
    // skipped.
    EXPECT_TRUE(Is(err, ErrNotConnected()));
    co_await handler->WaitForStopAction();
    EXPECT_FALSE(stopCalled);
    EXPECT_FALSE(handler->Done()->IsCancelled());
    // The stopping state is still set, even though the reply failed and no stop action ran.
    EXPECT_EQ(handler->State(), "stopping");
    co_await idle->Close();
  });
}

}  // namespace
}  // namespace corvane::ipc
