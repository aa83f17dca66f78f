/*
 * Wraps a stream so that reads first return the bytes held in a replay string, in pieces as large
 * as the caller's buffer, and only then reach the inner stream. Writes, close, shutdown and the
 * address queries go straight to the inner stream. Replayed reads complete by posting to the inner
 * executor, never inline.
 */
#include "core/prepend_stream.h"

#include <algorithm>
#include <cstring>

namespace corvane {

namespace {

class PrependImpl final : public StreamImpl {
 public:
  PrependImpl(Stream inner, std::string replay) : inner_(std::move(inner)), replay_(std::move(replay)) {}

  asio::any_io_executor Executor() const override { return inner_.get_executor(); }

  void ReadSome(asio::mutable_buffer buffer, IoHandler handler) override {
    if (offset_ < replay_.size()) {
      const std::size_t n = std::min(buffer.size(), replay_.size() - offset_);
      std::memcpy(buffer.data(), replay_.data() + offset_, n);
      offset_ += n;
      // Frees the replay memory once it is used up. For example, a 10-byte replay read into 4-byte
      // buffers yields 4, 4 and 2 bytes, and later reads go to the inner stream.
      if (offset_ == replay_.size()) std::string().swap(replay_), offset_ = 0;
      asio::post(inner_.get_executor(), asio::append(std::move(handler), ErrorCode{}, n));
      return;
    }
    inner_.async_read_some(buffer, std::move(handler));
  }

  void WriteSome(const ConstBuffers& buffers, IoHandler handler) override {
    inner_.async_write_some(buffers, std::move(handler));
  }

  void Close() override { inner_.Close(); }
  ErrorCode ShutdownSend() override { return inner_.ShutdownSend(); }
  std::string LocalAddress() const override { return inner_.LocalAddress(); }
  std::string RemoteAddress() const override { return inner_.RemoteAddress(); }

 private:
  Stream inner_;
  std::string replay_;
  std::size_t offset_ = 0;
};

}  // namespace

Stream PrependConn(Stream inner, std::string replay) {
  // An empty replay returns the inner stream unwrapped. Otherwise the wrapper reuses the inner
  // stream's time source, so its deadlines follow the same clock.
  if (replay.empty()) return inner;
  TimeSourcePtr time = inner.TimeSource();
  return Stream(std::make_unique<PrependImpl>(std::move(inner), std::move(replay)), std::move(time));
}

}  // namespace corvane
