/*
 * Exercises the IPC client against an in-process fake agent over a local pipe: the registration
 * handshake, retry after a rejected registration, dispatch of incoming messages, send-queue
 * limits, heartbeats, reconnection after a dropped pipe or a bad frame length, orderly close, and
 * cancellation. The fixture's config points retry and heartbeat waits at a manually advanced
 * clock, so those waits end only when a test advances it, and it logs to a recording logger whose
 * lines the tests check. Most tests run the client's Connect together with an agent-side coroutine
 * joined by &&, so both halves of the handshake finish before any assertion runs. The last test
 * runs client and agent on a two-thread pool.
 */
#include "ipc/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <regex>

#include "fake_agent.h"
#include "testing/async.h"
#include "testing/manual_time_source.h"

namespace corvane::ipc {
namespace {

using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator&&;
using corvane::testing::RunAsync;
using testing::AgentPipe;
using testing::FakeAgent;
using testing::KeysOf;
using testing::RecordingLogger;
using testing::YieldUntil;

using MessageChannel = asio::experimental::concurrent_channel<void(ErrorCode, Message)>;

class IpcClient : public ::testing::Test {
 protected:
  // Builds a config for the fake agent's pipe with "ping" as the default message type. The first
  // retry waits ReconnectDelay: the rejection test expects "retrying in 10ms".
  ClientConfig config(std::vector<std::string> types = {"ping"}) {
    return ClientConfig{.SocketPath = agent.Path(),
                        .Name = "corvane-tunnels",
                        .Version = "v4.0.0-501228c1",
                        .MessageTypes = std::move(types),
                        .Logger = logger,
                        .ReconnectDelay = 10ms,
                        .MaxReconnectDelay = 40ms,
                        .Time = clock};
  }

  // Connects client to the agent, which accepts and registers it; returns the agent's end.
  Awaitable<AgentPipe> connect(Client& client) {
    // Empty until Accept completes inside the lambda. The lambda captures it by reference, which
    // holds because the && below waits for both sides before this frame continues.
    std::optional<AgentPipe> socket;
    auto agentSide = [&]() -> Awaitable<void> {
      socket.emplace(co_await agent.Accept());
      co_await FakeAgent::Register(*socket);
    };
    // Both halves must run at once: Connect cannot finish until the agent answers the
    // registration, and Accept cannot finish until the client dials.
    const Error err = co_await (client.Connect() && agentSide());
    EXPECT_FALSE(err) << err.Text();
    co_return std::move(*socket);
  }

  // Registers a "ping" handler that hands every message it gets to the returned channel.
  std::shared_ptr<MessageChannel> recordPings(Client& client, Error result = {}) {
    // Capacity 16; try_send never blocks the handler, and it drops the message when the channel is
    // full.
    auto received = std::make_shared<MessageChannel>(io, 16);
    // The handler returns the caller's result, so a test can make every ping fail, as the dispatch
    // test does with "boom".
    client.RegisterHandler("ping", [received, result](const Message& m) -> Awaitable<Error> {
      received->try_send(ErrorCode{}, m);
      co_return result;
    });
    return received;
  }

