/*
 * Tests the web proxy session handler. Each test builds a session with webProxySession, runs
 * HandleWebProxySession on an io_context and checks the log lines it captures. A missing or
 * unusable target configuration must end the handler with a logged reason. A good one must turn
 * each accepted stream into an HTTP connection to a local test origin until the session is
 * cancelled. An expiry already passed must end it as a completion.
 */
#include "tunnels/web_proxy_session.h"

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/pipe_stream.h"
#include "core/task_group.h"
#include "fileserver/server.h"
#include "httpforward/test_origin.h"
#include "testing/async.h"
#include "tunnels/log_capture.h"
#include "tunnels/transports_double.h"
#include "tunnels/tunnels_testing.h"

namespace corvane::tunnels {
namespace {

using tunnels::testing::kFuture;
using tunnels::testing::ServicesWith;

namespace http = boost::beast::http;
using testing::LogCapture;
using testing::NewSession;
using testing::QueuedAcceptor;

// Builds session s-1 with protocol web. A config is attached under target t-1, while nullopt
// clears Target so the handler finds no target at all.
std::shared_ptr<SessionTunnel> webProxySession(std::optional<TargetConfig> config, Time expiresAt = kFuture) {
  auto session = NewSession("s-1", expiresAt);
  session->Protocol = "web";
  if (config) {
    session->Target = TargetInfo{.TargetID = "t-1", .TargetConfig = std::move(config)};
  } else {
    session->Target.reset();
  }
  return session;
}

// Each case pairs a configuration with the one log line it must produce; the uppercase HTTPS case
// expects rejection, so the scheme check must not fold case.
TEST(WebProxySession, UnusableConfigurationEndsTheHandler) {
  const struct {
    std::optional<TargetConfig> config;
    std::string line;
  } cases[] = {
      {std::nullopt, "error: Web proxy session s-1 missing target config"},
      {TargetConfig{.TargetType = "web-proxy", .TargetPort = 80},
       "warn: Failed to create HTTP forwarder for session s-1: target host is required"},
      {TargetConfig{.TargetType = "web-proxy", .TargetHost = "h", .TargetPort = 0},
       "warn: Failed to create HTTP forwarder for session s-1: target port must be positive"},
      {TargetConfig{.TargetType = "web-proxy", .TargetHost = "h", .TargetPort = 80, .TargetScheme = "HTTPS"},
       "warn: Failed to create HTTP forwarder for session s-1: target scheme must be http or https"},
  };
  asio::io_context io;
  // Every case gets a fresh LogCapture and session, so a line logged by one case cannot satisfy
  // the next; only the io_context is shared.
  for (const auto& c : cases) {
    LogCapture log;
    auto session = webProxySession(c.config);
    corvane::testing::RunAsync(io, [&]() -> Awaitable<void> {
      auto handling = HandleWebProxySession(ServicesWith(log), session);
      co_await std::move(handling);
    });
    // Streaming the expected line makes a failure name the configuration that did not log it.
    EXPECT_TRUE(log.has(c.line)) << c.line;
  }
}

TEST(WebProxySession, StreamsAreHTTPConnectionsToTheTargetUntilTheSessionStops) {
  asio::io_context io;
  httpforward::testing::TestOrigin origin(io);
  LogCapture log;
  const std::string port = std::to_string(origin.Port());
  auto session = webProxySession(TargetConfig{
      .TargetType = "web-proxy", .TargetHost = "127.0.0.1", .TargetPort = origin.Port(), .ProxyHostname = "p.example"});
  // The handler takes its streams from this acceptor; the test pushes the agent end of a pipe into
  // its queue before spawning the handler.
  auto acceptor = std::make_shared<QueuedAcceptor>();
  session->Acceptor = acceptor;
  corvane::testing::RunAsync(io, [&]() -> Awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    // The handler gets agentSide as an accepted stream and operatorSide stays with the test, so
    // bytes written there reach the origin through the forwarder.
    auto [agentSide, operatorSide] = MakePipe(executor);
    acceptor->queue.push_back(std::move(agentSide));
    TaskGroup handler;
    handler.Spawn(executor, HandleWebProxySession(ServicesWith(log), session));

    const std::string request = "GET /app HTTP/1.1\r\nHost: web.example\r\n\r\n";
    co_await asio::async_write(operatorSide, asio::buffer(request), kUseAwaitableTuple);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    auto [ec, n] = co_await http::async_read(operatorSide, buffer, response, kUseAwaitableTuple);
    CO_REQUIRE(!ec);
    // The origin's body is expected to echo the method and path first, then each header on its own
    // line.
    EXPECT_TRUE(response.body().starts_with("GET /app\n")) << response.body();
    EXPECT_NE(response.body().find("\nHost: 127.0.0.1:" + port + "\n"), std::string::npos) << response.body();

    // Cancelling the session is what stops the handler; Close is awaited so the handler has
    // finished and logged its completion before the log is checked.
    session->cancel->Cancel();
    auto closing = handler.Close();
    co_await std::move(closing);
  });
  // The target prints with nothing before ://, since this config sets no TargetScheme.
  EXPECT_TRUE(log.has("info: Starting web proxy session s-1 (target: ://127.0.0.1:" + port + ", proxy: p.example)"));
  EXPECT_TRUE(log.has("info: Web proxy session s-1 completed"));
}

TEST(WebProxySession, ExpiryShutsTheForwarderDownAsACompletion) {
  asio::io_context io;
  LogCapture log;
  // The expiry is long past, so the handler is expected to end without any stream being sent.
  auto session = webProxySession(TargetConfig{.TargetType = "web-proxy", .TargetHost = "127.0.0.1", .TargetPort = 9},
                                 Time::FromUnix(1'000'000'000));
  corvane::testing::RunAsync(io, [&]() -> Awaitable<void> {
    auto handling = HandleWebProxySession(ServicesWith(log), session);
    co_await std::move(handling);
  });
  EXPECT_TRUE(log.has("info: Web proxy session s-1 completed"));
  // Expiry must end the handler without tripping the session's cancel, yet still be logged as a
  // completion.
  EXPECT_FALSE(session->cancel->IsCancelled());
}

}  // namespace
}  // namespace corvane::tunnels
