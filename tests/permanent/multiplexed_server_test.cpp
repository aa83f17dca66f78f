// The shared loopback SOCKS5 listener: where it listens, its handshake and reply bytes,
// backend choice, its connection limit and handshake bound, relaying with half-close,
// and stopping while connections relay.

#include "permanent/multiplexed_server.h"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "core/socket_stream.h"
#include "log_and_wait.h"
#include "socks_client.h"
#include "testing/captured_log.h"
#include "testing/echo_service.h"
#include "testing/manual_time_source.h"

namespace corvane::permanent {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::Occurrences;
using testing::ReplyBytes;
using testing::SocksClient;

// A backend dial that reaches the local echo service, whatever target was asked for.
DialFunc dialEcho(uint16_t echoPort, std::shared_ptr<std::vector<std::string>> asked = nullptr) {
  // The lambda captures the port and the shared list by value, so the list outlives this call.
  // Each dial records "host port" before dialing, so a test can check which target the server
  // asked for even though every dial lands on the echo service.
  return [echoPort, asked](std::string host, int port) -> Awaitable<Result<Stream>> {
    if (asked) asked->push_back(host + " " + std::to_string(port));
    std::string address = "127.0.0.1:" + std::to_string(echoPort);
    auto dialing = DialTCP(std::move(address));
    auto socket = co_await std::move(dialing);
    // A failed TCP dial comes back as the Result's error. The server then sees an ordinary dial
    // failure.
    if (!socket.ok()) co_return socket.error();
    co_return MakeTcpStream(std::move(*socket));
  };
}

// Records each requested target, then always returns an error, so every request that reaches this
// backend takes the dial-failure path. The list is dereferenced without a check, so it must not be
// null.
DialFunc dialFails(std::shared_ptr<std::vector<std::string>> asked) {
  return [asked](std::string host, int port) -> Awaitable<Result<Stream>> {
    asked->push_back(host + " " + std::to_string(port));
    // The text starts with "destination error", which HandshakeRepliesAreExact finds inside the
    // server's "Failed to dial" log line.
    co_return Error::New("destination error: ERROR dial tcp: connection refused\n");
  };
}

// The name is derived from the UUID: "u1" gives "tunnel-u1", the name the log lines below quote.
// Priority keeps its default unless a test sets it afterwards.
std::shared_ptr<TunnelBackend> backend(std::string uuid, std::vector<AllowedTarget> targets, DialFunc dial) {
  auto out = std::make_shared<TunnelBackend>();
  out->TunnelUUID = uuid;
  out->TunnelName = "tunnel-" + uuid;
  out->AllowedTargets = std::move(targets);
  out->Dial = std::move(dial);
  return out;
}

// The fixture runs one io_context on its own thread from construction. The work guard keeps run()
// from returning while nothing is queued.
class MultiplexedServerTest : public ::testing::Test {
 protected:
  // The server is stopped while io still runs, because Stop is a coroutine on io. Only then is the
  // guard dropped, io stopped and the thread joined. In the other order, stop's future could never
  // become ready.
  ~MultiplexedServerTest() override {
    if (server) stop();
    work.reset();
    io.stop();
    thread.join();
  }

  void start(std::string bindAddress, MultiplexedServerOptions options = {}) {
    // Port 0 lets the system pick a free port. port() reads back the real one.
    server = MultiplexedServer::NewMultiplexedServer(io.get_executor(), std::move(bindAddress), 0, std::move(options));
    const Error started = server->Start();
    // The assertion returns only from start(), not from the calling test, so later steps of that
    // test still run after a failed start.
    ASSERT_FALSE(started) << started;
  }
  uint16_t port() const {
    const std::string address = server->GetBindAddress();
    return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  }
  // Stop is spawned on io as a future, so the test thread can wait on it with a bound.
  std::future<void> stopAsync() { return asio::co_spawn(io, server->Stop(), asio::use_future); }
  // The 20-second bound turns a hung stop into a failure instead of a hang.
  void stop() { ASSERT_EQ(stopAsync().wait_for(20s), std::future_status::ready); }

