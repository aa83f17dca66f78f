/*
 * Tests the IPC framing layer. It checks header encoding and decoding at the size limit,
 * FrameReader reading a frame that arrives in arbitrary pieces, and WriteFrame sending the header
 * before the payload. Parameterized suites cover each boundary. Pipes come from MakePipe, whose
 * capacity option lets a whole frame be written before anything reads it.
 */
#include "ipc/framing.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/pipe_stream.h"
#include "testing/async.h"

namespace corvane::ipc {
namespace {

using corvane::testing::RunAsync;

// Builds the expected header independently of the code under test; header(0x00010203) gives bytes
// 00 01 02 03.
FrameHeader header(uint32_t n) {
  return {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
          static_cast<uint8_t>(n)};
}

std::string headerBytes(uint32_t n) {
  auto h = header(n);
  return std::string(h.begin(), h.end());
}

struct HeaderCase {
  const char* name;
  uint32_t length;
  bool accepted;
};

class IpcFrameHeader : public ::testing::TestWithParam<HeaderCase> {};

// Decoding rejects a length of zero and any length above the maximum. Each rejected length (0,
// 1048577 and 0xFFFFFFFF) must appear in the error text.
TEST_P(IpcFrameHeader, DecodeChecksTheLength) {
  const auto& c = GetParam();
  auto got = DecodeFrameHeader(header(c.length));
  if (c.accepted) {
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.length);
  } else {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), fmt::format("invalid message length: {}", c.length));
  }
}

// Encoding and decoding disagree only at zero: the "zero" row is refused by decode but encodes,
// since encoding fails only for sizes above kMaxMessageSize.
TEST_P(IpcFrameHeader, EncodeRefusesOnlyOversizedPayloads) {
  const auto& c = GetParam();
  auto got = EncodeFrameHeader(c.length);
  if (c.length > kMaxMessageSize) {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), fmt::format("message too large: {} bytes", c.length));
  } else {
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, header(c.length));
  }
}

// "max" and "max_plus_one" lie on either side of kMaxMessageSize, which the other tests show is
// 1048576.
INSTANTIATE_TEST_SUITE_P(Ipc, IpcFrameHeader,
                         ::testing::Values(HeaderCase{"zero", 0, false}, HeaderCase{"one", 1, true},
                                           HeaderCase{"big_endian", 0x00010203, true}, HeaderCase{"max", 1048576, true},
                                           HeaderCase{"max_plus_one", 1048577, false},
                                           HeaderCase{"all_ones", 0xFFFFFFFF, false}),
                         [](const auto& info) { return info.param.name; });

// What the peer writes, each string one write, then whether it closes its end.
struct ReadCase {
  const char* name;
  std::vector<std::string> writes;
  std::string wantPayload;
  std::string wantError;  // empty: the frame is read
};

class IpcFrameRead : public ::testing::TestWithParam<ReadCase> {
 protected:
  asio::io_context io;
};

TEST_P(IpcFrameRead, ReadsOneFrame) {
  const auto& c = GetParam();
  RunAsync(io, [&]() -> Awaitable<void> {
    // The writes run before the reader starts on this same coroutine, so the capacity must hold
    // every write of a case, up to a frame of the maximum size plus its header.
    auto [reader, writer] = MakePipe(io.get_executor(), PipeOptions{.capacity = 2 * kMaxMessageSize});
    for (const auto& w : c.writes) {
      auto wrote = co_await asio::async_write(writer, asio::buffer(w), kUseAwaitableTuple);
      EXPECT_FALSE(std::get<0>(wrote));
    }
    // Closing the writer turns any bytes still missing into an end of stream. That is how
    // short_header and short_payload end with unexpected EOF.
    writer.Close();
    FrameReader frames(reader);
    auto got = co_await frames.ReadFrame();
    if (c.wantError.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().Text();
      if (got.ok()) {
        EXPECT_EQ(*got, c.wantPayload);
      }
    } else {
      EXPECT_FALSE(got.ok());
      if (!got.ok()) {
        EXPECT_EQ(got.error().Text(), c.wantError);
      }
    }
  });
}

// A payload of exactly kMaxMessageSize bytes, used by the max_length row.
const std::string kMax(kMaxMessageSize, 'm');

