// The permanent tunnel manager with a source and a destination agent joined through one
// in-process multiplexer pair: relaying through the shared listener, refusals on each
// side, a dropped and replaced persistent tunnel, repeated set-up, close and stop.

#include "permanent/manager.h"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <fstream>
#include <future>
#include <thread>

#include "core/socket_stream.h"
#include "joined_tunnels.h"
#include "log_and_wait.h"
#include "permanent/dial_through_tunnel.h"
#include "permanent/permanent_tunnel.h"
#include "socks_client.h"
#include "testing/captured_log.h"
#include "testing/echo_service.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace corvane::permanent {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::JoinedTunnels;
using testing::Occurrences;
using testing::ReplyBytes;
using testing::SocksClient;

constexpr const char* kSourceAgent = "a1a1a1a1-0000-4000-8000-000000000001";
constexpr const char* kDestinationAgent = "b2b2b2b2-0000-4000-8000-000000000002";
constexpr const char* kTunnel = "c3c3c3c3-0000-4000-8000-000000000003";

uint16_t portOf(const std::string& address) {
  return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

std::string patterned(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7919 + (i >> 9)) & 0xFF);
  return data;
}

// A relay drives the client's connection from the tunnel's executor, so the listener
// hands the socket over to it. Windows can do so since 8.1, by replacing the socket's
// I/O completion port, which Wine 8 does not implement (STATUS_NOT_IMPLEMENTED).
bool socketsMoveBetweenExecutors() {
  asio::io_context from;
  asio::io_context to;
  asio::ip::tcp::socket socket(from);
  ErrorCode ec;
  socket.open(asio::ip::tcp::v4(), ec);
  const auto handle = socket.release(ec);
  if (ec) return false;
  asio::ip::tcp::socket moved(to);
  moved.assign(asio::ip::tcp::v4(), handle, ec);
  return !ec;
}

constexpr const char* kSocketsStay =
    "this system cannot move a socket to another I/O completion port "
    "(Wine 8 lacks NtSetInformationFile's FileReplaceCompletionInformation)";

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    joined = JoinedTunnels::New(io.get_executor());
    source = PermanentTunnelManager::NewPermanentTunnelManager(io.get_executor(), kSourceAgent, joined.source);
    destination =
        PermanentTunnelManager::NewPermanentTunnelManager(io.get_executor(), kDestinationAgent, joined.destination);
  }
  ~ManagerTest() override {
    run(source->Stop());
    run(destination->Stop());
    joined.Drop();
    run(joined.Ended());
    work.reset();
    io.stop();
    thread.join();
  }

  template <class T>
  T run(Awaitable<T> task) {
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
    return future.get();
  }
  void run(Awaitable<void> task) {
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
    future.get();
  }

  PermanentTunnelConfig config(std::vector<AllowedTarget> targets, int localPort = 0) const {
    PermanentTunnelConfig out;
    out.UUID = kTunnel;
    out.Name = "db-link";
    out.SourceAgentUUID = kSourceAgent;
    out.DestinationAgentUUID = kDestinationAgent;
    out.LocalPort = localPort;
    out.AllowedTargets = std::move(targets);
    out.Status = "active";
    return out;
  }
  std::vector<AllowedTarget> echoOnly() const { return {{"127.0.0.1", std::to_string(echo.Port())}}; }

  // The same tunnel established on both agents; the source's listening port.
  uint16_t establishBoth(std::vector<AllowedTarget> sourceTargets, std::vector<AllowedTarget> destinationTargets) {
    EXPECT_FALSE(run(destination->EstablishPermanentTunnel(config(std::move(destinationTargets)))));
    EXPECT_FALSE(run(source->EstablishPermanentTunnel(config(std::move(sourceTargets)))));
    return portOf(source->ListenAddressOf(kTunnel));
  }

  // One SOCKS5 CONNECT through the source's listener; the reply bytes.
  std::string connectThrough(uint16_t listenPort, const std::string& host, uint16_t port) {
    SocksClient client(listenPort);
    client.Connect(host, port);
    return client.Read(10);
  }

  std::string echoRoundTrip(uint16_t listenPort, const std::string& data) {
    SocksClient client(listenPort);
    client.Connect("127.0.0.1", echo.Port());
    if (client.Read(10) != ReplyBytes(0)) return "refused";
    std::thread writer([&] { client.Send(data); });
    std::string back = client.Read(data.size());
    writer.join();
    return back;
  }

  corvane::testing::CapturedLog log{true};
  corvane::testing::EchoService echo;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  JoinedTunnels joined;
  std::shared_ptr<PermanentTunnelManager> source;
  std::shared_ptr<PermanentTunnelManager> destination;
};

