/*
 * Wraps a stream so that every completed read or write adds its byte count to the tunnel's shared
 * counters. The flow decides which figure (to target or from target) reads and writes are credited
 * to. Construction adds one connection and one active stream; destruction closes the stream and
 * removes one active stream.
 */
#include "permanent/tunnel_counters.h"

#include <boost/asio/bind_executor.hpp>

namespace corvane::permanent {

namespace {

class CountedStream final : public StreamImpl {
 public:
  CountedStream(Stream inner, std::shared_ptr<TunnelCounters> counters, ReadsFlow reads)
      : inner_(std::move(inner)),
        counters_(std::move(counters)),
        readBytes_(reads == ReadsFlow::kToTarget ? &counters_->bytesToTarget : &counters_->bytesFromTarget),
        writtenBytes_(reads == ReadsFlow::kToTarget ? &counters_->bytesFromTarget : &counters_->bytesToTarget) {
    ++counters_->connections;
    ++counters_->active;
  }
  ~CountedStream() override {
    // closed_ ensures a Close followed by destruction closes the inner stream only once.
    Close();
    --counters_->active;
  }

  asio::any_io_executor Executor() const override { return inner_.get_executor(); }

  void ReadSome(asio::mutable_buffer buffer, IoHandler handler) override {
    inner_.async_read_some(buffer, counting(readBytes_, std::move(handler)));
  }
  void WriteSome(const ConstBuffers& buffers, IoHandler handler) override {
    inner_.async_write_some(buffers, counting(writtenBytes_, std::move(handler)));
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    inner_.Close();
  }
  ErrorCode ShutdownSend() override { return inner_.ShutdownSend(); }
  std::string LocalAddress() const override { return inner_.LocalAddress(); }
  std::string RemoteAddress() const override { return inner_.RemoteAddress(); }

 private:
  // The handler, after adding what the operation moved to counter. The handler keeps
  // its executor and cancellation slot.
  IoHandler counting(std::atomic<uint64_t>* counter, IoHandler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto executor = asio::get_associated_executor(handler, inner_.get_executor());
    return IoHandler(asio::bind_cancellation_slot(
        slot, asio::bind_executor(executor, [counter, h = std::move(handler)](ErrorCode ec, std::size_t n) mutable {
          // n is added whatever ec is, so the bytes of a partial transfer still count.
          counter->fetch_add(n, std::memory_order_relaxed);
          std::move(h)(ec, n);
        })));
  }

  Stream inner_;
  std::shared_ptr<TunnelCounters> counters_;
  std::atomic<uint64_t>* readBytes_;
  std::atomic<uint64_t>* writtenBytes_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Stream CountedTunnelStream(Stream inner, std::shared_ptr<TunnelCounters> counters, ReadsFlow reads) {
  // The time source is taken before inner is moved into the wrapper.
  TimeSourcePtr time = inner.TimeSource();
  return Stream(std::make_unique<CountedStream>(std::move(inner), std::move(counters), reads), std::move(time));
}

}  // namespace corvane::permanent
