#include "netproxy/socks5_handshake.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <string>
#include <vector>

#include "core/pipe_stream.h"
#include "testing/async.h"

namespace corvane::netproxy {
namespace {

using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator&&;

struct Exchange {
  std::string request;  // what the client must send
  std::string reply;    // the proxy's answer
};

// Plays the proxy through script, stopping at the first read or write that fails; then
// reads to the end. Returns the error that ended it.
Awaitable<ErrorCode> PlayProxy(Stream& proxy, const std::vector<Exchange>& script) {
  for (const auto& step : script) {
    std::string got(step.request.size(), '\0');
    auto [ec, n] = co_await asio::async_read(proxy, asio::buffer(got), kUseAwaitableTuple);
    if (ec) co_return ec;
    EXPECT_EQ(got, step.request);
    auto [writeError, written] = co_await asio::async_write(proxy, asio::buffer(step.reply), kUseAwaitableTuple);
    if (writeError) co_return writeError;
  }
  char c;
  auto [ec, n] = co_await proxy.async_read_some(asio::buffer(&c, 1), kUseAwaitableTuple);
  EXPECT_EQ(n, 0u) << "the client sent more than the handshake";
  co_return ec;
}

// Every read and write of the client's handshake fails in turn, until it has no more to
// fail: each failure must come back as an error naming the step and carrying the cause,
// and leave the stream closed (the proxy reads its end).
TEST(SOCKS5Handshake, EachFailedOperationEndsInACleanErrorAndAClosedStream) {
  const socks5::Credentials credentials{"operator", "s3cret"};
  const auto target = socks5::MakeAddress("target.example", 443);
  ASSERT_TRUE(target.ok());
  // The bound address is a name, so the reply arrives in two reads.
  const std::string connectReply = std::string("\x05\x00\x00\x03\x09", 5) + "localhost" + std::string("\x01\xbb", 2);
  for (const bool withCredentials : {false, true}) {
    std::vector<Exchange> script{{socks5::EncodeGreeting(withCredentials),
                                  withCredentials ? std::string("\x05\x02", 2) : std::string("\x05\x00", 2)}};
    if (withCredentials) script.push_back({socks5::EncodeAuthRequest(credentials), std::string("\x01\x00", 2)});
    script.push_back({socks5::EncodeConnectRequest(*target), connectReply});
    const std::optional<socks5::Credentials> offered =
        withCredentials ? std::optional(credentials) : std::optional<socks5::Credentials>();

    std::size_t failed = 0;
    for (std::size_t failAt = 1;; ++failAt) {
      ASSERT_LE(failAt, 64u) << "the handshake never completed";
      bool completed = false;
      asio::io_context io;
      testing::RunAsync(io, [&]() -> Awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [client, proxy] = MakePipe(ex, PipeOptions{.maxChunk = 5, .failAt = failAt});
        auto handshake = [&]() -> Awaitable<void> {
          auto result = co_await HandshakeSOCKS5(std::move(client), offered, *target, 30s);
          if (result.ok()) {
            completed = true;
            result->Close();
            co_return;
          }
          const std::string& text = result.error().Text();
          EXPECT_TRUE(Is(result.error(), asio::error::connection_reset)) << text;
          EXPECT_TRUE(text.rfind("write to proxy: ", 0) == 0 || text.rfind("read from proxy: ", 0) == 0) << text;
        };
        auto both = handshake() && PlayProxy(proxy, script);
        // The proxy finds the client's end closed: reading, or still writing its answer.
        const ErrorCode proxyEnd = co_await std::move(both);
        EXPECT_TRUE(proxyEnd == asio::error::eof || proxyEnd == asio::error::broken_pipe)
            << "operation " << failAt << ": " << proxyEnd.message();
      });
      if (completed) break;
      ++failed;
    }
    // Every exchange has at least a write and a read that can fail.
    EXPECT_GE(failed, 2 * script.size()) << (withCredentials ? "with" : "without") << " credentials";
  }
}

}  // namespace
}  // namespace corvane::netproxy