// An end of stream before any header byte gives the plain eof text (row "nothing"). An end of
// stream part way through a frame gives "unexpected EOF". The byte_by_byte row splits the header
// 1+2+1 and then sends each payload byte on its own.
INSTANTIATE_TEST_SUITE_P(
    Ipc, IpcFrameRead,
    ::testing::Values(ReadCase{"one_byte", {headerBytes(1) + "x"}, "x", ""},
                      ReadCase{"header_and_payload_in_two_writes", {headerBytes(3), "abc"}, "abc", ""},
                      ReadCase{"byte_by_byte",
                               {headerBytes(2).substr(0, 1), headerBytes(2).substr(1, 2), headerBytes(2).substr(3), "o",
                                "k"},
                               "ok",
                               ""},
                      ReadCase{"max_length", {headerBytes(kMaxMessageSize), kMax}, kMax, ""},
                      ReadCase{"zero_length", {headerBytes(0)}, "", "invalid message length: 0"},
                      ReadCase{"too_long", {headerBytes(1048577) + "x"}, "", "invalid message length: 1048577"},
                      ReadCase{"short_header", {headerBytes(5).substr(0, 2)}, "", "unexpected EOF"},
                      ReadCase{"short_payload", {headerBytes(5) + "abc"}, "", "unexpected EOF"},
                      ReadCase{"nothing", {}, "", ErrorCode(asio::error::eof).message()}),
    [](const auto& info) { return info.param.name; });

TEST(IpcFrameReader, ReadsFramesThatStraddleItsBuffer) {
  asio::io_context io;
  RunAsync(io, [&]() -> Awaitable<void> {
    auto [reader, writer] =
        MakePipe(io.get_executor(), PipeOptions{.capacity = 4 * kMaxMessageSize, .maxChunk = 40000});
    // With its header, the first frame is kReadBufferSize + 2 bytes, so it cannot fit in one
    // buffer fill and the second frame starts past it. The third frame spans more than three
    // buffers.
    std::vector<std::string> payloads{std::string(kReadBufferSize - 2, 'a'), "b",
                                      std::string(3 * kReadBufferSize + 7, 'c'), "d"};
    std::string bytes;
    for (const auto& p : payloads) bytes += headerBytes(static_cast<uint32_t>(p.size())) + p;
    // All four frames go out in one write before any read, so the pipe's capacity of four times
    // the maximum must hold them.
    auto wrote = co_await asio::async_write(writer, asio::buffer(bytes), kUseAwaitableTuple);
    EXPECT_FALSE(std::get<0>(wrote));
    FrameReader frames(reader);
    for (const auto& want : payloads) {
      auto got = co_await frames.ReadFrame();
      EXPECT_TRUE(got.ok());
      if (got.ok()) {
        EXPECT_EQ(*got, want);
      }
    }
  });
}

TEST(IpcWriteFrame, WritesHeaderThenPayload) {
  asio::io_context io;
  RunAsync(io, [&]() -> Awaitable<void> {
    auto [writer, reader] = MakePipe(io.get_executor());
    const Error err = co_await WriteFrame(writer, "hello");
    EXPECT_FALSE(err) << err.Text();
    writer.Close();
    std::string got(64, '\0');
    auto read = co_await asio::async_read(reader, asio::buffer(got), kUseAwaitableTuple);
    // The read ends with eof after the writer closes, so the byte count trims the 64-byte buffer
    // to what arrived: 4 header bytes + 5 = 9.
    got.resize(std::get<1>(read));
    EXPECT_EQ(got, headerBytes(5) + "hello");
  });
}

TEST(IpcWriteFrame, RefusesOversizedPayloadWithoutWriting) {
  asio::io_context io;
  RunAsync(io, [&]() -> Awaitable<void> {
    auto [writer, reader] = MakePipe(io.get_executor());
    const std::string payload(kMaxMessageSize + 1, 'x');
    const Error err = co_await WriteFrame(writer, payload);
    // 1048577 is kMaxMessageSize + 1.
    EXPECT_EQ(err.Text(), "message too large: 1048577 bytes");
    writer.Close();
    char byte;
    auto read = co_await reader.async_read_some(asio::buffer(&byte, 1), kUseAwaitableTuple);
    // An immediate eof after closing shows that not even a header byte was written before the size
    // was refused.
    EXPECT_EQ(std::get<0>(read), asio::error::eof);
  });
}

}  // namespace
}  // namespace corvane::ipc
