#pragma once
// Stream: the one byte stream the whole system speaks.
//
// A Stream is a move-only handle to a connection: TCP, Unix socket, TLS, multiplexed
// stream, in-memory pipe, or a wrapper of one of these. It is an Asio AsyncReadStream
// and AsyncWriteStream (so asio::async_read and Beast work on it) and adds close,
// send-side shutdown, address texts and read/write deadlines.
//
// Threading: a stream lives on one executor (a strand when the io_context has several
// threads). Start operations and set deadlines from that executor; Close may be called
// from anywhere and takes effect there.
//
// Deadlines behave like those of Go's net.Conn: a deadline applies to the pending and
// all later operations in its direction until changed; once it has passed, operations
// fail with StreamErrc::timeout (IsTimeout) without touching the connection, which
// stays usable after the deadline is moved. The zero time_point means no deadline.
// Deadlines are instants of the stream's time source (the real one unless a test gives
// another), so a stream's deadlines follow a manual clock in tests.
//
// Destroying the last handle closes the stream.

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/buffer.hpp>

#include "core/asio.h"
#include "core/error.h"
#include "core/time_source.h"

namespace corvane {

using IoHandler = asio::any_completion_handler<void(ErrorCode, std::size_t)>;

// The buffers of one gather write (at most kMaxBuffers; further ones wait for the next
// write_some, as partial writes allow).
struct ConstBuffers {
  static constexpr std::size_t kMaxBuffers = 16;
  std::array<asio::const_buffer, kMaxBuffers> items;
  std::size_t count = 0;
  const asio::const_buffer* begin() const { return items.data(); }
  const asio::const_buffer* end() const { return items.data() + count; }
  std::size_t TotalSize() const;
};

// What an implementation provides. Operations complete through the handler, never
// inline, and honour the handler's cancellation slot (cancelled → operation_aborted).
// Only one read and one write are outstanding at a time.
class StreamImpl {
 public:
  virtual ~StreamImpl() = default;
  virtual asio::any_io_executor Executor() const = 0;
  virtual void ReadSome(asio::mutable_buffer buffer, IoHandler handler) = 0;
  virtual void WriteSome(const ConstBuffers& buffers, IoHandler handler) = 0;
  // Ends both directions; pending operations complete with operation_aborted.
  virtual void Close() = 0;
  // Ends the send direction only (the peer reads end of stream); not every stream has it.
  virtual ErrorCode ShutdownSend() { return asio::error::operation_not_supported; }
  virtual std::string LocalAddress() const = 0;
  virtual std::string RemoteAddress() const = 0;
};

namespace detail {
struct StreamCore;
void StartRead(const std::shared_ptr<StreamCore>& core, asio::mutable_buffer buffer, IoHandler handler);
void StartWrite(const std::shared_ptr<StreamCore>& core, const ConstBuffers& buffers, IoHandler handler);

template <class Sequence>
asio::mutable_buffer FirstNonEmpty(const Sequence& buffers) {
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
    asio::mutable_buffer b(*it);
    if (b.size() > 0) return b;
  }
  return {};
}

template <class Sequence>
ConstBuffers Gather(const Sequence& buffers) {
  ConstBuffers out;
  for (auto it = asio::buffer_sequence_begin(buffers);
       it != asio::buffer_sequence_end(buffers) && out.count < ConstBuffers::kMaxBuffers; ++it) {
    asio::const_buffer b(*it);
    if (b.size() > 0) out.items[out.count++] = b;
  }
  return out;
}
}  // namespace detail

class Stream {
 public:
  using executor_type = asio::any_io_executor;
  using Clock = MonotonicClock;
  // A Stream is its own lowest layer, so layered streams (TLS) can be built on it.
  using lowest_layer_type = Stream;

  Stream() = default;
  explicit Stream(std::unique_ptr<StreamImpl> impl, TimeSourcePtr time = DefaultTimeSource());
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&& other) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  explicit operator bool() const { return core_ != nullptr; }
  executor_type get_executor() const;
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [](auto handler, std::shared_ptr<detail::StreamCore> core, asio::mutable_buffer b) {
          detail::StartRead(core, b, IoHandler(std::move(handler)));
        },
        token, core_, detail::FirstNonEmpty(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [](auto handler, std::shared_ptr<detail::StreamCore> core, ConstBuffers b) {
          detail::StartWrite(core, b, IoHandler(std::move(handler)));
        },
        token, core_, detail::Gather(buffers));
  }

  void Close();
  ErrorCode ShutdownSend();
  std::string LocalAddress() const;
  std::string RemoteAddress() const;

  void SetReadDeadline(Clock::time_point deadline);
  void SetWriteDeadline(Clock::time_point deadline);
  void SetDeadline(Clock::time_point deadline);
  // A deadline d from now, by the stream's time source.
  Clock::time_point After(std::chrono::nanoseconds d) const;
  const TimeSourcePtr& TimeSource() const;

 private:
  std::shared_ptr<detail::StreamCore> core_;
};

}  // namespace corvane
