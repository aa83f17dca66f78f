#pragma once
// A forwarder serving in-memory client connections, the test's origin behind it, and the
// client's side of a connection: raw bytes out, parsed responses in.

#include <gtest/gtest.h>

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <functional>
#include <string>

#include "core/pipe_stream.h"
#include "core/stream_acceptor.h"
#include "httpforward/forwarder.h"
#include "httpforward/listener.h"
#include "testing/async.h"

namespace corvane::httpforward::testing {

namespace http = boost::beast::http;

// The client address the forwarder sees on every test connection.
inline constexpr const char* kClientAddress = "192.0.2.7:40000";

// A session's stream source fed by the test.
class ChannelAcceptor final : public StreamAcceptor {
 public:
  explicit ChannelAcceptor(const asio::any_io_executor& executor) : channel_(executor, 16) {}
  void Push(Stream stream) { channel_.try_send(ErrorCode{}, std::make_shared<Stream>(std::move(stream))); }
  Awaitable<Result<Stream>> Accept() override {
    auto [ec, stream] = co_await channel_.async_receive(kUseAwaitableTuple);
    if (ec) co_return Error::New("acceptor closed");
    co_return std::move(*stream);
  }
  void Close() override { channel_.close(); }
  bool IsClosed() const override { return !channel_.is_open(); }

 private:
  asio::experimental::channel<void(ErrorCode, std::shared_ptr<Stream>)> channel_;
};

// One client connection to the forwarder.
struct Client {
  Stream stream;
  boost::beast::flat_buffer buffer;

  Awaitable<ErrorCode> Send(std::string bytes) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), kUseAwaitableTuple);
    co_return ec;
  }
  // The next response, or the read error.
  Awaitable<Result<http::response<http::string_body>>> Receive(bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(256 << 20);
    parser.skip(head);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kUseAwaitableTuple);
    if (ec) co_return Error::FromCode(ec);
    co_return parser.release();
  }
  // True when the forwarder closed the connection (nothing more arrives).
  Awaitable<bool> SeesEnd() {
    std::array<char, 64> scratch{};
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), kUseAwaitableTuple);
    co_return buffer.size() == 0 && n == 0 && ec;
  }
};

class Harness {
 public:
  explicit Harness(asio::io_context& io) : io_(io), acceptor_(std::make_shared<ChannelAcceptor>(io.get_executor())) {}

  // A new connection served by the forwarder.
  Client Connect() {
    auto [forwarderSide, clientSide] =
        MakePipe(io_.get_executor(), PipeOptions{.localAddress = "127.0.0.1:8443", .remoteAddress = kClientAddress});
    acceptor_->Push(std::move(forwarderSide));
    return Client{std::move(clientSide), {}};
  }

  // Runs body while forwarder serves; then shuts it down and checks that serving ended
  // with success.
  void Run(std::shared_ptr<Forwarder> forwarder, std::function<Awaitable<void>(Harness&)> body) {
    using asio::experimental::awaitable_operators::operator&&;
    YamuxListener listener(acceptor_, YamuxListener::Source::kOwned);
    const CancelScopePtr ctx = CancelScope::New();
    corvane::testing::RunAsync(io_, [&]() -> Awaitable<void> {
      auto serving = forwarder->Serve(ctx, listener);
      auto testing = runThenCancel(body, *this, ctx);
      auto both = std::move(serving) && std::move(testing);
      const Error served = co_await std::move(both);
      EXPECT_FALSE(served) << served;
    });
  }

 private:
  static Awaitable<void> runThenCancel(const std::function<Awaitable<void>(Harness&)>& body, Harness& harness,
                                       CancelScopePtr ctx) {
    auto running = body(harness);
    co_await std::move(running);
    ctx->Cancel();
  }

  asio::io_context& io_;
  std::shared_ptr<ChannelAcceptor> acceptor_;
};

}  // namespace corvane::httpforward::testing
