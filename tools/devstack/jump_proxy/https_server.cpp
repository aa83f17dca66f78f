/*
 * Serves one API connection: a TLS handshake, then HTTP requests read and answered one at a time
 * through Api::Handle, each printed as method, path and status. The loop ends when the peer stops,
 * a deadline passes, keep-alive ends or the stop scope is cancelled.
 */
#include "jump_proxy/https_server.h"

#include <fmt/format.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "jump_proxy/print.h"
#include "jump_proxy/tls.h"

namespace corvane::devstack {

namespace http = boost::beast::http;

namespace {

constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr auto kIdleLimit = std::chrono::minutes(1);
constexpr auto kWriteLimit = std::chrono::seconds(30);

// Only the path is printed; the query is cut off.
std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

Awaitable<void> ServeApiConnection(Api& api, std::shared_ptr<asio::ssl::context> tls, asio::ip::tcp::socket socket,
                                   CancelScopePtr stop) {
  auto accepted = co_await AcceptTls(std::move(socket), std::move(tls), kHandshakeLimit);
  if (!accepted.ok()) {
    PrintLine(fmt::format("api: {}", accepted.error()));
    co_return;
  }
  auto stream = std::make_shared<Stream>(std::move(accepted->stream));
  // Cancelling the stop scope closes the stream; the lambda keeps its own reference, and the
  // registration lasts as long as this coroutine.
  const auto registration = stop->OnCancel([stream] { stream->Close(); });
  // The buffer outlives each request, so bytes of a pipelined next request that were read early
  // are kept for the next read.
  boost::beast::flat_buffer buffer;
  for (;;) {
    Request request;
    // The idle deadline covers the wait for a whole request and is cleared before handling.
    stream->SetReadDeadline(stream->After(kIdleLimit));
    auto [readError, n] = co_await http::async_read(*stream, buffer, request, kUseAwaitableTuple);
    if (readError) break;
    stream->SetReadDeadline({});
    Response response = api.Handle(request);
    PrintLine(fmt::format("{} {} {}", std::string_view(request.method_string()),
                          pathOf(std::string_view(request.target())), response.result_int()));
    const bool keepAlive = response.keep_alive();
    stream->SetWriteDeadline(stream->After(kWriteLimit));
    auto [writeError, written] = co_await http::async_write(*stream, response, kUseAwaitableTuple);
    if (writeError || !keepAlive) break;
  }
  stream->Close();
}

}  // namespace corvane::devstack
