/*
 * Checks how ServeSessionStream routes an auxiliary stream by the type in its forwarding header.
 * Each test spawns the agent's side of an in-memory pipe as stream #1 in the session's task group.
 * It writes a header, plus an HTTP request for Kerberos, from the operator's side. It then waits
 * for the group to finish before reading the captured log. A Kerberos-typed stream is answered by
 * the KDC proxy handler, while an unknown type is logged as a warning and the stream is closed
 * without a reply.
 */
#include "tunnels/session_streams.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "core/pipe_stream.h"
#include "fileserver/server.h"
#include "forwarding/auxstream.h"
#include "kdcproxy/handler.h"
#include "testing/async.h"
#include "tunnels/log_capture.h"
#include "tunnels/transports_double.h"
#include "tunnels/tunnels_testing.h"

namespace corvane::tunnels {
namespace {

using tunnels::testing::kFuture;

namespace http = boost::beast::http;
using testing::LogCapture;
using testing::NewSession;

// The services of a session with no drives whose Kerberos streams reach a KDC proxy.
SessionServices servicesWithKdcProxy(LogCapture& log) {
  // Starts from the shared no-drive services so that the only addition is a KDC proxy built with
  // default options.
  SessionServices services = tunnels::testing::ServicesWith(log);
  services.kdcProxy = std::make_shared<kdcproxy::Handler>(kdcproxy::Handler::Options{});
  return services;
}

// Serves the agent's end of a new pipe as stream #1 of session (whose target port is
// never dialled) and gives back the operator's end.
Awaitable<Stream> serveOneStream(LogCapture& log, const std::shared_ptr<SessionTunnel>& session) {
  const auto executor = co_await asio::this_coro::executor;
  auto [operatorSide, agentSide] = MakePipe(executor);
  // The stream is spawned into session->wg rather than awaited, so the caller can talk to it while
  // it is served and later wait on the group for it to end.
  session->wg.Spawn(executor,
                    ServeSessionStream(servicesWithKdcProxy(log), session, std::move(agentSide), 1, "127.0.0.1", 9));
  co_return std::move(operatorSide);
}

TEST(SessionStreams, AKerberosAuxiliaryStreamIsServedByTheKdcProxy) {
  asio::io_context io;
  corvane::testing::RunAsync(io, [&]() -> Awaitable<void> {
    LogCapture log;
    auto session = NewSession("s-1", kFuture);
    Stream operatorSide = co_await serveOneStream(log, session);
    // The header carries an empty host and port 88, and the request uses GET, which the KDC proxy
    // answers with 405 and the body checked below.
    const std::string request =
        forwarding::EncodeHeader({.StreamType = forwarding::kStreamTypeKKDCP, .Host = "", .Port = 88}) +
        "GET /KdcProxy HTTP/1.1\r\nHost: kdc\r\nConnection: close\r\n\r\n";
    auto [writeError, n] = co_await asio::async_write(operatorSide, asio::buffer(request), kUseAwaitableTuple);
    CO_REQUIRE(!writeError);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    auto [readError, m] = co_await http::async_read(operatorSide, buffer, response, kUseAwaitableTuple);
    CO_REQUIRE(!readError);
    EXPECT_EQ(response.result_int(), 405U);
    EXPECT_EQ(response.body(), "method not allowed\n");
    // Waiting on the task group makes sure the serving coroutine has finished, and so has logged,
    // before the log is read.
    co_await session->wg.Wait();
    EXPECT_TRUE(log.has("debug: Session s-1 stream #1: KKDCP request detected"));
    operatorSide.Close();
  });
}

TEST(SessionStreams, AnUnknownAuxiliaryStreamTypeIsRefused) {
  asio::io_context io;
  corvane::testing::RunAsync(io, [&]() -> Awaitable<void> {
    LogCapture log;
    auto session = NewSession("s-1", kFuture);
    Stream operatorSide = co_await serveOneStream(log, session);
    // Type 2 is not one the server accepts, so the stream is refused after the header alone, with
    // no body sent.
    const std::string header = forwarding::EncodeHeader({.StreamType = 2, .Host = "", .Port = 88});
    auto [writeError, n] = co_await asio::async_write(operatorSide, asio::buffer(header), kUseAwaitableTuple);
    CO_REQUIRE(!writeError);
    co_await session->wg.Wait();
    EXPECT_TRUE(log.has("warn: Session s-1 stream #1: unknown auxiliary stream type 0x02"));
    char byte;
    // A stream closed by the server shows up as eof on the operator's side, and a one-byte read is
    // enough to see it.
    auto [readError, k] = co_await operatorSide.async_read_some(asio::buffer(&byte, 1), kUseAwaitableTuple);
    EXPECT_EQ(readError, asio::error::eof);
    operatorSide.Close();
  });
}

}  // namespace
}  // namespace corvane::tunnels