TEST_F(ManagerTest, RolesFollowTheAgentUUIDs) {
  PermanentTunnelConfig stranger = config({{"*", "*"}});
  stranger.SourceAgentUUID = "someone-else";
  stranger.DestinationAgentUUID = "another";
  EXPECT_EQ(run(source->EstablishPermanentTunnel(stranger)).Text(),
            std::string("agent ") + kSourceAgent + " is not part of tunnel " + kTunnel);
  EXPECT_FALSE(source->HasTunnel(kTunnel));

  // Both ends on one agent: it is the source.
  PermanentTunnelConfig loop = config({{"*", "*"}});
  loop.DestinationAgentUUID = kSourceAgent;
  ASSERT_FALSE(run(source->EstablishPermanentTunnel(loop)));
  EXPECT_EQ(source->GetTunnel(kTunnel)->AgentRole(), "source");
  ASSERT_FALSE(run(destination->EstablishPermanentTunnel(config({{"*", "*"}}))));
  EXPECT_EQ(destination->GetTunnel(kTunnel)->AgentRole(), "destination");
  EXPECT_EQ(joined.destination->RegisteredSessions(), 1u);
  EXPECT_EQ(destination->ListenAddressOf(kTunnel), "");
  EXPECT_NE(log.Text().find(std::string("[PermanentTunnel] Tunnel ") + kTunnel +
                            " established as destination agent via persistent tunnel"),
            std::string::npos);
}

TEST_F(ManagerTest, EstablishingNeedsALivePersistentTunnel) {
  auto detached = PermanentTunnelManager::NewPermanentTunnelManager(io.get_executor(), kSourceAgent, nullptr);
  const std::string expected =
      std::string("persistent tunnel not connected, cannot establish permanent tunnel ") + kTunnel;
  EXPECT_EQ(run(detached->EstablishPermanentTunnel(config({{"*", "*"}}))).Text(), expected);
  joined.Drop();
  EXPECT_EQ(run(source->EstablishPermanentTunnel(config({{"*", "*"}}))).Text(), expected);
  // Nothing was left behind: no tunnel, no listener.
  EXPECT_FALSE(source->HasTunnel(kTunnel));
  EXPECT_EQ(log.Text().find("Created shared SOCKS5 server"), std::string::npos);
  run(detached->Stop());
}

TEST_F(ManagerTest, RelaysByteExactFromClientToTargetAndCounts) {
  if (!socketsMoveBetweenExecutors()) GTEST_SKIP() << kSocketsStay;
  const uint16_t listenPort = establishBoth({{"*", "*"}}, echoOnly());
  const std::string data = patterned(4 * 1024 * 1024 + 17);
  const std::string back = echoRoundTrip(listenPort, data);
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data);

  for (const auto& manager : {source, destination}) {
    ASSERT_TRUE(Eventually([&] {
      const auto counters = manager->Counters();
      return counters.size() == 1 && counters[0].BytesToTarget == data.size() &&
             counters[0].BytesFromTarget == data.size();
    })) << manager->AgentUUID();
    const PermanentTunnelCounters c = manager->Counters()[0];
    EXPECT_EQ(c.UUID, kTunnel);
    EXPECT_EQ(c.Name, "db-link");
    EXPECT_EQ(c.Connections, 1u);
    EXPECT_EQ(c.Refusals, 0u);
  }
  EXPECT_EQ(source->Counters()[0].AgentRole, "source");
  // Closed on both sides once the client has gone.
  for (const auto& manager : {source, destination}) {
    EXPECT_TRUE(Eventually([&] { return manager->Counters()[0].ActiveConnections == 0; })) << manager->AgentUUID();
  }
}

TEST_F(ManagerTest, TheClientsEndReachesTheTargetAndTheTargetsEndComesBack) {
  if (!socketsMoveBetweenExecutors()) GTEST_SKIP() << kSocketsStay;
  const uint16_t listenPort = establishBoth({{"*", "*"}}, echoOnly());
  SocksClient client(listenPort);
  client.Connect("127.0.0.1", echo.Port());
  ASSERT_EQ(client.Read(10), ReplyBytes(0));
  client.Send("last words");
  client.ShutdownSend();
  // The echo target answers and ends when it reads the end: both pass the tunnel.
  EXPECT_EQ(client.ReadToEnd(), "last words");
}

