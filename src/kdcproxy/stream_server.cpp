// HTTP/1.1 on one auxiliary stream: requests one after another, each read and each reply
// under its own time limit, until the stream ends.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "core/time_limit.h"
#include "kdcproxy/handler.h"

namespace corvane::kdcproxy {

namespace {

namespace http = boost::beast::http;

constexpr std::size_t kMaxHeader = 65536;
constexpr std::size_t kBodyChunk = 16384;

struct BodyRead {
  std::string body;
  bool complete = false;  // the whole body was read (the connection can carry another request)
  ErrorCode error;
};

// The first kMaxRequestBody bytes of the body; the rest stays unread.
Awaitable<BodyRead> readBody(Stream& stream, boost::beast::flat_buffer& buffer,
                             http::request_parser<http::buffer_body>& parser) {
  BodyRead out;
  char chunk[kBodyChunk];
  while (!parser.is_done() && out.body.size() < kMaxRequestBody) {
    const std::size_t room = std::min(sizeof chunk, kMaxRequestBody - out.body.size());
    parser.get().body().data = chunk;
    parser.get().body().size = room;
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kUseAwaitableTuple);
    out.body.append(chunk, room - parser.get().body().size);
    if (ec == http::error::need_buffer) continue;
    if (ec) {
      out.error = ec;
      co_return out;
    }
  }
  out.complete = parser.is_done();
  co_return out;
}

Awaitable<ErrorCode> writeReply(Stream& stream, unsigned version, const HttpReply& reply, bool keepAlive) {
  http::response<http::string_body> response{static_cast<http::status>(reply.status), version};
  response.set(http::field::content_type, reply.contentType);
  if (reply.contentType.starts_with("text/plain")) response.set("X-Content-Type-Options", "nosniff");
  response.body() = reply.body;
  response.keep_alive(keepAlive);
  response.prepare_payload();
  stream.SetWriteDeadline(stream.After(kStreamWriteTimeout));
  auto [ec, n] = co_await http::async_write(stream, response, kUseAwaitableTuple);
  co_return ec;
}

// What a client gets for a request that cannot be parsed; the connection then ends.
HttpReply malformedReply(ErrorCode ec) {
  if (ec == http::error::header_limit) {
    return {.status = 431, .contentType = "text/plain; charset=utf-8", .body = "431 Request Header Fields Too Large"};
  }
  return {.status = 400, .contentType = "text/plain; charset=utf-8", .body = "400 Bad Request"};
}

bool isEndOfInput(ErrorCode ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::error::connection_reset || IsTimeout(ec);
}

}  // namespace

Awaitable<void> Handler::HandleStream(CancelScopePtr cancel, Stream stream) const {
  auto serving = [](const Handler* self, CancelScopePtr cancel, Stream& stream) -> Awaitable<Result<bool>> {
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::buffer_body> parser;
      parser.header_limit(kMaxHeader);
      parser.body_limit(boost::none);  // the body is read up to kMaxRequestBody below
      stream.SetReadDeadline(stream.After(kStreamReadTimeout));
      auto [headerErr, n] = co_await http::async_read_header(stream, buffer, parser, kUseAwaitableTuple);
      if (headerErr) {
        if (!isEndOfInput(headerErr)) co_await writeReply(stream, 11, malformedReply(headerErr), false);
        co_return true;
      }
      const auto& request = parser.get();
      const unsigned version = request.version();
      bool keepAlive = request.keep_alive();
      HttpReply reply;
      // The body is read before answering; only its first kMaxRequestBody bytes are
      // kept, and a connection whose body was not read to the end carries no further
      // request.
      auto reading = readBody(stream, buffer, parser);
      BodyRead body = co_await std::move(reading);
      if (request.method() != http::verb::post) {
        reply = HttpReply{.status = 405, .contentType = "text/plain; charset=utf-8", .body = "method not allowed\n"};
        keepAlive = keepAlive && !body.error && body.complete;
      } else {
        if (body.error) {
          if (isEndOfInput(body.error)) co_return true;
          reply = HttpReply{
              .status = 400, .contentType = "text/plain; charset=utf-8", .body = "failed to read request body\n"};
          keepAlive = false;
        } else {
          keepAlive = keepAlive && body.complete;
          auto answering = self->ServeKdcProxyRequest(cancel, std::move(body.body));
          reply = co_await std::move(answering);
        }
      }
      auto writing = writeReply(stream, version, reply, keepAlive);
      if (ErrorCode ec = co_await std::move(writing); ec || !keepAlive) co_return true;
    }
  };
  // The session's end cancels whatever is pending on the stream.
  auto served = UnlessCancelled(cancel, serving(this, cancel, stream), ErrContextCanceled());
  (void)co_await std::move(served);
  stream.Close();
}

}  // namespace corvane::kdcproxy
