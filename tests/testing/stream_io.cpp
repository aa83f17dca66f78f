/*
 * Coroutine helpers for reading and writing a Stream in tests. ReadExactly and WriteAll record a
 * gtest failure on any error instead of returning it. ReadOne and ReadToEnd hand the error back so
 * the caller can judge it.
 */
#include "testing/stream_io.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <vector>

namespace corvane::testing {

Awaitable<IoResult> ReadOne(Stream& s) {
  char c;
  // The error comes back as a value in the tuple, not as an exception, so a caller can tell end of
  // stream or cancellation from data.
  auto [ec, n] = co_await s.async_read_some(asio::buffer(&c, 1), kUseAwaitableTuple);
  co_return IoResult{ec, n};
}

Awaitable<std::string> ReadExactly(Stream& s, std::size_t n) {
  std::string out(n, '\0');
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(out), kUseAwaitableTuple);
  EXPECT_FALSE(ec) << ec.message();
  // When the stream ends early, async_read stops short, so the result keeps only the bytes that
  // arrived and a comparison shows what was missing.
  out.resize(got);
  co_return out;
}

Awaitable<void> WriteAll(Stream& s, std::string_view data) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(data), kUseAwaitableTuple);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(n, data.size());
}

Awaitable<std::string> ReadToEnd(Stream& s) {
  std::string all;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUseAwaitableTuple);
    // Bytes that came with the error are appended before the loop decides to stop, so nothing read
    // in the last call is lost.
    all.append(buf.data(), n);
    if (ec) co_return all;
  }
}

}  // namespace corvane::testing
