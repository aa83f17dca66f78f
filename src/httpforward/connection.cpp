// The request loop of one client connection: keep-alive with the server's time limits,
// malformed heads answered and the connection closed, each request dispatched to the
// reverse proxy or the WebSocket relay.

#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <atomic>

#include "httpforward/exchange.h"
#include "httpforward/headers.h"
#include "logger/logger.h"

namespace corvane::httpforward {

namespace {

using logger::LogDebugf;

constexpr std::size_t kFirstReadSize = 4096;

// The answer to a request head that cannot be served, as net/http servers give it; the
// connection is closed after it. Empty when the head was not malformed (the client went
// away, or a time limit passed): nothing is answered then.
std::string_view malformedHeadAnswer(const ErrorCode& ec) {
  // Errors outside beast's HTTP category, such as socket errors or a passed deadline, get no
  // answer.
  if (ec.category() != http::make_error_code(http::error::bad_target).category()) return {};
  // Both mean the client stopped sending before a complete head, so there is nobody to answer.
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return {};
  if (ec == http::error::header_limit) {
    return "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
           "Connection: close\r\n\r\n431 Request Header Fields Too Large";
  }
  return "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
         "400 Bad Request";
}

}  // namespace

// prepare_payload sets Content-Length from the body; the caller's version and keepAlive decide the
// status line and the Connection header.
Awaitable<ErrorCode> WritePlainResponse(Stream& client, http::status status, std::string_view text, unsigned version,
                                        bool keepAlive) {
  http::response<http::string_body> response(status, version);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.body() = std::string(text);
  response.keep_alive(keepAlive);
  response.prepare_payload();
  auto [ec, n] = co_await http::async_write(client, response, kUseAwaitableTuple);
  co_return ec;
}

std::string OriginForm(std::string_view target) {
  if (target.empty()) return "/";
  if (target.front() == '/' || target == "*") return std::string(target);
  const std::size_t scheme = target.find("://");
  if (scheme == std::string_view::npos) return std::string(target);
  const std::size_t path = target.find_first_of("/?", scheme + 3);
  if (path == std::string_view::npos) return "/";
  if (target[path] == '?') return "/" + std::string(target.substr(path));
  return std::string(target.substr(path));
}

std::string_view TargetPath(std::string_view target) { return target.substr(0, target.find('?')); }

Awaitable<void> Forwarder::ServeConnection(Stream stream, CancelScopePtr shutdown, CancelScopePtr force) {
  Exchange exchange;
  exchange.client = std::make_shared<Stream>(std::move(stream));
  exchange.clientIP = ClientIP(exchange.client->RemoteAddress());
  exchange.force = force;
  const std::shared_ptr<Stream>& client = exchange.client;
  // Shared with the shutdown callback: a shutdown closes the connection only while the loop waits
  // for a new request, so a request in progress runs to its end unless force fires.
  auto idle = std::make_shared<std::atomic<bool>>(false);
  auto closeWhenIdle = shutdown->OnCancel([client, idle] {
    if (idle->load()) client->Close();
  });
  auto closeWhenForced = force->OnCancel([client] { client->Close(); });
  bool first = true;
  while (!shutdown->IsCancelled()) {
    // Bytes left over from a pipelined request are parsed first, without waiting for a new read.
    if (exchange.buffer.size() == 0) {
      // Between requests the connection is idle: a shutdown closes it at once.
      client->SetReadDeadline(client->After(first ? kServerReadTimeout : kServerIdleTimeout));
      // Checked again after the flag is set: a shutdown that came before the store saw idle false
      // and did not close, so it must end the loop here.
      idle->store(true);
      if (shutdown->IsCancelled()) break;
      auto space = exchange.buffer.prepare(kFirstReadSize);
      auto [ec, n] = co_await client->async_read_some(space, kUseAwaitableTuple);
      idle->store(false);
      // Any read error ends the connection, including an expired deadline.
      if (ec) break;
      exchange.buffer.commit(n);
    }
    // After the first request, the wait between requests uses the idle limit (120 s) instead of
    // the read limit (60 s).
    first = false;
    auto serving = serveRequest(exchange);
    // False means the connection cannot carry another request.
    if (!co_await std::move(serving)) break;
  }
  client->Close();
}

Awaitable<bool> Forwarder::serveRequest(Exchange& exchange) {
  Stream& client = *exchange.client;
  // The whole head must arrive within 60 s; the write deadline starts only once the head is
  // parsed.
  client.SetReadDeadline(client.After(kServerReadTimeout));
  client.SetWriteDeadline({});
  // emplace replaces the previous request's parser, so each request starts with fresh parser state
  // and limits.
  auto& parser = exchange.request.emplace();
  parser.header_limit(kMaxHeaderBytes);
  // Bodies have no size cap here; they stream through buffer_body rather than being held whole.
  parser.body_limit(boost::none);
  auto [ec, n] = co_await http::async_read_header(client, exchange.buffer, parser, kUseAwaitableTuple);
  if (ec) {
    const std::string_view answer = malformedHeadAnswer(ec);
    if (!answer.empty()) {
      LogDebugf("[HTTPForward] Session {}: bad request head: {}", sessionID_, ec.message());
      client.SetWriteDeadline(client.After(kServerWriteTimeout));
      // The write result is ignored because the connection is closed either way.
      co_await asio::async_write(client, asio::buffer(answer), kUseAwaitableTuple);
    }
    co_return false;
  }
  client.SetWriteDeadline(client.After(kServerWriteTimeout));
  const auto& request = parser.get();
  exchange.path = std::string(TargetPath(request.target()));
  LogDebugf("[HTTPForward] Session {}: {} {}", sessionID_, std::string(request.method_string()), exchange.path);
  // An upgraded connection belongs to the relay from then on and is never read for another
  // request.
  if (IsWebSocketUpgrade(request)) {
    auto relaying = handleWebSocket(exchange);
    co_await std::move(relaying);
    co_return false;
  }
  auto proxying = reverseProxy(exchange);
  // reverseProxy's result decides whether the loop reads another request on this connection.
  co_return co_await std::move(proxying);
}

}  // namespace corvane::httpforward