// curl as the SOCKS5 client, asking for the target by name.
TEST_F(ManagerTest, CurlFetchesAFileThroughTheTunnel) {
#ifdef _WIN32
  GTEST_SKIP() << "curl and Python's web server are Linux programs, started as child processes on the Linux build";
#else
  const corvane::testing::TempDir scratch("permanent-curl");
  const std::string dir = scratch.Path().string();
  const std::string body = patterned(6 * 1024 * 1024 + 3);
  std::ofstream(dir + "/blob.bin", std::ios::binary) << body;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string webPort = std::to_string(probe.local_endpoint().port());
  probe.close();
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  corvane::testing::Process web(
      {"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir, webPort}, env, dir, "web");
  ASSERT_TRUE(Eventually([&] {
    asio::io_context client;
    asio::ip::tcp::socket socket(client);
    ErrorCode ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(webPort))}, ec);
    return !ec;
  })) << web.Stderr();

  const uint16_t listenPort = establishBoth({{"localhost", "*"}}, {{"localhost", webPort}});
  const std::string proxy = "127.0.0.1:" + std::to_string(listenPort);
  corvane::testing::Process fetch({"/usr/bin/curl", "-sS", "--max-time", "60", "--socks5-hostname", proxy, "-o",
                                   dir + "/got.bin", "http://localhost:" + webPort + "/blob.bin"},
                                  env, dir, "fetch");
  EXPECT_EQ(fetch.WaitFor(90s), 0) << fetch.Stderr();
  EXPECT_TRUE(corvane::testing::ReadFile(dir + "/got.bin") == body);

  // A port the destination does not allow: curl is refused.
  corvane::testing::Process refused(
      {"/usr/bin/curl", "-sS", "--max-time", "60", "--socks5-hostname", proxy, "http://localhost:1/"}, env, dir,
      "refused");
  const auto exit = refused.WaitFor(90s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_NE(*exit, 0);
  EXPECT_NE(refused.Stderr().find("SOCKS5"), std::string::npos) << refused.Stderr();
#endif
}

TEST_F(ManagerTest, RefusalsOnEachSide) {
  if (!socketsMoveBetweenExecutors()) GTEST_SKIP() << kSocketsStay;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t closedPort = probe.local_endpoint().port();
  probe.close();
  const uint16_t listenPort =
      establishBoth({{"127.0.0.1", "*"}, {"*.corp.example", "*"}},
                    {{"127.0.0.1", std::to_string(echo.Port())}, {"127.0.0.1", std::to_string(closedPort)}});

  // Not allowed by the source: refused by rule set, nothing crosses the tunnel.
  EXPECT_EQ(connectThrough(listenPort, "10.1.2.3", 22), ReplyBytes(2));
  // Allowed by the source, not by the destination.
  EXPECT_EQ(connectThrough(listenPort, "db.corp.example", 5432), ReplyBytes(4));
  EXPECT_EQ(connectThrough(listenPort, "127.0.0.1", 9), ReplyBytes(4));
  // Allowed by both, but nothing listens there.
  EXPECT_EQ(connectThrough(listenPort, "127.0.0.1", closedPort), ReplyBytes(4));

  const std::string text = log.Text();
  EXPECT_NE(text.find("[MultiplexedSOCKS5] No matching backend for target 10.1.2.3:22"), std::string::npos);
  EXPECT_NE(text.find(std::string("[PermanentTunnel] Security: Target db.corp.example:5432 not in allowed list for "
                                  "tunnel ") +
                      kTunnel),
            std::string::npos);
  EXPECT_NE(text.find("[MultiplexedSOCKS5] Failed to dial db.corp.example:5432 via tunnel db-link: destination "
                      "error: ERROR target not allowed\\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[PermanentTunnel] Failed to connect to target 127.0.0.1:" + std::to_string(closedPort)),
            std::string::npos);
  EXPECT_NE(text.find("via tunnel db-link: destination error: ERROR "), std::string::npos);
  EXPECT_EQ(source->Counters()[0].Refusals, 3u);
  EXPECT_EQ(destination->Counters()[0].Refusals, 3u);
  EXPECT_EQ(destination->Counters()[0].Connections, 0u);
  // The tunnel stays up.
  EXPECT_EQ(echoRoundTrip(listenPort, "still up"), "still up");
}

