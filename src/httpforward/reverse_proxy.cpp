// One request through the reverse proxy: the rewritten head and the streamed body to a
// pooled target connection, the target's response head (cleaned of hop-by-hop headers)
// and streamed body back. A failure before the response head reached the client is
// answered 502 "Bad Gateway"; a failure after it ends the client connection.

#include <boost/algorithm/string/predicate.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <vector>

#include "httpforward/exchange.h"
#include "httpforward/headers.h"
#include "logger/logger.h"

namespace corvane::httpforward {

namespace {

using logger::LogWarnf;

constexpr std::size_t kBodyChunk = 64 * 1024;
// How long the target may take to answer "Expect: 100-continue" before the body goes anyway.
constexpr std::chrono::seconds kExpectContinueTimeout{1};
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Streams the body the parser reads from in through the serializer to out, one chunk
// at a time; the head has been written already. Only kBodyChunk bytes are held at once.
template <bool isRequest>
Awaitable<ErrorCode> relayBody(Stream& out, Stream& in, beast::flat_buffer& inBuffer,
                               http::parser<isRequest, http::buffer_body>& parser,
                               http::serializer<isRequest, http::buffer_body>& serializer) {
  std::vector<char> chunk(kBodyChunk);
  // Beast reads as much as the buffer has room for: left at the size the head needed, a
  // body would arrive a few hundred bytes per read.
  inBuffer.reserve(kBodyChunk);
  auto& body = parser.get().body();
  do {
    if (!parser.is_done()) {
      body.data = chunk.data();
      body.size = chunk.size();
      auto [ec, n] = co_await http::async_read(in, inBuffer, parser, kUseAwaitableTuple);
      if (ec && ec != http::error::need_buffer) co_return ec;
      body.size = chunk.size() - body.size;
      body.data = chunk.data();
      body.more = !parser.is_done();
    } else {
      body.data = nullptr;
      body.size = 0;
      body.more = false;
    }
    auto [ec, n] = co_await http::async_write(out, serializer, kUseAwaitableTuple);
    if (ec && ec != http::error::need_buffer) co_return ec;
  } while (!parser.is_done() && !serializer.is_done());
  inBuffer.shrink_to_fit();  // an idle kept-alive connection holds only what is unparsed
  co_return ErrorCode{};
}

bool isInterim(http::status status) {
  const unsigned code = static_cast<unsigned>(status);
  return code >= 100 && code < 200 && status != http::status::switching_protocols;
}

bool hasNoBody(http::verb method, http::status status) {
  const unsigned code = static_cast<unsigned>(status);
  return method == http::verb::head || code < 200 || code == 204 || code == 304;
}

using ResponseParser = http::response_parser<http::buffer_body>;

void startResponse(std::optional<ResponseParser>& parser, bool head) {
  parser.emplace();
  parser->header_limit(kMaxHeaderBytes);
  parser->body_limit(boost::none);
  parser->skip(head);
}

// Reads the target's final response head, skipping interim ones.
Awaitable<ErrorCode> readFinalHead(Stream& target, beast::flat_buffer& buffer, std::optional<ResponseParser>& parser,
                                   bool head) {
  for (;;) {
    if (parser && parser->is_header_done()) {
      // A head read while waiting to send the body may be the final one already.
      if (!isInterim(parser->get().result())) co_return ErrorCode{};
      startResponse(parser, head);
    } else if (!parser) {
      startResponse(parser, head);
    }
    auto [ec, n] = co_await http::async_read_header(target, buffer, *parser, kUseAwaitableTuple);
    if (ec) co_return ec;
  }
}

// The failure of one attempt, and whether it may be retried on a fresh connection: a
// pooled connection the target had closed, before anything of the exchange was kept.
struct AttemptFailure {
  Error err;
  bool retry = false;
};

}  // namespace

Awaitable<bool> Forwarder::reverseProxy(Exchange& exchange) {
  Stream& client = *exchange.client;
  auto& parser = *exchange.request;
  auto& request = parser.get();
  const bool clientKeepAlive = request.keep_alive();
  const unsigned clientVersion = request.version();
  const http::verb method = request.method();
  const bool head = method == http::verb::head;
  const bool chunkedRequest = request.chunked();
  const bool expectContinue =
      !parser.is_done() && boost::iequals(request[http::field::expect], std::string_view("100-continue"));
  RewriteRequestHeaders(request, origin_.authority, exchange.clientIP);
  if (chunkedRequest) request.chunked(true);
  request.version(11);
  request.target(OriginForm(request.target()));

  auto badGateway = [&](const Error& err) -> Awaitable<bool> {
    LogWarnf("[HTTPForward] Session {}: proxy error for {} {}: {}", sessionID_, std::string(http::to_string(method)),
             exchange.path, err);
    const bool keep = clientKeepAlive && parser.is_done();
    auto answering = WritePlainResponse(client, http::status::bad_gateway, "Bad Gateway", clientVersion, keep);
    const ErrorCode ec = co_await std::move(answering);
    co_return keep && !ec;
  };

  for (int attempt = 0;; ++attempt) {
    auto getting = transport_->Get();
    Result<Transport::Connection> got = co_await std::move(getting);
    if (!got.ok()) {
      auto answering = badGateway(got.error());
      co_return co_await std::move(answering);
    }
    const bool reused = got->reused;
    auto target = std::make_shared<Stream>(std::move(got->stream));
    auto closeWhenForced = exchange.force->OnCancel([target] { target->Close(); });
    const bool mayRetry = reused && attempt == 0 && parser.is_done();

    beast::flat_buffer targetBuffer;
    std::optional<ResponseParser> response;
    http::request_serializer<http::buffer_body> requestOut(request);
    bool requestSent = true;
    std::optional<AttemptFailure> failure;
    {
      auto [ec, n] = co_await http::async_write_header(*target, requestOut, kUseAwaitableTuple);
      if (ec) failure = AttemptFailure{Error::FromCode(ec, "write request"), mayRetry};
    }
    if (!failure && !parser.is_done()) {
      bool sendBody = true;
      if (expectContinue) {
        // The target may refuse the body before it is sent; past the wait it goes anyway.
        target->SetReadDeadline(target->After(kExpectContinueTimeout));
        startResponse(response, head);
        auto [ec, n] = co_await http::async_read_header(*target, targetBuffer, *response, kUseAwaitableTuple);
        target->SetReadDeadline({});
        if (!ec) {
          sendBody = response->get().result() == http::status::continue_;
        } else if (!IsTimeout(ec)) {
          failure = AttemptFailure{Error::FromCode(ec, "read response")};
        }
        if (!failure && sendBody) {
          auto [cec, cn] = co_await asio::async_write(client, asio::buffer(kContinue), kUseAwaitableTuple);
          if (cec) failure = AttemptFailure{Error::FromCode(cec, "write 100 Continue")};
        }
      }
      if (!failure && sendBody) {
        auto sending = relayBody(*target, client, exchange.buffer, parser, requestOut);
        if (ErrorCode ec = co_await std::move(sending)) failure = AttemptFailure{Error::FromCode(ec, "request body")};
      }
      requestSent = sendBody;
    }
    if (!failure) {
      auto reading = readFinalHead(*target, targetBuffer, response, head);
      if (ErrorCode ec = co_await std::move(reading)) {
        failure = AttemptFailure{Error::FromCode(ec, "read response"), mayRetry && targetBuffer.size() == 0};
      }
    }
    if (failure) {
      target->Close();
      if (failure->retry) continue;
      auto answering = badGateway(failure->err);
      co_return co_await std::move(answering);
    }
    if (response->get().result() == http::status::switching_protocols) {
      target->Close();
      auto answering = badGateway(Error::New("unexpected 101 Switching Protocols"));
      co_return co_await std::move(answering);
    }

    auto& answer = response->get();
    const bool targetKeepAlive = answer.keep_alive();
    const bool chunkedAnswer = answer.chunked();
    const bool noBody = hasNoBody(method, answer.result()) || (response->is_done() && !chunkedAnswer);
    // A body that ends with the target's connection reaches an HTTP/1.1 client chunked.
    const bool untilClose = !noBody && !chunkedAnswer && !answer.has_content_length();
    bool keep = clientKeepAlive && parser.is_done() && !(untilClose && clientVersion < 11);
    RemoveHopByHopHeaders(answer);
    if (chunkedAnswer || (untilClose && clientVersion >= 11)) answer.chunked(true);
    answer.version(clientVersion);
    answer.keep_alive(keep);

    http::response_serializer<http::buffer_body> responseOut(answer);
    ErrorCode clientError;
    {
      auto [ec, n] = co_await http::async_write_header(client, responseOut, kUseAwaitableTuple);
      clientError = ec;
    }
    if (!clientError && !noBody) {
      auto relaying = relayBody(client, *target, targetBuffer, *response, responseOut);
      clientError = co_await std::move(relaying);
    }
    closeWhenForced.Reset();
    const bool targetReusable =
        !clientError && targetKeepAlive && requestSent && response->is_done() && targetBuffer.size() == 0;
    if (targetReusable) {
      transport_->Put(std::move(*target));
    } else {
      target->Close();
    }
    co_return keep && !clientError;
  }
}

}  // namespace corvane::httpforward