  // Retry and heartbeat schedules run on this clock: the tests advance it.
  std::shared_ptr<corvane::testing::ManualTimeSource> clock = corvane::testing::ManualTimeSource::New();
  // Declared before agent because members are initialised in declaration order, and agent takes
  // this context's executor.
  asio::io_context io;
  FakeAgent agent{io.get_executor()};
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
};

TEST_F(IpcClient, RegistersWithNameVersionPidAndTypes) {
  RunAsync(io, [&]() -> Awaitable<void> {
    // The third argument is the parent cancel scope; nullptr here means no parent, unlike the
    // cancellation tests.
    auto client = Client::NewClient(io.get_executor(), config({"ping", "prepare_session"}), nullptr);
    std::optional<AgentPipe> socket;
    boost::json::object registration;
    auto agentSide = [&]() -> Awaitable<void> {
      socket.emplace(co_await agent.Accept());
      // Register answers with agent version "9.9.9" and returns the registration request the
      // client sent, which the checks below take apart.
      registration = co_await FakeAgent::Register(*socket, "9.9.9");
    };
    const Error err = co_await (client->Connect() && agentSide());
    EXPECT_FALSE(err) << err.Text();
    EXPECT_TRUE(client->IsConnected());
    EXPECT_EQ(client->AgentVersion(), "9.9.9");

    // The key list is compared in this order, so both the set of fields and their order are fixed.
    EXPECT_EQ(KeysOf(registration), (std::vector<std::string>{"id", "type", "source", "target", "timestamp", "data"}));
    EXPECT_EQ(registration["type"], "ipc_register");
    EXPECT_EQ(registration["source"], "corvane-tunnels");
    EXPECT_EQ(registration["target"], "corvane-agent");
    // The id must be a lowercase version-4 UUID: a 4 opens the third group and 8, 9, a or b opens
    // the fourth.
    EXPECT_TRUE(std::regex_match(std::string(registration["id"].as_string()),
                                 std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")));
    // RFC 3339 in UTC, with zero to nine fractional digits.
    EXPECT_TRUE(std::regex_match(std::string(registration["timestamp"].as_string()),
                                 std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z$)")));
    const auto& data = registration["data"].as_object();
    EXPECT_EQ(KeysOf(data), (std::vector<std::string>{"name", "version", "pid", "message_types"}));
    EXPECT_EQ(data.at("name"), "corvane-tunnels");
    EXPECT_EQ(data.at("version"), "v4.0.0-501228c1");
    // The client runs inside the test process, so its pid is this process's pid.
    EXPECT_EQ(data.at("pid"), ::getpid());
    EXPECT_EQ(data.at("message_types"), (boost::json::array{"ping", "prepare_session"}));
    EXPECT_TRUE(logger->Contains(LogLevel::Info, "Registered with corvane-agent (version: 9.9.9)"));
    EXPECT_TRUE(logger->Contains(LogLevel::Info, "IPC connection established"));
    co_await client->Close();
  });
}

TEST_F(IpcClient, RejectedRegistrationFailsTheAttemptAndIsRetried) {
  RunAsync(io, [&]() -> Awaitable<void> {
    auto client = Client::NewClient(io.get_executor(), config(), nullptr);
    std::optional<AgentPipe> second;
    auto agentSide = [&]() -> Awaitable<void> {
      // First connection: read the registration request, then reject it with reason "bad token".
      auto first = co_await agent.Accept();
      auto request = co_await FakeAgent::ReadFrame(first);
      EXPECT_FALSE(request.first);
      co_await FakeAgent::WriteFrame(first, FakeAgent::RegistrationReply(false, "bad token", ""));
      // Advancing before the client starts its wait would move the clock too early, and the 10ms
      // wait would then run from the new time and never end.
      co_await YieldUntil([&] { return clock->Waiting() > 0; });  // the retry's wait
      // Exactly ReconnectDelay, which releases the first retry.
      clock->Advance(10ms);
      second.emplace(co_await agent.Accept());
      co_await FakeAgent::Register(*second);
    };
    // Connect still succeeds, because a later attempt registered; the rejection only shows up in
    // the log.
    const Error err = co_await (client->Connect() && agentSide());
    EXPECT_FALSE(err) << err.Text();
    EXPECT_TRUE(client->IsConnected());
    // The warning nests the causes: attempt failed, registration failed, rejected with the agent's
    // reason.
    EXPECT_TRUE(logger->Contains(
        LogLevel::Warn,
        "IPC connection failed: registration failed: registration rejected: bad token, retrying in 10ms"));
    co_await client->Close();
  });
}

TEST_F(IpcClient, DispatchesToHandlersAndSkipsWhatItCannotHandle) {
  RunAsync(io, [&]() -> Awaitable<void> {
    auto client = Client::NewClient(io.get_executor(), config(), nullptr);
    // Every ping handler call returns "boom", to show that a handler error does not end the
    // connection.
    auto pings = recordPings(*client, Error::New("boom"));
    auto socket = co_await connect(*client);
    // An unknown type, text that is not JSON, and a 65-character type come before the ping. Frames
    // on the pipe are read in order, so once the ping reaches the handler, these three have been
    // processed and their log lines can be checked at once.
    co_await FakeAgent::WriteFrame(socket, FakeAgent::Envelope("unknown_type", "{}"));
    co_await FakeAgent::WriteFrame(socket, "not json");
    co_await FakeAgent::WriteFrame(socket, FakeAgent::Envelope(std::string(65, 't'), "null"));
    co_await FakeAgent::WriteFrame(socket, FakeAgent::Envelope("ping", R"({"n": 1})"));

    // The tuple holds the channel's error code and the message; index 1 is the message.
    auto got = co_await pings->async_receive(kUseAwaitableTuple);
    const Message& ping = std::get<1>(got);
    EXPECT_EQ(ping.Type, "ping");
    EXPECT_EQ(ping.Source, "corvane-agent");
    EXPECT_EQ(ping.Data, R"({"n": 1})");
    // The timestamp comes from the fake agent's envelope; the nanosecond format drops trailing
    // zeros, leaving ".123".
    EXPECT_EQ(FormatRFC3339Nano(ping.Timestamp), "2024-05-06T07:08:09.123Z");
    EXPECT_TRUE(client->IsConnected());
    EXPECT_TRUE(logger->Contains(LogLevel::Debug, "No handler for message type: unknown_type"));
    EXPECT_TRUE(logger->Contains(LogLevel::Error, "Failed to decode message: invalid JSON"));
    EXPECT_TRUE(logger->Contains(LogLevel::Error, "Failed to decode message: message type too long: 65"));

    // The handler's error is logged once the handler has returned; the next message
    // proves the connection survived it.
    co_await FakeAgent::WriteFrame(socket, FakeAgent::Envelope("ping", "2"));
    auto second = co_await pings->async_receive(kUseAwaitableTuple);
    EXPECT_EQ(std::get<1>(second).Data, "2");
    EXPECT_TRUE(logger->Contains(LogLevel::Error, "Handler error for ping: boom"));
    co_await client->Close();
  });
}

TEST_F(IpcClient, RefusesToQueueWhileNotConnected) {
  // No Connect and no io run: SendTyped answers at once.
  auto client = Client::NewClient(io.get_executor(), config(), nullptr);
  const Error err = client->SendTyped("tunnel_status", boost::json::object{{"state", "connected"}});
  EXPECT_TRUE(Is(err, ErrNotConnected()));
  EXPECT_EQ(err.Text(), "not connected");
  // Building the message comes first, and its errors come back unchanged.
  EXPECT_EQ(client->SendTyped(std::string(65, 't'), nullptr).Text(), "message type too long: 65 > 64");
}

TEST_F(IpcClient, SendsQueuedMessagesToTheAgent) {
  RunAsync(io, [&]() -> Awaitable<void> {
    auto client = Client::NewClient(io.get_executor(), config(), nullptr);
    auto socket = co_await connect(*client);
    EXPECT_FALSE(client->SendTyped("tunnel_status", boost::json::object{{"state", "connected"}}));
    auto frame = co_await FakeAgent::ReadFrame(socket);
    EXPECT_FALSE(frame.first);
    auto message = boost::json::parse(frame.second).as_object();
    EXPECT_EQ(message["type"], "tunnel_status");
    EXPECT_EQ(message["source"], "corvane-tunnels");
    EXPECT_EQ(message["target"], "corvane-agent");
    EXPECT_EQ(message["data"], (boost::json::object{{"state", "connected"}}));
    co_await client->Close();
  });
}

TEST_F(IpcClient, QueueFullAtTheThousandAndFirstMessageWhileTheSenderIsBlocked) {
  RunAsync(io, [&]() -> Awaitable<void> {
    auto client = Client::NewClient(io.get_executor(), config(), nullptr);
    auto socket = co_await connect(*client);
    // A frame far larger than the socket's buffers: once the agent has seen its header,
    // the sender has taken it from the queue and stays blocked writing it.
    const std::string bulk(900000, 'b');
    // The agent never reads the rest of this 900000-byte frame, so the write stalls and nothing
    // more leaves the queue.
    EXPECT_FALSE(client->SendTyped("bulk", boost::json::string(bulk)));
    unsigned char header[4];
    auto read = co_await asio::async_read(socket, asio::buffer(header), kUseAwaitableTuple);
    EXPECT_FALSE(std::get<0>(read));
    // With the sender stuck, exactly kSendQueueCapacity messages fit in the queue.
    for (std::size_t i = 0; i < kSendQueueCapacity; ++i) {
      const Error err = client->SendTyped("m", static_cast<int64_t>(i));
      EXPECT_FALSE(err) << "message " << i << ": " << err.Text();
      // Stops after the first failure instead of reporting the same fault for every remaining
      // message.
      if (err) break;
    }
    // One past capacity must fail with ErrSendBufferFull rather than block.
    const Error full = client->SendTyped("m", 1000);
    EXPECT_TRUE(Is(full, ErrSendBufferFull()));
    EXPECT_EQ(full.Text(), "send buffer full");
    co_await client->Close();
  });
}

TEST_F(IpcClient, SendsHeartbeats) {
  RunAsync(io, [&]() -> Awaitable<void> {
    auto cfg = config();
    // The heartbeat wait runs on the manual clock, so no beat is sent until the test advances it
    // by 30s.
    cfg.HeartbeatInterval = 30s;
    auto client = Client::NewClient(io.get_executor(), cfg, nullptr);
    auto socket = co_await connect(*client);
    // Wait until the client's timer is registered, or the advance would come before the wait and
    // never release it.
    co_await YieldUntil([&] { return clock->Waiting() > 0; });  // the wait for the first beat
    clock->Advance(30s);
    auto frame = co_await FakeAgent::ReadFrame(socket);
    EXPECT_FALSE(frame.first);
    auto message = boost::json::parse(frame.second).as_object();
    EXPECT_EQ(message["type"], "ipc_heartbeat");
    const auto& data = message["data"].as_object();
    EXPECT_EQ(KeysOf(data), (std::vector<std::string>{"name", "timestamp"}));
    EXPECT_EQ(data.at("name"), "corvane-tunnels");
    const std::string timestamp(data.at("timestamp").as_string());
    EXPECT_TRUE(ParseRFC3339(timestamp).ok()) << timestamp;
    // The heartbeat timestamp is in UTC.
    EXPECT_EQ(timestamp.back(), 'Z');
    co_await client->Close();
  });
}

TEST_F(IpcClient, ReconnectsAndRegistersAgainWhenTheAgentDropsThePipe) {
  RunAsync(io, [&]() -> Awaitable<void> {
    auto client = Client::NewClient(io.get_executor(), config({"ping", "ipc_status"}), nullptr);
    auto pings = recordPings(*client);
    auto first = co_await connect(*client);
    // Closing the agent's end makes the client see the pipe drop and dial again.
    first.close();

    // No clock advance is needed here: the agent just accepts the next dial.
    auto second = co_await agent.Accept();
    auto registration = co_await FakeAgent::Register(second, "2.0.0");
    EXPECT_EQ(registration["type"], "ipc_register");
    // Re-registration repeats the configured message types.
    EXPECT_EQ(registration["data"].as_object().at("message_types"), (boost::json::array{"ping", "ipc_status"}));

    co_await FakeAgent::WriteFrame(second, FakeAgent::Envelope("ping", "true"));
    auto got = co_await pings->async_receive(kUseAwaitableTuple);
    EXPECT_EQ(std::get<1>(got).Data, "true");
    EXPECT_TRUE(client->IsConnected());
    // AgentVersion follows the latest registration reply.
    EXPECT_EQ(client->AgentVersion(), "2.0.0");
    EXPECT_TRUE(logger->Contains(LogLevel::Info, "IPC connection closed"));
    EXPECT_TRUE(logger->Contains(LogLevel::Info, "Attempting to reconnect..."));
    co_await client->Close();
  });
}

TEST_F(IpcClient, AFrameOfBadLengthBreaksTheConnectionAndTheClientRegistersAgain) {
  // 1'048'577 is one byte past 1 MiB; zero is the other length the client refuses. Each case uses
  // a fresh client against the same agent and io_context.
  for (const uint32_t length : {1'048'577u, 0u}) {
    RunAsync(io, [&]() -> Awaitable<void> {
      auto client = Client::NewClient(io.get_executor(), config(), nullptr);
      auto first = co_await connect(*client);
      // Big-endian length prefix: 1'048'577 is 0x00100001, giving bytes 00 10 00 01.
      const uint8_t header[4] = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                                 static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
      // Only the header is sent: the client rejects the frame on its length, without waiting for a
      // body.
      co_await asio::async_write(first, asio::buffer(header), asio::use_awaitable);

      auto second = co_await agent.Accept();
      auto registration = co_await FakeAgent::Register(second);
      EXPECT_EQ(registration["type"], "ipc_register");
      EXPECT_TRUE(logger->Contains(LogLevel::Error, fmt::format("invalid message length: {}", length))) << length;
      EXPECT_TRUE(logger->Contains(LogLevel::Info, "Attempting to reconnect..."));
      co_await client->Close();
    });
  }
}

TEST_F(IpcClient, CloseWritesWhatIsQueuedWholeThenSaysGoodbyeAndRefusesLaterMessages) {
  RunAsync(io, [&]() -> Awaitable<void> {
    auto client = Client::NewClient(io.get_executor(), config(), nullptr);
    auto socket = co_await connect(*client);
    // Replies already promised to the agent (a stop reply, say) must arrive whole, even
    // when Close comes right behind them; large ones take several writes.
    const std::string big(200'000, 'r');
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(client->SendTyped("ipc_stop_response", boost::json::object{{"n", i}, {"pad", big}}));
    }
    // The coroutine takes the shared_ptr by value, so the spawned task keeps the client alive
    // until Close returns.
    auto closing = [](std::shared_ptr<Client> c) -> Awaitable<Error> { co_return co_await c->Close(); };
    // Close runs as its own task, so this coroutine can keep reading frames; otherwise the queued
    // writes could stall on a full pipe.
    auto closed = asio::co_spawn(io, closing(client), asio::use_future);
    std::vector<std::string> types;
    // Read until the client closes its end. The only error accepted is eof.
    for (;;) {
      auto frame = co_await FakeAgent::ReadFrame(socket);
      if (frame.first) {
        EXPECT_EQ(frame.first, asio::error::eof) << frame.first.message();
        break;
      }
      auto message = boost::json::parse(frame.second).as_object();
      types.emplace_back(message["type"].as_string());
      if (types.back() == "ipc_stop_response") {
        // Each reply's "n" equals its position, which proves the queued frames left in the order
        // they were queued.
        EXPECT_EQ(message["data"].as_object()["n"], types.size() - 1);
      }
    }
    // Queued frames go first, then the goodbye, then end of stream.
    EXPECT_EQ(types, (std::vector<std::string>{"ipc_stop_response", "ipc_stop_response", "ipc_stop_response",
                                               "ipc_disconnect"}));
    // Polled with a zero wait between yields, so the io_context keeps running Close instead of
    // being blocked by a wait.
    co_await YieldUntil([&] { return closed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    EXPECT_FALSE(closed.get());
    EXPECT_FALSE(client->IsConnected());
    EXPECT_TRUE(Is(client->SendTyped("late", nullptr), ErrNotConnected()));
    EXPECT_TRUE(logger->Contains(LogLevel::Info, "IPC client closed"));
    // Neither a drain timeout nor a reconnect attempt happened during Close.
    EXPECT_FALSE(logger->Contains(LogLevel::Warn, "did not finish"));
    EXPECT_FALSE(logger->Contains(LogLevel::Info, "Attempting to reconnect..."));
  });
}

TEST_F(IpcClient, ConnectCancelledWhileWaitingToRetry) {
  RunAsync(
      io,
      [&]() -> Awaitable<void> {
        auto parent = CancelScope::New();
        auto cfg = config();
        // The dial always fails, so the client enters its retry wait.
        cfg.SocketPath = agent.MissingPath();
        // An hour's delay keeps the client waiting until the cancel arrives.
        cfg.ReconnectDelay = 1h;
        auto client = Client::NewClient(io.get_executor(), cfg, parent);
        auto canceller = [&]() -> Awaitable<void> {
          // Waiting for the warning makes the cancel land during the retry wait, not during the
          // dial; "1h0m0s" is how the delay is formatted.
          co_await YieldUntil([&] { return logger->Contains(LogLevel::Warn, "retrying in 1h0m0s"); });
          parent->Cancel();
        };
        const Error err = co_await (client->Connect() && canceller());
        // Cancelling the parent scope ends Connect with ErrContextCanceled.
        EXPECT_TRUE(Is(err, ErrContextCanceled()));
        EXPECT_EQ(err.Text(), "context canceled");
        EXPECT_TRUE(logger->Contains(LogLevel::Warn,
                                     "IPC connection failed: failed to connect: open pipe " + agent.MissingPath()));
        co_await client->Close();
      },
      10s);
}

TEST_F(IpcClient, ConnectCancelledWhileWaitingForTheRegistrationReply) {
  RunAsync(
      io,
      [&]() -> Awaitable<void> {
        auto parent = CancelScope::New();
        auto client = Client::NewClient(io.get_executor(), config(), parent);
        // Kept outside the lambda so the pipe stays open; otherwise the client would see the pipe
        // close instead of the cancel.
        std::optional<AgentPipe> socket;
        auto silentAgent = [&]() -> Awaitable<void> {
          socket.emplace(co_await agent.Accept());
          auto request = co_await FakeAgent::ReadFrame(*socket);
          EXPECT_FALSE(request.first);
          // The cancel comes after the client has sent its registration, while it waits for the
          // reply.
          parent->Cancel();  // and never answer
        };
        const Error err = co_await (client->Connect() && silentAgent());
        EXPECT_TRUE(Is(err, ErrContextCanceled())) << err.Text();
        EXPECT_FALSE(client->IsConnected());
        co_await client->Close();
      },
      10s);
}

TEST(IpcClientThreads, EchoesAcrossAThreadPool) {
  // Two threads, so client work and agent work can really run at the same time.
  asio::thread_pool pool(2);
  // The fake agent runs on a strand, so its operations never overlap. The client gets the plain
  // pool executor.
  auto agentStrand = asio::make_strand(pool.get_executor());
  FakeAgent agent(agentStrand);
  constexpr int kMessages = 50;
  auto done = asio::co_spawn(
      agentStrand,
      [&]() -> Awaitable<void> {
        auto client = Client::NewClient(
            pool.get_executor(),
            ClientConfig{.SocketPath = agent.Path(), .Name = "corvane-tunnels", .MessageTypes = {"echo"}}, nullptr);
        // A weak capture: a strong one would have the client own a handler that owns the client.
        std::weak_ptr<Client> weak = client;
        client->RegisterHandler("echo", [weak](const Message& m) -> Awaitable<Error> {
          auto self = weak.lock();
          // Parsing the data turns "7" into the integer 7, so each reply's data equals its
          // request's index.
          co_return self ? self->SendTyped("echo_reply", boost::json::parse(m.Data)) : Error::New("gone");
        });
        std::optional<AgentPipe> socket;
        auto agentSide = [&]() -> Awaitable<void> {
          socket.emplace(co_await agent.Accept());
          co_await FakeAgent::Register(*socket);
        };
        const Error err = co_await (client->Connect() && agentSide());
        EXPECT_FALSE(err) << err.Text();
        // All 50 requests are written before any reply is read; the replies must still come back
        // in request order.
        for (int i = 0; i < kMessages; ++i)
          co_await FakeAgent::WriteFrame(*socket, FakeAgent::Envelope("echo", std::to_string(i)));
        for (int i = 0; i < kMessages; ++i) {
          auto frame = co_await FakeAgent::ReadFrame(*socket);
          EXPECT_FALSE(frame.first);
          if (frame.first) break;
          auto message = boost::json::parse(frame.second).as_object();
          EXPECT_EQ(message["type"], "echo_reply");
          EXPECT_EQ(message["data"], i);
        }
        co_await client->Close();
      },
      asio::use_future);
  // A bounded wait, so a hang fails the test instead of blocking it; get then rethrows anything
  // the coroutine threw.
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  done.get();
  pool.join();
}

}  // namespace
}  // namespace corvane::ipc