// Request lines as the destination reads them, each on a stream of its own.
TEST_F(ManagerTest, TheDestinationAnswersEachRequestLine) {
  ASSERT_FALSE(run(destination->EstablishPermanentTunnel(
      config({{"10.0.0.0/8", "22"}, {"127.0.0.1", std::to_string(echo.Port())}}))));
  struct Case {
    std::string line;
    std::string answer;
  };
  const Case cases[] = {
      {"127.0.0.1 0\n", "ERROR invalid port\n"},
      {"127.0.0.1 70000\n", "ERROR invalid port\n"},
      {"127.0.0.1 22 extra\n", "ERROR failed to read target\n"},
      {"127.0.0.1 http\n", "ERROR failed to read target\n"},
      {"localhost " + std::to_string(echo.Port()) + "\n", "ERROR target not allowed\n"},
      {"ten.example 22\n", "ERROR target not allowed\n"},
      {"127.0.0.1 " + std::to_string(echo.Port()) + "\n", "OK\n"},
  };
  for (const Case& c : cases) {
    auto answer = run([](std::shared_ptr<testing::MuxEnd> end, std::string line) -> Awaitable<std::string> {
      auto opening = end->OpenStream(SessionNameOf(kTunnel));
      auto opened = co_await std::move(opening);
      if (!opened.ok()) co_return "open failed";
      co_await asio::async_write(*opened, asio::buffer(line), kUseAwaitableTuple);
      std::string answer;
      char c = 0;
      while (answer.empty() || answer.back() != '\n') {
        auto [ec, n] = co_await opened->async_read_some(asio::buffer(&c, 1), kUseAwaitableTuple);
        if (ec) break;
        answer.push_back(c);
      }
      opened->Close();
      co_return answer;
    }(joined.source, c.line));
    EXPECT_EQ(answer, c.answer) << c.line;
  }
}

// A destination that reads one request line and writes answer in one piece, then ends.
Awaitable<void> scriptedDestination(std::shared_ptr<StreamAcceptor> acceptor, std::string answer,
                                    std::string& requestSeen) {
  auto accepted = co_await acceptor->Accept();
  if (!accepted.ok()) co_return;
  char c = 0;
  while (requestSeen.empty() || requestSeen.back() != '\n') {
    auto [ec, n] = co_await accepted->async_read_some(asio::buffer(&c, 1), kUseAwaitableTuple);
    if (ec) break;
    requestSeen.push_back(c);
  }
  co_await asio::async_write(*accepted, asio::buffer(answer), kUseAwaitableTuple);
  accepted->Close();
}

// The source's dial, then everything the dialled stream delivers: "error: ..." when the
// dial failed.
Awaitable<void> dialAndRead(std::shared_ptr<PersistentStreams> end, std::shared_ptr<TunnelCounters> counters,
                            std::string& outcome) {
  auto dialing = DialThroughTunnel(std::move(end), SessionNameOf(kTunnel), "db.corp.example", 5432, counters);
  auto dialed = co_await std::move(dialing);
  if (!dialed.ok()) {
    outcome = "error: " + dialed.error().Text();
    co_return;
  }
  co_await asio::async_read(*dialed, asio::dynamic_buffer(outcome), kUseAwaitableTuple);
}

Awaitable<void> both(Awaitable<void> a, Awaitable<void> b) {
  using asio::experimental::awaitable_operators::operator&&;
  auto together = std::move(a) && std::move(b);
  co_await std::move(together);
}

TEST_F(ManagerTest, TheSourceSendsTheRequestLineAndKeepsBytesAfterOK) {
  auto acceptor = joined.destination->RegisterSession(SessionNameOf(kTunnel));
  struct Case {
    std::string answer;
    std::string outcome;
    uint64_t refusals;
  };
  const Case cases[] = {
      // Target bytes in the same piece as the answer are kept for the relay.
      {"OK\nhello", "hello", 0},
      {"ERROR target not allowed\n", "error: destination error: ERROR target not allowed\n", 1},
      {"ERROR dial tcp 10.0.0.1:22: connect: connection refused\n",
       "error: destination error: ERROR dial tcp 10.0.0.1:22: connect: connection refused\n", 1},
      // An answer cut short is no "OK".
      {"OK", "error: destination error: OK", 1},
  };
  for (const Case& c : cases) {
    auto counters = std::make_shared<TunnelCounters>();
    std::string requestSeen;
    std::string outcome;
    run(both(scriptedDestination(acceptor, c.answer, requestSeen), dialAndRead(joined.source, counters, outcome)));
    // Twenty bytes and a line feed.
    EXPECT_EQ(requestSeen, "db.corp.example 5432\n");
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(counters->refusals.load(), c.refusals);
  }
}

