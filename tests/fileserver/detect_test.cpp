#include "fileserver/detect.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/pipe_stream.h"
#include "testing/async.h"

namespace corvane::fileserver {
namespace {

using namespace std::chrono_literals;

// Everything the stream yields until its end.
Awaitable<std::string> ReadAll(Stream& stream) {
  std::string out;
  std::array<char, 256> buf{};
  while (true) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), kUseAwaitableTuple);
    out.append(buf.data(), n);
    if (ec) co_return out;
  }
}

struct DetectCase {
  const char* name;
  std::string sent;      // written before detection, then the writer closes
  std::size_t maxChunk;  // largest piece one pipe operation moves
  bool detected;
  std::string after;  // what the returned stream yields
};

void PrintTo(const DetectCase& c, std::ostream* os) { *os << c.name; }

class DetectTest : public ::testing::TestWithParam<DetectCase> {};

TEST_P(DetectTest, KeepsEveryByteOfOtherStreams) {
  const DetectCase& c = GetParam();
  asio::io_context io;
  corvane::testing::RunAsync(io, [&]() -> Awaitable<void> {
    auto [client, server] = MakePipe(io.get_executor(), PipeOptions{.maxChunk = c.maxChunk});
    auto [ec, n] = co_await asio::async_write(client, asio::buffer(c.sent), kUseAwaitableTuple);
    EXPECT_FALSE(ec);
    client.Close();
    auto detecting = IsFileTransferStream(std::move(server), 5s);
    auto detection = co_await std::move(detecting);
    EXPECT_EQ(detection.detected, c.detected);
    EXPECT_EQ(co_await ReadAll(detection.stream), c.after);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Streams, DetectTest,
    ::testing::Values(DetectCase{"magic_then_request", "CVFT{\"id\":\"1\"}", SIZE_MAX, true, "{\"id\":\"1\"}"},
                      DetectCase{"magic_byte_by_byte", "CVFT{}", 1, true, "{}"},
                      DetectCase{"magic_in_pairs", "CVFTxyz", 2, true, "xyz"},
                      DetectCase{"magic_alone", "CVFT", 3, true, ""},
                      DetectCase{"ssh_banner", "SSH-2.0-client\r\n", SIZE_MAX, false, "SSH-2.0-client\r\n"},
                      DetectCase{"ssh_banner_byte_by_byte", "SSH-2.0\r\n", 1, false, "SSH-2.0\r\n"},
                      DetectCase{"rdp_request", std::string("\x03\x00\x00\x13\x0e\xe0", 6), 5, false,
                                 std::string("\x03\x00\x00\x13\x0e\xe0", 6)},
                      DetectCase{"near_miss", "CVFX-more", 1, false, "CVFX-more"},
                      DetectCase{"lower_case_magic", "cvft{}", SIZE_MAX, false, "cvft{}"},
                      DetectCase{"magic_prefix_then_end", "CVF", 1, false, "CVF"},
                      DetectCase{"two_bytes_then_end", "ab", SIZE_MAX, false, "ab"},
                      DetectCase{"nothing_then_end", "", SIZE_MAX, false, ""}));

// A peer that sends fewer than four bytes and then waits is handed on once the wait
// ends, with those bytes first; bytes it sends later follow them.
TEST(DetectSilenceTest, ShortPrefixThenSilenceIsReplayed) {
  for (const std::string prefix : {"", "C", "CVF"}) {
    asio::io_context io;
    corvane::testing::RunAsync(io, [&]() -> Awaitable<void> {
      auto [client, server] = MakePipe(io.get_executor());
      auto [ec, n] = co_await asio::async_write(client, asio::buffer(prefix), kUseAwaitableTuple);
      EXPECT_FALSE(ec);
      auto detecting = IsFileTransferStream(std::move(server), 20ms);
      auto detection = co_await std::move(detecting);
      EXPECT_FALSE(detection.detected);
      std::string later = "T-later";
      auto [ec2, n2] = co_await asio::async_write(client, asio::buffer(later), kUseAwaitableTuple);
      EXPECT_FALSE(ec2);
      client.Close();
      EXPECT_EQ(co_await ReadAll(detection.stream), prefix + later);
    });
  }
}

// A client that speaks first with fewer than four bytes and then waits for an answer
// (a SOCKS5 greeting is three) is handed on as soon as a byte rules the magic out, not
// after the wait: with a wait of an hour, only the early end lets this test finish.
TEST(DetectSilenceTest, ABytePastWhichTheMagicCannotMatchEndsTheWait) {
  for (const std::string& prefix : {std::string("\x05\x01\x00", 3), std::string("CX"), std::string("CVFx")}) {
    asio::io_context io;
    corvane::testing::RunAsync(io, [&]() -> Awaitable<void> {
      auto [client, server] = MakePipe(io.get_executor());
      auto [ec, n] = co_await asio::async_write(client, asio::buffer(prefix), kUseAwaitableTuple);
      EXPECT_FALSE(ec);
      auto detecting = IsFileTransferStream(std::move(server), std::chrono::hours(1));
      auto detection = co_await std::move(detecting);
      EXPECT_FALSE(detection.detected);
      client.Close();
      EXPECT_EQ(co_await ReadAll(detection.stream), prefix);
    });
  }
}

// The wait is lifted after detection: a stream read later does not time out.
TEST(DetectSilenceTest, ClearsTheReadDeadline) {
  asio::io_context io;
  corvane::testing::RunAsync(io, [&]() -> Awaitable<void> {
    auto [client, server] = MakePipe(io.get_executor());
    std::string magic = "CVFT";
    auto [ec, n] = co_await asio::async_write(client, asio::buffer(magic), kUseAwaitableTuple);
    EXPECT_FALSE(ec);
    auto detecting = IsFileTransferStream(std::move(server), 20ms);
    auto detection = co_await std::move(detecting);
    EXPECT_TRUE(detection.detected);
    // Past the detection wait, so a deadline left in force would fail the read below.
    asio::steady_timer pause(io, 60ms);
    co_await pause.async_wait(asio::use_awaitable);
    std::string body = "x";
    auto [ec2, n2] = co_await asio::async_write(client, asio::buffer(body), kUseAwaitableTuple);
    EXPECT_FALSE(ec2);
    std::array<char, 1> got{};
    auto [ec3, n3] = co_await asio::async_read(detection.stream, asio::buffer(got), kUseAwaitableTuple);
    EXPECT_FALSE(ec3) << ec3.message();
    EXPECT_EQ(got[0], 'x');
  });
}

}  // namespace
}  // namespace corvane::fileserver
