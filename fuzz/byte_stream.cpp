#include "byte_stream.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "core/pipe_stream.h"
#include "fuzz_check.h"

namespace corvane::fuzz {

namespace {

Awaitable<void> sendAndClose(Stream& peer, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(peer, asio::buffer(bytes.data(), bytes.size()), kUseAwaitableTuple);
  // The reader may stop early and close its end: a short write is then expected.
  Check(!ec || n < bytes.size(), "write error after every byte was written");
  peer.Close();
}

Awaitable<void> readThenClose(Stream& stream, const std::function<Awaitable<void>(Stream&)>& read, bool& finished) {
  co_await read(stream);
  finished = true;
  stream.Close();
}

}  // namespace

void ReadFromPeer(std::string_view bytes, std::size_t maxChunk, const std::function<Awaitable<void>(Stream&)>& read) {
  asio::io_context io;
  // Room for every byte, so the sender never waits on a reader that stopped early.
  auto [peer, stream] = MakePipe(
      io.get_executor(), PipeOptions{.capacity = bytes.size() + 1, .maxChunk = std::max<std::size_t>(maxChunk, 1)});
  bool finished = false;
  asio::co_spawn(io, sendAndClose(peer, bytes), asio::detached);
  asio::co_spawn(io, readThenClose(stream, read, finished), asio::detached);
  io.run();
  Check(finished, "the reader did not finish once the peer closed");
}

Awaitable<std::string> ReadRest(Stream& stream) {
  std::string out;
  char buffer[4096];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), kUseAwaitableTuple);
    out.append(buffer, n);
    if (ec) co_return out;
  }
}

}  // namespace corvane::fuzz