TEST_F(ManagerTest, ADroppedPersistentTunnelFailsDialsUntilReplaced) {
  if (!socketsMoveBetweenExecutors()) GTEST_SKIP() << kSocketsStay;
  const uint16_t listenPort = establishBoth({{"*", "*"}}, echoOnly());
  ASSERT_EQ(echoRoundTrip(listenPort, "before"), "before");
  joined.Drop();
  EXPECT_EQ(connectThrough(listenPort, "127.0.0.1", echo.Port()), ReplyBytes(4));
  EXPECT_NE(log.Text().find("failed to open persistent tunnel stream"), std::string::npos);

  // A new persistent tunnel on each agent: the destination registers its session on
  // it, the source dials through it, and the tunnels were never established again.
  JoinedTunnels replacement = JoinedTunnels::New(io.get_executor());
  destination->UpdatePersistentTunnel(replacement.destination);
  source->UpdatePersistentTunnel(replacement.source);
  EXPECT_EQ(replacement.destination->RegisteredSessions(), 1u);
  EXPECT_NE(log.Text().find(std::string("[PermanentTunnel] Re-registered destination tunnel ") + kTunnel +
                            " on new persistent tunnel"),
            std::string::npos);
  EXPECT_NE(log.Text().find("[PermanentTunnel] Updated persistent tunnel for 1 tunnels"), std::string::npos);
  EXPECT_EQ(echoRoundTrip(listenPort, "after"), "after");
  EXPECT_EQ(Occurrences(log.Text(), "Establishing tunnel"), 2u);
  run(source->Stop());
  run(destination->Stop());
  replacement.Drop();
  run(replacement.Ended());
}

TEST_F(ManagerTest, ARepeatedSetUpReplacesTheEarlierTunnel) {
  if (!socketsMoveBetweenExecutors()) GTEST_SKIP() << kSocketsStay;
  const uint16_t listenPort = establishBoth({{"*", "*"}}, {{"127.0.0.1", "1"}});
  const auto firstSource = source->GetTunnel(kTunnel);
  const auto firstDestination = destination->GetTunnel(kTunnel);
  EXPECT_EQ(connectThrough(listenPort, "127.0.0.1", echo.Port()), ReplyBytes(4));

  // Set up again with new targets: the new configuration governs new streams.
  EXPECT_EQ(establishBoth({{"127.0.0.1", "*"}}, echoOnly()), listenPort);
  EXPECT_FALSE(firstSource->IsRunning());
  EXPECT_FALSE(firstDestination->IsRunning());
  EXPECT_NE(source->GetTunnel(kTunnel), firstSource);
  EXPECT_EQ(source->TunnelConfigs().size(), 1u);
  EXPECT_EQ(echoRoundTrip(listenPort, "replaced"), "replaced");
  EXPECT_EQ(connectThrough(listenPort, "localhost", echo.Port()), ReplyBytes(2));
  // One backend on one listener; one session on the persistent tunnel.
  EXPECT_NE(log.Text().find("with shared server on 127.0.0.1:" + std::to_string(listenPort) + " (backends: 1)"),
            std::string::npos);
  EXPECT_EQ(log.Text().find("(backends: 2)"), std::string::npos);
  EXPECT_EQ(Occurrences(log.Text(), "Created shared SOCKS5 server"), 1u);
  EXPECT_EQ(joined.destination->RegisteredSessions(), 1u);

  // Set up again on another port: the earlier listener goes.
  PermanentTunnelConfig moved = config({{"*", "*"}});
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  moved.LocalPort = probe.local_endpoint().port();
  probe.close();
  ASSERT_FALSE(run(source->EstablishPermanentTunnel(moved)));
  EXPECT_TRUE(Eventually([&] { return !SocksClient(listenPort).Connected(); }));
  EXPECT_EQ(portOf(source->ListenAddressOf(kTunnel)), moved.LocalPort);
  EXPECT_EQ(echoRoundTrip(static_cast<uint16_t>(moved.LocalPort), "moved"), "moved");
}

