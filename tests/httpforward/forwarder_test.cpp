/*
 * End-to-end tests of the forwarder. Each test starts a loopback TestOrigin, builds a Forwarder
 * aimed at it, and has Harness::Run serve it over in-memory pipe connections while a coroutine
 * body plays the client. The body writes raw request bytes with Client::Send and parses answers
 * with Client::Receive. It reads the origin's echo of what arrived to check header rewriting,
 * connection reuse, streaming, Expect handling, error answers and WebSocket relaying. Run cancels
 * serving once the body returns and expects Serve to end without error.
 */
#include "httpforward/forwarder.h"

#include <gtest/gtest.h>

#include <boost/beast/http/write.hpp>

#include <string>

#include "httpforward/harness.h"
#include "httpforward/test_origin.h"
#include "testing/env_guard.h"
#include "testing/free_port.h"

namespace corvane::httpforward {
namespace {

namespace http = boost::beast::http;
using corvane::testing::FreeLoopbackPort;
using testing::Client;
using testing::Harness;
using testing::TestOrigin;

// Builds a forwarder for the given target with a fixed session ID; an empty scheme is passed on as
// is, which NewForwarder treats as http. If the build fails, the test is marked failed and nullptr
// is returned.
std::shared_ptr<Forwarder> forwarderTo(std::string host, int port, std::string scheme = "") {
  auto created = Forwarder::NewForwarder(
      Config{.SessionID = "s-1", .TargetHost = std::move(host), .TargetPort = port, .TargetScheme = std::move(scheme)});
  // When creation succeeded the streamed value is a default Error, only so that both arms of the
  // conditional have one type.
  EXPECT_TRUE(created.ok()) << (created.ok() ? Error() : created.error());
  return created.ok() ? *created : nullptr;
}

// Plain substring search. Callers wrap expected lines in "\n", so a header name matches only at
// the start of a line of the origin's echo.
bool contains(const std::string& text, const std::string& line) { return text.find(line) != std::string::npos; }

TEST(NewForwarder, ChecksConfigurationInOrder) {
  const struct {
    Config config;
    std::string error;
    std::string url;
  } cases[] = {
      {{.TargetHost = "", .TargetPort = 0, .TargetScheme = "ftp"}, "target host is required", ""},
      {{.TargetHost = "h", .TargetPort = 0, .TargetScheme = "ftp"}, "target port must be positive", ""},
      {{.TargetHost = "h", .TargetPort = -1}, "target port must be positive", ""},
      {{.TargetHost = "h", .TargetPort = 80, .TargetScheme = "HTTPS"}, "target scheme must be http or https", ""},
      {{.TargetHost = "h", .TargetPort = 80, .TargetScheme = "ftp"}, "target scheme must be http or https", ""},
      {{.TargetHost = "10.0.0.5", .TargetPort = 8080}, "", "http://10.0.0.5:8080"},
      {{.TargetHost = "10.0.0.5", .TargetPort = 80, .TargetScheme = "http"}, "", "http://10.0.0.5:80"},
      {{.TargetHost = "2001:db8::5", .TargetPort = 8443, .TargetScheme = "https"}, "", "https://[2001:db8::5]:8443"},
  };
  for (const auto& c : cases) {
    auto created = Forwarder::NewForwarder(c.config);
    // An empty expected error marks a case that must succeed and yield the given URL.
    if (c.error.empty()) {
      ASSERT_TRUE(created.ok()) << created.error();
      EXPECT_EQ((*created)->TargetURL(), c.url);
    } else {
      ASSERT_FALSE(created.ok()) << c.error;
      EXPECT_EQ(created.error().Text(), c.error);
    }
  }
}

// After trimming whitespace and ignoring case, only "1", "true" and "yes" switch insecure TLS on;
// "on", "0", "false" and near words such as "truely" do not. A fresh guard per case shows the
// variable is read on each call.
TEST(AllowInsecureWebProxyTLS, ReadEachTimeTrimmedWithoutCase) {
  const struct {
    std::string value;  // empty: unset
    bool insecure;
  } cases[] = {
      {"", false},   {"1", true},      {"true", true}, {" TRUE \t", true}, {"Yes", true},
      {"on", false}, {"false", false}, {"0", false},   {"truely", false},
  };
  for (const auto& c : cases) {
    corvane::testing::EnvGuard env({{kInsecureTLSVariable, c.value}});
    EXPECT_EQ(AllowInsecureWebProxyTLS(), c.insecure) << "'" << c.value << "'";
  }
}

// The origin answers with the request it received, so each response body shows exactly how the
// forwarder rewrote the request.
TEST(Forwarder, TargetSeesRewrittenRequest) {
  asio::io_context io;
  TestOrigin origin(io);
  Harness harness(io);
  // Host must arrive as the target's authority, not the operator name the client sent.
  const std::string authority = "127.0.0.1:" + std::to_string(origin.Port());
  harness.Run(forwarderTo("127.0.0.1", origin.Port()), [&](Harness& h) -> Awaitable<void> {
    Client client = h.Connect();
    auto sending = client.Send(
        "GET /app/x?y=1 HTTP/1.1\r\nHost: operator.example\r\nProxy-Authorization: Basic c2VjcmV0\r\n"
        "Proxy-Connection: keep-alive\r\nConnection: keep-alive, X-Hop\r\nX-Hop: 1\r\nKeep-Alive: 5\r\n"
        "X-Forwarded-For: 203.0.113.9\r\nX-Keep: yes\r\n\r\n");
    CO_REQUIRE(!co_await std::move(sending));
    auto receiving = client.Receive();
    auto response = co_await std::move(receiving);
    CO_REQUIRE(response.ok());
    EXPECT_EQ(response->result(), http::status::ok);
    const std::string& seen = response->body();
    // The origin's echo starts with method and target only, so this shows the target kept its path
    // and query.
    EXPECT_TRUE(seen.starts_with("GET /app/x?y=1\n")) << seen;
    EXPECT_TRUE(contains(seen, "\nHost: " + authority + "\n")) << seen;
    EXPECT_TRUE(contains(seen, "\nX-Forwarded-For: 203.0.113.9, 192.0.2.7\n")) << seen;
    EXPECT_TRUE(contains(seen, "\nX-Keep: yes\n")) << seen;
    // Proxy headers, the hop-by-hop ones and X-Hop (named in Connection) must all be gone, while
    // X-Keep shows that ordinary headers survive.
    for (const std::string removed : {"Proxy-Authorization", "Proxy-Connection", "X-Hop", "Keep-Alive", "Connection"}) {
      EXPECT_FALSE(contains(seen, "\n" + removed + ":")) << removed << " in " << seen;
    }
    // An absolute-form target reaches the target in origin form.
    auto again = client.Send("GET http://operator.example/abs?q=2 HTTP/1.1\r\nHost: operator.example\r\n\r\n");
    CO_REQUIRE(!co_await std::move(again));
    auto receivingAgain = client.Receive();
    auto second = co_await std::move(receivingAgain);
    CO_REQUIRE(second.ok());
    EXPECT_TRUE(second->body().starts_with("GET /abs?q=2\n")) << second->body();
  });
}

// Three keep-alive requests over one client connection must reach the origin over a single target
// connection, which then sits idle in the forwarder for reuse.
TEST(Forwarder, KeepAliveRequestsShareOneTargetConnection) {
  asio::io_context io;
  TestOrigin origin(io);
  Harness harness(io);
  const auto forwarder = forwarderTo("127.0.0.1", origin.Port());
  harness.Run(forwarder, [&](Harness& h) -> Awaitable<void> {
    Client client = h.Connect();
    for (int i = 0; i < 3; ++i) {
      auto sending = client.Send("GET /n" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
      CO_REQUIRE(!co_await std::move(sending));
      auto receiving = client.Receive();
      auto response = co_await std::move(receiving);
      CO_REQUIRE(response.ok());
      EXPECT_TRUE(response->body().starts_with("GET /n" + std::to_string(i) + "\n"));
      EXPECT_TRUE(response->keep_alive());
    }
    // The origin counts accepted TCP connections, so 1 proves the forwarder reused its target
    // connection for all three requests.
    EXPECT_EQ(origin.Connections(), 1);
    EXPECT_EQ(forwarder->IdleTargetConnections(), 1U);
    // "Connection: close" from the client ends its connection after the answer.
    auto closing = client.Send("GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    CO_REQUIRE(!co_await std::move(closing));
    auto receiving = client.Receive();
    auto last = co_await std::move(receiving);
    CO_REQUIRE(last.ok());
    EXPECT_FALSE(last->keep_alive());
    // SeesEnd is true only when nothing is buffered and the next read yields no bytes and an
    // error, that is, the forwarder closed the connection.
    auto ending = client.SeesEnd();
    EXPECT_TRUE(co_await std::move(ending));
  });
}

// An 8 MiB body goes up once chunked and once with Content-Length, then comes down from /big. The
// origin reports the size and hash of what it received, so truncation or corruption is caught in
// each direction.
TEST(Forwarder, LargeBodiesStreamIntactBothWays) {
  // 8 << 20 is 8,388,608 bytes.
  constexpr std::size_t kSize = 8 << 20;  // far beyond every buffer on the way
  asio::io_context io;
  TestOrigin origin(io);
  Harness harness(io);
  harness.Run(forwarderTo("127.0.0.1", origin.Port()), [&](Harness& h) -> Awaitable<void> {
    Client client = h.Connect();
    std::string body(kSize, '\0');
    // The bytes depend on position, so a missing, duplicated or shifted block changes the hash
    // instead of hiding among identical bytes.
    for (std::size_t i = 0; i < kSize; ++i) body[i] = static_cast<char>(i * 31 + i / 1000);
    for (const bool chunked : {true, false}) {
      http::request<http::string_body> upload(http::verb::post, "/upload", 11);
      upload.set(http::field::host, "x");
      upload.body() = body;
      if (chunked) {
        upload.chunked(true);
      } else {
        upload.prepare_payload();
      }
      // Here Beast serializes the message itself, emitting chunk framing or the Content-Length set
      // by prepare_payload.
      auto [ec, n] = co_await http::async_write(client.stream, upload, kUseAwaitableTuple);
      CO_REQUIRE(!ec);
      auto receiving = client.Receive();
      auto response = co_await std::move(receiving);
      CO_REQUIRE(response.ok());
      EXPECT_TRUE(contains(response->body(), "\nbody-bytes: " + std::to_string(kSize) + "\n")) << chunked;
      EXPECT_TRUE(contains(response->body(), "\nbody-hash: " + std::to_string(testing::BodyHash(body)) + "\n"))
          << chunked;
    }
    auto sending = client.Send("GET /big?n=" + std::to_string(kSize) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    CO_REQUIRE(!co_await std::move(sending));
    auto receiving = client.Receive();
    auto download = co_await std::move(receiving);
    CO_REQUIRE(download.ok());
    // The size is required before the byte loop, which indexes up to kSize.
    CO_REQUIRE(download->body().size() == kSize);
    std::size_t wrong = 0;
    // Mismatches are counted, so a bad download gives one failure instead of one per byte;
    // PatternByte is the origin's own generator for /big.
    for (std::size_t i = 0; i < kSize; ++i) wrong += download->body()[i] != testing::PatternByte(i) ? 1 : 0;
    EXPECT_EQ(wrong, 0U);
  });
}

// A request announcing Expect: 100-continue must get the 100 interim answer before it sends its
// 5-byte body. The Expect header must still reach the origin.
TEST(Forwarder, ExpectContinueGetsTheGoAheadAndTheBodyArrives) {
  asio::io_context io;
  TestOrigin origin(io);
  Harness harness(io);
  harness.Run(forwarderTo("127.0.0.1", origin.Port()), [&](Harness& h) -> Awaitable<void> {
    Client client = h.Connect();
    auto sending = client.Send("POST /form HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    CO_REQUIRE(!co_await std::move(sending));
    // The body waits for the go-ahead, which comes once the target has had its chance to refuse.
    auto waiting = client.Receive();
    // Receive parses the 100 Continue as a message of its own, and the final 200 is read by the
    // next Receive.
    auto interim = co_await std::move(waiting);
    CO_REQUIRE(interim.ok());
    EXPECT_EQ(interim->result(), http::status::continue_);
    auto body = client.Send("hello");
    CO_REQUIRE(!co_await std::move(body));
    auto receiving = client.Receive();
    auto response = co_await std::move(receiving);
    CO_REQUIRE(response.ok());
    EXPECT_EQ(response->result(), http::status::ok);
    EXPECT_TRUE(contains(response->body(), "\nExpect: 100-continue\n")) << response->body();
    EXPECT_TRUE(contains(response->body(), "\nbody-bytes: 5\n")) << response->body();
    EXPECT_TRUE(contains(response->body(), "\nbody-hash: " + std::to_string(testing::BodyHash("hello")) + "\n"));
  });
}

// Each malformed head is sent on a fresh connection and must get an error status with the
// connection closed. Meanwhile a bystander connection, opened first, keeps getting 200 answers
// from the origin.
TEST(Forwarder, MalformedHeadsAnsweredOnTheirOwnStreamOnly) {
  const struct {
    std::string name;
    std::string bytes;
    http::status status;
  } cases[] = {
      {"not HTTP", "GARBAGE\r\n\r\n", http::status::bad_request},
      {"header without colon", "GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", http::status::bad_request},
      {"bad version", "GET / HTTP/9.x\r\nHost: x\r\n\r\n", http::status::bad_request},
      {"conflicting lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       http::status::bad_request},
      {"head too large", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n",
       http::status::request_header_fields_too_large},
  };
  asio::io_context io;
  TestOrigin origin(io);
  Harness harness(io);
  harness.Run(forwarderTo("127.0.0.1", origin.Port()), [&](Harness& h) -> Awaitable<void> {
    Client bystander = h.Connect();
    for (const auto& c : cases) {
      Client client = h.Connect();
      auto sending = client.Send(c.bytes);
      co_await std::move(sending);  // a head too large may be refused before all of it is written
      auto receiving = client.Receive();
      auto response = co_await std::move(receiving);
      if (!response.ok()) {
        ADD_FAILURE() << c.name << ": " << response.error();
        continue;
      }
      EXPECT_EQ(response->result(), c.status) << c.name;
      // A false keep_alive on an HTTP/1.1 response means Connection: close, matching the close
      // that SeesEnd then observes.
      EXPECT_FALSE(response->keep_alive()) << c.name;
      auto ending = client.SeesEnd();
      EXPECT_TRUE(co_await std::move(ending)) << c.name;
      // The session's other connection is served as before.
      auto asking = bystander.Send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
      CO_REQUIRE(!co_await std::move(asking));
      auto answering = bystander.Receive();
      auto answer = co_await std::move(answering);
      CO_REQUIRE(answer.ok());
      EXPECT_EQ(answer->result(), http::status::ok) << c.name;
    }
  });
}

// No origin runs here. The forwarder points at a port from FreeLoopbackPort, so dialling the
// target fails for both a plain request and a WebSocket upgrade.
TEST(Forwarder, UnreachableTargetIsBadGateway) {
  asio::io_context io;
  Harness harness(io);
  harness.Run(forwarderTo("127.0.0.1", FreeLoopbackPort()), [&](Harness& h) -> Awaitable<void> {
    const std::string requests[] = {
        "GET /page HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
    };
    for (const std::string& request : requests) {
      Client client = h.Connect();
      auto sending = client.Send(request);
      CO_REQUIRE(!co_await std::move(sending));
      auto receiving = client.Receive();
      auto response = co_await std::move(receiving);
      CO_REQUIRE(response.ok());
      // Both paths must answer with the same plain-text 502.
      EXPECT_EQ(response->result(), http::status::bad_gateway) << request;
      EXPECT_EQ(response->body(), "Bad Gateway") << request;
      EXPECT_EQ((*response)[http::field::content_type], "text/plain; charset=utf-8");
    }
  });
}

// A WebSocket upgrade is relayed as raw bytes: the origin answers 101 and echoes. A half close
// from the client must flow through and end the relay without losing echoed data.
TEST(Forwarder, WebSocketRelaysRawBytesBothWaysWithHalfClose) {
  asio::io_context io;
  TestOrigin origin(io);
  Harness harness(io);
  harness.Run(forwarderTo("127.0.0.1", origin.Port()), [&](Harness& h) -> Awaitable<void> {
    Client client = h.Connect();
    // The first frame follows the head at once, in the same write.
    auto sending = client.Send(
        "GET /ws HTTP/1.1\r\nHost: operator.example\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\nfirst;");
    CO_REQUIRE(!co_await std::move(sending));
    // head=true makes the parser skip any body, so it returns after the 101 head; echoed bytes
    // read along with it stay in client.buffer.
    auto receiving = client.Receive(/*head=*/true);
    auto upgraded = co_await std::move(receiving);
    CO_REQUIRE(upgraded.ok());
    EXPECT_EQ(upgraded->result(), http::status::switching_protocols);
    auto more = client.Send("second");
    CO_REQUIRE(!co_await std::move(more));
    // Closing the client's sending side lets the origin's echo copy see end of stream. The relay
    // then ends toward the client, which ends the read loop below.
    CO_REQUIRE(!client.stream.ShutdownSend());
    // Everything echoed comes back, then the end of the relay.
    std::string echoed(static_cast<const char*>(client.buffer.data().data()), client.buffer.size());
    client.buffer.consume(client.buffer.size());
    for (;;) {
      std::array<char, 256> chunk{};
      auto [ec, n] = co_await client.stream.async_read_some(asio::buffer(chunk), kUseAwaitableTuple);
      // Bytes are appended before the error check, so data returned by the last read is kept.
      echoed.append(chunk.data(), n);
      if (ec) break;
    }
    EXPECT_EQ(echoed, "first;second");
  });
}

// A client left idle on a keep-alive connection when Run cancels the forwarder must be closed by
// it, and Serve must still end without error.
TEST(Forwarder, ShutdownClosesIdleConnectionsAndServeSucceeds) {
  asio::io_context io;
  TestOrigin origin(io);
  Harness harness(io);
  // Held outside the body, so the connection outlives Run and can be checked after shutdown.
  std::optional<Client> idle;
  harness.Run(forwarderTo("127.0.0.1", origin.Port()), [&](Harness& h) -> Awaitable<void> {
    idle.emplace(h.Connect());
    auto sending = idle->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    CO_REQUIRE(!co_await std::move(sending));
    auto receiving = idle->Receive();
    auto response = co_await std::move(receiving);
    CO_REQUIRE(response.ok());
  });
  // Run has cancelled the forwarder and seen Serve succeed; the idle client was closed.
  corvane::testing::RunAsync(io, [&]() -> Awaitable<void> {
    auto ending = idle->SeesEnd();
    EXPECT_TRUE(co_await std::move(ending));
  });
}

}  // namespace
}  // namespace corvane::httpforward