  // Members start in declaration order. The log captures from the first moment, and io and the
  // guard exist before the thread calls run().
  corvane::testing::CapturedLog log{true};
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  std::shared_ptr<MultiplexedServer> server;
  corvane::testing::EchoService echo;
};

TEST_F(MultiplexedServerTest, ListensOnLoopbackWhateverItIsAskedFor) {
  start("0.0.0.0");
  // rfind with position 0 is a starts-with check.
  EXPECT_EQ(server->GetBindAddress().rfind("127.0.0.1:", 0), 0u) << server->GetBindAddress();
  EXPECT_NE(log.Text().find("[MultiplexedSOCKS5] Security: Bind address 0.0.0.0 is not loopback, forcing 127.0.0.1"),
            std::string::npos);
  EXPECT_NE(log.Text().find("(loopback-only enforced)"), std::string::npos);
  // Reachable on loopback only.
  SocksClient client(port());
  EXPECT_TRUE(client.Connected());
}

TEST_F(MultiplexedServerTest, LoopbackAddressesAreKept) {
  for (const std::string address : {"127.0.0.2", "localhost", "::1"}) {
    auto other = MultiplexedServer::NewMultiplexedServer(io.get_executor(), address, 0);
    const Error started = other->Start();
    // The skip only happens for ::1, after the two IPv4 spellings have already passed.
    if (address == "::1" && started) GTEST_SKIP() << "no IPv6 loopback here: " << started;
    ASSERT_FALSE(started) << started;
    const std::string expected = address == "::1" ? "[::1]:" : address == "localhost" ? "127.0.0.1:" : "127.0.0.2:";
    EXPECT_EQ(other->GetBindAddress().rfind(expected, 0), 0u) << other->GetBindAddress();
    // The warning must be absent for every spelling. The fixture's own server is not started here,
    // so nothing else could log it.
    EXPECT_EQ(log.Text().find("is not loopback"), std::string::npos);
    // Each extra server is stopped inside the loop, because the fixture destructor stops only
    // `server`, which stays null in this test.
    EXPECT_EQ(asio::co_spawn(io, other->Stop(), asio::use_future).wait_for(20s), std::future_status::ready);
  }
}

TEST_F(MultiplexedServerTest, ABusyPortFailsTheStart) {
  start("127.0.0.1");
  // Reusing the running server's port makes this bind fail.
  auto other = MultiplexedServer::NewMultiplexedServer(io.get_executor(), "127.0.0.1", port());
  const Error started = other->Start();
  ASSERT_TRUE(started);
  EXPECT_EQ(started.Text().rfind("failed to start MultiplexedSOCKS5 server on 127.0.0.1:" + std::to_string(port()), 0),
            0u)
      << started;
}

TEST_F(MultiplexedServerTest, RegistrationChecksItsBackend) {
  start("127.0.0.1");
  // The checks come in this order: null backend, empty UUID, missing dial. None of the rejected
  // backends is counted.
  EXPECT_EQ(server->RegisterBackend(nullptr).Text(), "backend cannot be nil");
  EXPECT_EQ(server->RegisterBackend(backend("", {}, dialEcho(echo.Port()))).Text(),
            "backend tunnel UUID cannot be empty");
  EXPECT_EQ(server->RegisterBackend(backend("u1", {}, nullptr)).Text(), "backend dial function cannot be nil");
  EXPECT_EQ(server->BackendCount(), 0);
  EXPECT_FALSE(server->RegisterBackend(backend("u1", {{"*", "*"}}, dialEcho(echo.Port()))));
  // Registering the same UUID again still succeeds, and the count stays at 1. UnregisterBackend
  // reports true only when it removed something.
  EXPECT_FALSE(server->RegisterBackend(backend("u1", {{"*", "*"}}, dialEcho(echo.Port()))));
  EXPECT_EQ(server->BackendCount(), 1);
  EXPECT_TRUE(server->UnregisterBackend("u1"));
  EXPECT_FALSE(server->UnregisterBackend("u1"));
  EXPECT_EQ(server->BackendCount(), 0);
}

// Handshakes that end before any dial, with the bytes the client receives.
TEST_F(MultiplexedServerTest, HandshakeRepliesAreExact) {
  start("127.0.0.1");
  auto asked = std::make_shared<std::vector<std::string>>();
  ASSERT_FALSE(server->RegisterBackend(backend("u1", {{"*", "*"}}, dialFails(asked))));
  struct Case {
    const char* name;
    std::string sent;
    std::string answer;  // everything received before the connection ends
  };
  // The greeting offers exactly one method, 0, which is SOCKS5's no-authentication method.
  // `chosen` is the server selecting it.
  const std::string greeting("\x05\x01\x00", 3);
  const std::string chosen("\x05\x00", 2);
  const Case cases[] = {
      {"method 0 not offered", std::string("\x05\x02\x01\x02", 4), std::string("\x05\xFF", 2)},
      {"no methods", std::string("\x05\x00", 2), ""},
      {"greeting of version 4", std::string("\x04\x01\x00", 3), ""},
      {"request of version 4", greeting + std::string("\x04\x01\x00\x01", 4), chosen},
      {"BIND", greeting + std::string("\x05\x02\x00\x01\x0a\x00\x00\x01\x00\x16", 10), chosen + ReplyBytes(7)},
      {"UDP ASSOCIATE", greeting + std::string("\x05\x03\x00\x01", 4), chosen + ReplyBytes(7)},
      {"address type 2", greeting + std::string("\x05\x01\x00\x02", 4), chosen + ReplyBytes(8)},
      {"empty name", greeting + std::string("\x05\x01\x00\x03\x00", 5), chosen + ReplyBytes(1)},
      {"name of 254 bytes", greeting + std::string("\x05\x01\x00\x03\xFE", 5) + std::string(254, 'a'),
       chosen + ReplyBytes(1)},
      {"port 0", greeting + std::string("\x05\x01\x00\x01\x0a\x00\x00\x01\x00\x00", 10), chosen + ReplyBytes(1)},
      {"dial failure", greeting + std::string("\x05\x01\x00\x01\x0a\x00\x00\x01\x00\x16", 10), chosen + ReplyBytes(4)},
  };
  // Each case gets a fresh connection. ReadToEnd collects bytes until the server closes, so the
  // expected answer includes cases where nothing at all is sent back.
  for (const Case& c : cases) {
    SocksClient client(port());
    client.Send(c.sent);
    EXPECT_EQ(client.ReadToEnd(), c.answer) << c.name;
  }
  // Only the well-formed CONNECT reached the backend.
  EXPECT_EQ(*asked, std::vector<std::string>{"10.0.0.1 22"});
  // The log is read once, after every case has ended.
  const std::string text = log.Text();
  EXPECT_NE(text.find("[MultiplexedSOCKS5] Auth failed: no acceptable auth method"), std::string::npos);
  EXPECT_NE(text.find("[MultiplexedSOCKS5] Auth failed: no auth methods provided"), std::string::npos);
  EXPECT_NE(text.find("[MultiplexedSOCKS5] Auth failed: unsupported SOCKS version: 4"), std::string::npos);
  EXPECT_NE(text.find("[MultiplexedSOCKS5] Request failed: unsupported SOCKS version: 4"), std::string::npos);
  EXPECT_NE(text.find("[MultiplexedSOCKS5] Request failed: unsupported command: 2"), std::string::npos);
  EXPECT_NE(text.find("[MultiplexedSOCKS5] Request failed: unsupported address type: 2"), std::string::npos);
  EXPECT_NE(text.find("[MultiplexedSOCKS5] Request failed: invalid zero-length domain name"), std::string::npos);
  EXPECT_NE(text.find("[MultiplexedSOCKS5] Request failed: domain name too long: 254 bytes"), std::string::npos);
  EXPECT_NE(text.find("[MultiplexedSOCKS5] Request failed: invalid port number: 0"), std::string::npos);
  EXPECT_NE(text.find("[MultiplexedSOCKS5] Failed to dial 10.0.0.1:22 via tunnel tunnel-u1: destination error"),
            std::string::npos);
}

// 253 bytes is the name length accepted here, while 254 was refused in the previous test.
TEST_F(MultiplexedServerTest, RequestedHostsReachTheBackendAsText) {
  start("127.0.0.1");
  auto asked = std::make_shared<std::vector<std::string>>();
  ASSERT_FALSE(server->RegisterBackend(backend("u1", {{"*", "*"}}, dialFails(asked))));
  const std::string name253(253, 'n');
  const std::string greeting("\x05\x01\x00", 3);
  const std::string requests[] = {
      greeting + std::string("\x05\x01\x00\x03\xFD", 5) + name253 + std::string("\x00\x50", 2),
      greeting + std::string("\x05\x01\x00\x04", 4) + std::string(15, '\0') + std::string("\x01\x01\xBB", 3),
      greeting + std::string("\x05\x01\x00\x04", 4) + std::string(10, '\0') +
          std::string("\xFF\xFF\x0a\x01\x02\x03\x00\x16", 8),
      greeting + std::string("\x05\x01\x00\x03\x10", 5) + "DB.Corp.Example." + std::string("\x15\x38", 2),
  };
  for (const std::string& request : requests) {
    SocksClient client(port());
    client.Send(request);
    // Every reply is the same, because dialFails makes each accepted request end in a dial
    // failure.
    EXPECT_EQ(client.ReadToEnd(), std::string("\x05\x00", 2) + ReplyBytes(4));
  }
  EXPECT_EQ(*asked, (std::vector<std::string>{name253 + " 80", "::1 443", "10.1.2.3 22", "DB.Corp.Example. 5432"}));
}

TEST_F(MultiplexedServerTest, ARequestNoBackendAdmitsIsRefusedByRuleset) {
  start("127.0.0.1");
  auto asked = std::make_shared<std::vector<std::string>>();
  ASSERT_FALSE(server->RegisterBackend(backend("u1", {{"10.0.0.0/8", "22"}}, dialFails(asked))));
  for (const auto& [host, port] :
       std::vector<std::pair<std::string, uint16_t>>{{"ten.corp.example", 22}, {"10.1.1.1", 23}, {"11.0.0.1", 22}}) {
    SocksClient client(this->port());
    client.Connect(host, port);
    EXPECT_EQ(client.ReadToEnd(), ReplyBytes(2)) << host;
  }
  // None of the refused requests reached the dial.
  EXPECT_TRUE(asked->empty());
  EXPECT_NE(log.Text().find("[MultiplexedSOCKS5] No matching backend for target ten.corp.example:22"),
            std::string::npos);
}

// "bbbb" registers before "aaaa", yet "aaaa" wins. Order comes from UUID, not from registration.
TEST_F(MultiplexedServerTest, TheFirstBackendByPriorityThenUUIDWins) {
  start("127.0.0.1");
  auto askedB = std::make_shared<std::vector<std::string>>();
  auto askedA = std::make_shared<std::vector<std::string>>();
  auto askedC = std::make_shared<std::vector<std::string>>();
  ASSERT_FALSE(server->RegisterBackend(backend("bbbb", {{"*", "*"}}, dialFails(askedB))));
  ASSERT_FALSE(server->RegisterBackend(backend("aaaa", {{"*", "*"}}, dialFails(askedA))));
  auto preferred = backend("cccc", {{"*.corp.example", "*"}}, dialFails(askedC));
  // A priority below the default ranks "cccc" ahead of the others for the names it admits.
  preferred->Priority = -1;
  ASSERT_FALSE(server->RegisterBackend(preferred));
  // The overlap is only logged. Both registrations succeeded.
  EXPECT_NE(log.Text().find("[MultiplexedSOCKS5] Target overlap detected: *:* (tunnel tunnel-aaaa) overlaps with *:* "
                            "(tunnel tunnel-bbbb)"),
            std::string::npos);
  // Only "db.corp.example" matches cccc's pattern. The other two fall through to aaaa.
  for (const std::string host : {"x.example", "db.corp.example", "y.example"}) {
    SocksClient client(port());
    client.Connect(host, 80);
    EXPECT_EQ(client.ReadToEnd(), ReplyBytes(4));
  }
  EXPECT_EQ(*askedA, (std::vector<std::string>{"x.example 80", "y.example 80"}));
  EXPECT_EQ(*askedC, std::vector<std::string>{"db.corp.example 80"});
  EXPECT_TRUE(askedB->empty());
  // Without the smaller UUID the next one takes over.
  EXPECT_TRUE(server->UnregisterBackend("aaaa"));
  SocksClient client(port());
  client.Connect("x.example", 80);
  EXPECT_EQ(client.ReadToEnd(), ReplyBytes(4));
  EXPECT_EQ(*askedB, std::vector<std::string>{"x.example 80"});
}

TEST_F(MultiplexedServerTest, RelaysByteExactAndPassesTheEndOnToTheClient) {
  start("127.0.0.1");
  ASSERT_FALSE(server->RegisterBackend(backend("u1", {{"*", "*"}}, dialEcho(echo.Port()))));
  SocksClient client(port());
  client.Connect("echo.example", 7);
  // The success reply is read as exactly 10 bytes before any relayed data arrives.
  ASSERT_EQ(client.Read(10), ReplyBytes(0));
  // 3*1024*1024 = 3145728 bytes, the count the log line reports. The byte pattern has no short
  // period, so lost or reordered chunks would show.
  std::string data(3 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  // Writing runs on a second thread while the main thread reads. Sending 3 MiB without reading
  // could fill the buffers in both directions while the echo service writes back.
  std::thread writer([&] {
    client.Send(data);
    // The client's end reaches the echo target, whose end comes back as end of stream.
    client.ShutdownSend();
  });
  const std::string back = client.ReadToEnd();
  writer.join();
  EXPECT_EQ(back.size(), data.size());
  // EXPECT_TRUE avoids printing megabytes of data on a mismatch.
  EXPECT_TRUE(back == data);
  // The counters are logged after both directions close, which can come after the client has seen
  // its end of stream.
  EXPECT_TRUE(Eventually(
      [&] { return log.Text().find("Connection closed (in: 3145728, out: 3145728)") != std::string::npos; }));
}

TEST_F(MultiplexedServerTest, HoldsItsConnectionLimit) {
  constexpr int kLimit = 5;
  start("127.0.0.1", MultiplexedServerOptions{.maxConnections = kLimit});
  std::vector<std::unique_ptr<SocksClient>> admitted;
  for (int i = 0; i < kLimit; ++i) {
    admitted.push_back(std::make_unique<SocksClient>(port()));
    // A finished greeting proves the connection holds a slot.
    admitted.back()->Send(std::string("\x05\x01\x00", 3));
    // Waiting for the method reply makes sure each connection was admitted and counted before the
    // next one connects.
    ASSERT_EQ(admitted.back()->Read(2), std::string("\x05\x00", 2));
  }
  for (int i = 0; i < 10; ++i) {
    SocksClient refused(port());
    refused.Send(std::string("\x05\x01\x00", 3));
    // Connections over the limit are closed without a single reply byte.
    EXPECT_TRUE(refused.EndedWithoutReply()) << i;
  }
  // Exactly 10 rejections are counted. This is checked before the retry loop below, whose refused
  // attempts would add more.
  EXPECT_EQ(Occurrences(log.Text(), "[MultiplexedSOCKS5] Connection limit reached (5), rejecting connection from"),
            10u);
  // A slot freed is a slot taken again.
  admitted.pop_back();
  EXPECT_TRUE(Eventually([&] {
    SocksClient again(port());
    again.Send(std::string("\x05\x01\x00", 3));
    return again.Read(2) == std::string("\x05\x00", 2);
  }));
}

TEST_F(MultiplexedServerTest, HoldsTheDefaultLimitOfAThousand) {
  start("127.0.0.1");
  std::vector<std::unique_ptr<SocksClient>> clients;
  for (int i = 0; i < 1000; ++i) {
    clients.push_back(std::make_unique<SocksClient>(port()));
    // Being connected is enough to occupy a slot. None of the first 999 connections sends a byte.
    ASSERT_TRUE(clients.back()->Connected()) << i;
  }
  // The last admitted one completes its greeting: all thousand hold their slots.
  clients.back()->Send(std::string("\x05\x01\x00", 3));
  ASSERT_EQ(clients.back()->Read(2), std::string("\x05\x00", 2));
  for (int i = 0; i < 10; ++i) {
    SocksClient refused(port());
    EXPECT_TRUE(refused.EndedWithoutReply()) << i;
  }
  // The refused connections here send nothing, yet each one is still logged.
  EXPECT_EQ(Occurrences(log.Text(), "Connection limit reached (1000)"), 10u);
}

TEST_F(MultiplexedServerTest, HandshakesEndAtTheirBound) {
  // The manual clock fires timers only on Advance, so the handshake bound is tested without real
  // waiting.
  auto time = corvane::testing::ManualTimeSource::New();
  start("127.0.0.1", MultiplexedServerOptions{.time = time});
  SocksClient silent(port());
  SocksClient slow(port());
  // The test waits until both connections have armed their timers. An Advance made before that
  // point would not reach them.
  ASSERT_TRUE(Eventually([&] { return time->Waiting() >= 2; }));
  time->Advance(20s);
  EXPECT_TRUE(silent.StillOpen());
  // A greeting late in the bound leaves only the rest of it for the request.
  slow.Send(std::string("\x05\x01\x00", 3));
  ASSERT_EQ(slow.Read(2), std::string("\x05\x00", 2));
  // At 20 s both connections are still open, and at 30 s both have ended. The bound lies between
  // those times, and the slow request runs out on the same deadline rather than a fresh one
  // started after its greeting.
  time->Advance(10s);
  EXPECT_TRUE(silent.EndedWithoutReply());
  EXPECT_TRUE(slow.EndedWithoutReply());
  // This substring matches both "Auth failed" from the silent connection and "Request failed" from
  // the slow one.
  EXPECT_TRUE(Eventually([&] { return Occurrences(log.Text(), "failed: i/o timeout") >= 2; })) << log.Text();
  EXPECT_NE(log.Text().find("[MultiplexedSOCKS5] Auth failed: i/o timeout"), std::string::npos);
}

// Once relaying, a connection has no time limit.
TEST_F(MultiplexedServerTest, ARelayHasNoTimeLimit) {
  auto time = corvane::testing::ManualTimeSource::New();
  start("127.0.0.1", MultiplexedServerOptions{.time = time});
  ASSERT_FALSE(server->RegisterBackend(backend("u1", {{"*", "*"}}, dialEcho(echo.Port()))));
  SocksClient client(port());
  client.Connect("echo.example", 7);
  ASSERT_EQ(client.Read(10), ReplyBytes(0));
  // 24 hours is far past the handshake bound. The echo round trip afterwards shows the relay was
  // untouched.
  time->Advance(24h);
  client.Send("still here");
  EXPECT_EQ(client.Read(10), "still here");
}

TEST_F(MultiplexedServerTest, StopEndsListeningPromptlyAndLeavesRelaysRunning) {
  auto time = corvane::testing::ManualTimeSource::New();
  start("127.0.0.1", MultiplexedServerOptions{.time = time});
  ASSERT_FALSE(server->RegisterBackend(backend("u1", {{"*", "*"}}, dialEcho(echo.Port()))));
  // The port is saved before stopping, so the probes below target the address that was listening.
  const uint16_t listening = port();
  SocksClient relayed(listening);
  relayed.Connect("echo.example", 7);
  ASSERT_EQ(relayed.Read(10), ReplyBytes(0));
  relayed.Send("before");
  ASSERT_EQ(relayed.Read(6), "before");

  auto stopping = stopAsync();
  // The listener closes at once; the wait for the relaying connection is bounded.
  EXPECT_TRUE(Eventually([&] { return !SocksClient(listening).Connected(); }));
  // Stop is still waiting on the relaying connection.
  EXPECT_NE(stopping.wait_for(50ms), std::future_status::ready);
  // The test waits until stop has armed its timer. Advancing 5 s then ends the wait and produces
  // the timeout line.
  ASSERT_TRUE(Eventually([&] { return time->Waiting() >= 1; }));
  time->Advance(5s);
  ASSERT_EQ(stopping.wait_for(20s), std::future_status::ready);
  EXPECT_NE(log.Text().find("[MultiplexedSOCKS5] Timeout waiting for connections to close"), std::string::npos);
  EXPECT_NE(log.Text().find("[MultiplexedSOCKS5] Server stopped on 127.0.0.1:0"), std::string::npos);

  // The relay outlives the stop, and a second stop returns at once.
  relayed.Send("after");
  EXPECT_EQ(relayed.Read(5), "after");
  // Stopping a second time must finish within stop()'s 20-second bound.
  stop();
}

}  // namespace
}  // namespace corvane::permanent
