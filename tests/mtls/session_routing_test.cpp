// The session routing header and the web-proxy request line, over in-memory streams.

#include "mtls/session_routing.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/pipe_stream.h"
#include "mtls/host_port_relay.h"
#include "testing/async.h"

namespace corvane::mtls {
namespace {

// Writes input into one end of a pipe (then closes it) and runs read on the other.
template <class T, class Read>
T readFrom(asio::io_context& io, std::string input, Read read, PipeOptions options = {}) {
  // The whole input is written and the writer closed before read starts, so the reader sees the
  // input followed by end of stream; options such as maxChunk shape how the reader receives the
  // bytes.
  return testing::RunCoroutine<T>(io, [&]() -> Awaitable<T> {
    auto [writer, reader] = MakePipe(co_await asio::this_coro::executor, options);
    auto [ec, n] = co_await asio::async_write(writer, asio::buffer(input), kUseAwaitableTuple);
    EXPECT_FALSE(ec);
    writer.Close();
    co_return co_await read(reader);
  });
}

TEST(SessionRoutingHeader, EncodesNamesOfOneTo255Bytes) {
  const std::string longest(255, 'n');
  auto header = EncodeSessionRoutingHeader(longest);
  ASSERT_TRUE(header.ok()) << header.error();
  // The header is the four bytes "CSRT", one length byte and the name: 255 gives 0xff and 260
  // bytes in all, and "s" gives 0x01 and 6 bytes.
  EXPECT_EQ(*header, std::string("CSRT\xff", 5) + longest);
  EXPECT_EQ(*EncodeSessionRoutingHeader("s"), std::string("CSRT\x01s", 6));

  // 0 and 256 are the lengths just outside 1..255.
  for (std::size_t length : {std::size_t{0}, std::size_t{256}}) {
    auto refused = EncodeSessionRoutingHeader(std::string(length, 'n'));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Text(), "session ID length " + std::to_string(length) + " out of range [1,255]");
  }
}

TEST(SessionRoutingHeader, ReadsWhatItWritesAndLeavesThePayload) {
  asio::io_context io;
  // A 1-byte chunk hands the header to the reader one byte at a time, while 64 KiB hands over
  // everything at once; both must give the same name and leave the 7-byte payload unread.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{64 * 1024}}) {
    auto [name, payload] = readFrom<std::pair<std::string, std::string>>(
        io, *EncodeSessionRoutingHeader("session-42") + "payload",
        [](Stream& s) -> Awaitable<std::pair<std::string, std::string>> {
          auto name = co_await ReadSessionRoutingHeader(s);
          EXPECT_TRUE(name.ok()) << name.error();
          std::string rest(7, '\0');
          co_await asio::async_read(s, asio::buffer(rest), kUseAwaitableTuple);
          co_return std::make_pair(name.ok() ? *name : "", rest);
        },
        PipeOptions{.maxChunk = chunk});
    EXPECT_EQ(name, "session-42");
    EXPECT_EQ(payload, "payload");
  }
}

TEST(SessionRoutingHeader, RefusesBadHeaders) {
  struct Case {
    std::string input;
    std::string wantPrefix;
  };
  // The cases are: wrong first four bytes, reported in hex; a zero length byte; input that ends
  // inside the magic; and a length of 5 followed by only 2 bytes.
  const Case cases[] = {
      {std::string("XSRT\x03"
                   "abc",
                   8),
       "invalid magic: 58535254"},
      {std::string("CSRT\x00", 5), "empty session ID in header"},
      {"CSR", "read header: "},
      {std::string("CSRT\x05"
                   "ab",
                   7),
       "read session ID: "},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    auto name = readFrom<Result<std::string>>(io, c.input, [](Stream& s) { return ReadSessionRoutingHeader(s); });
    ASSERT_FALSE(name.ok()) << c.wantPrefix;
    EXPECT_EQ(name.error().Text().rfind(c.wantPrefix, 0), 0u) << name.error();
  }
}

TEST(HostPortLine, ParsesOrRefusesTheRequestLine) {
  struct Case {
    std::string input;
    std::string wantHost;
    int64_t wantPort;
    std::string wantError;  // empty: success
  };
  // Leading spaces, tabs and a trailing "\r\n" are accepted. Port 0 parses here, and the range is
  // checked later by the web-proxy endpoint. Twenty nines exceed the 64-bit range. 512 bytes
  // without a line feed are refused as too long.
  const Case cases[] = {
      {"example.com 8080\n", "example.com", 8080, ""},
      {"  10.0.0.1\t 22 \r\n", "10.0.0.1", 22, ""},
      {"example.com 0\n", "example.com", 0, ""},  // the caller checks the range
      {"example.com\n", "", 0, "invalid target format: expected 'host port'"},
      {"a b c\n", "", 0, "invalid target format: expected 'host port'"},
      {"example.com http\n", "", 0, "invalid port: parsing \"http\": invalid syntax"},
      {"example.com 99999999999999999999\n", "", 0,
       "invalid port: parsing \"99999999999999999999\": value out of range"},
      {std::string(512, 'x'), "", 0, "target line too long"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    auto parsed = readFrom<Result<HostPort>>(io, c.input, [](Stream& s) { return ReadHostPortLine(s); });
    if (c.wantError.empty()) {
      ASSERT_TRUE(parsed.ok()) << parsed.error();
      EXPECT_EQ(parsed->host, c.wantHost);
      EXPECT_EQ(parsed->port, c.wantPort);
    } else {
      ASSERT_FALSE(parsed.ok()) << c.input;
      EXPECT_EQ(parsed.error().Text(), c.wantError);
    }
  }
  // Input that ends before any line feed fails as a read error, not a parse error.
  auto cut = readFrom<Result<HostPort>>(io, "example.com 80", [](Stream& s) { return ReadHostPortLine(s); });
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().Text().rfind("failed to read target line: ", 0), 0u) << cut.error();
}

TEST(HostPortLine, ConsumesNothingAfterTheLine) {
  asio::io_context io;
  // The request line is "h 1\n"; the 16 bytes read afterwards are exactly "GET / HTTP/1.0\r\n",
  // which shows the parser did not read past its line feed.
  auto rest = readFrom<std::string>(io, "h 1\nGET / HTTP/1.0\r\n", [](Stream& s) -> Awaitable<std::string> {
    auto parsed = co_await ReadHostPortLine(s);
    EXPECT_TRUE(parsed.ok());
    std::string out(16, '\0');
    co_await asio::async_read(s, asio::buffer(out), kUseAwaitableTuple);
    co_return out;
  });
  EXPECT_EQ(rest, "GET / HTTP/1.0\r\n");
}

}  // namespace
}  // namespace corvane::mtls