TEST_F(ManagerTest, ClosingTunnelsSharingAListener) {
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t listenPort = probe.local_endpoint().port();
  probe.close();
  PermanentTunnelConfig first = config({{"*", "*"}}, listenPort);
  PermanentTunnelConfig second = config({{"*", "*"}}, listenPort);
  second.UUID = "d4d4d4d4-0000-4000-8000-000000000004";
  second.BindAddress = "127.0.0.1";  // the same key as the empty address
  // The same address and port: one listener for both.
  ASSERT_FALSE(run(source->EstablishPermanentTunnel(first)));
  ASSERT_FALSE(run(source->EstablishPermanentTunnel(second)));
  EXPECT_EQ(source->ListenAddressOf(second.UUID), "127.0.0.1:" + std::to_string(listenPort));
  EXPECT_EQ(source->ListenAddressOf(kTunnel), source->ListenAddressOf(second.UUID));
  EXPECT_EQ(Occurrences(log.Text(), "Created shared SOCKS5 server"), 1u);

  EXPECT_EQ(run(source->ClosePermanentTunnel("no-such-tunnel")).Text(), "tunnel not found: no-such-tunnel");
  ASSERT_FALSE(run(source->ClosePermanentTunnel(kTunnel)));
  EXPECT_FALSE(source->HasTunnel(kTunnel));
  EXPECT_NE(log.Text().find("(remaining backends: 1)"), std::string::npos);
  EXPECT_TRUE(SocksClient(listenPort).Connected());
  ASSERT_FALSE(run(source->ClosePermanentTunnel(second.UUID)));
  EXPECT_NE(log.Text().find("No more backends on 127.0.0.1:" + std::to_string(listenPort) + ", stopping shared server"),
            std::string::npos);
  EXPECT_TRUE(Eventually([&] { return !SocksClient(listenPort).Connected(); }));
  EXPECT_EQ(run(source->ClosePermanentTunnel(kTunnel)).Text(), std::string("tunnel not found: ") + kTunnel);
}

TEST_F(ManagerTest, ClosingADestinationEndsItsRelaysPromptly) {
  if (!socketsMoveBetweenExecutors()) GTEST_SKIP() << kSocketsStay;
  const uint16_t listenPort = establishBoth({{"*", "*"}}, echoOnly());
  SocksClient client(listenPort);
  client.Connect("127.0.0.1", echo.Port());
  ASSERT_EQ(client.Read(10), ReplyBytes(0));
  client.Send("open");
  ASSERT_EQ(client.Read(4), "open");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_FALSE(run(destination->ClosePermanentTunnel(kTunnel)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(log.Text().find("Timeout waiting for tunnel"), std::string::npos);
  EXPECT_NE(log.Text().find(std::string("[PermanentTunnel] Tunnel ") + kTunnel + " closed"), std::string::npos);
  // The relay ended with the tunnel; its session is gone from the persistent tunnel.
  EXPECT_EQ(client.ReadToEnd(), "");
  EXPECT_EQ(joined.destination->RegisteredSessions(), 0u);
  EXPECT_EQ(connectThrough(listenPort, "127.0.0.1", echo.Port()), ReplyBytes(4));
}

TEST_F(ManagerTest, StopEndsEveryTunnelAndListener) {
  const uint16_t listenPort = establishBoth({{"*", "*"}}, echoOnly());
  run(source->Stop());
  run(destination->Stop());
  EXPECT_FALSE(source->HasTunnel(kTunnel));
  EXPECT_TRUE(destination->TunnelConfigs().empty());
  EXPECT_TRUE(Eventually([&] { return !SocksClient(listenPort).Connected(); }));
  EXPECT_NE(log.Text().find("[PermanentTunnel] Stopping shared SOCKS5 server on 127.0.0.1:"), std::string::npos);
  EXPECT_NE(log.Text().find(std::string("[PermanentTunnel] Manager stopped for agent ") + kSourceAgent),
            std::string::npos);
  EXPECT_EQ(joined.destination->RegisteredSessions(), 0u);
  // Stopped is final.
  EXPECT_FALSE(run(source->EstablishPermanentTunnel(config({{"*", "*"}}))).Text().empty());
}

}  // namespace
}  // namespace corvane::permanent
