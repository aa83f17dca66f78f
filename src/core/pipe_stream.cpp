/*
 * Implements an in-memory duplex pipe as two PipeEnd stream implementations that share one
 * PipeState, which holds one Channel for each reading direction. A read parks its handler in its
 * own end's channel, and a write parks its handler in the opposite end's channel. Pump then moves
 * bytes and completes whatever parked operations the buffer and the eof and readerGone flags
 * allow, always by posting to the executor. Close and ShutdownSend abort parked operations and set
 * flags before pumping again, so a waiting peer sees end of stream or broken_pipe.
 */
#include "core/pipe_stream.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

namespace corvane {

namespace {

// Bytes flowing one way, with at most one waiting reader and one waiting writer.
struct Channel {
  std::string bytes;
  // Offset of the first unread byte in bytes. size() counts only bytes from here on, so a read
  // consumes without erasing each time.
  std::size_t head = 0;
  bool eof = false;         // the writing end shut down or closed
  bool readerGone = false;  // the reading end closed
  struct PendingRead {
    asio::mutable_buffer buffer;
    IoHandler handler;
  };
  struct PendingWrite {
    ConstBuffers buffers;
    IoHandler handler;
  };
  std::optional<PendingRead> reader;
  std::optional<PendingWrite> writer;

  std::size_t size() const { return bytes.size() - head; }
};

struct PipeState : std::enable_shared_from_this<PipeState> {
  PipeState(asio::any_io_executor ex, PipeOptions o) : executor(std::move(ex)), options(std::move(o)) {}

  asio::any_io_executor executor;
  PipeOptions options;
  Channel channels[2];  // channels[i] is what end i reads
  bool closed[2] = {false, false};
  bool sendShut[2] = {false, false};
  std::size_t operationsOnFirstEnd = 0;

  // Counts an operation and tells whether it is one the options make fail.
  bool InjectFailure(int end) {
    if (end != 0 || options.failAt == 0) return false;
    // Only operations on end 0 are counted, and the count never resets. With failAt = 3, the first
    // two pass and the third and every later one fail.
    return ++operationsOnFirstEnd >= options.failAt;
  }

  // Clears the handler's cancellation slot before posting, so the OnCancel callback, which refers
  // to the channel, is detached once the handler leaves. Completion is always posted, never run
  // inline.
  void Complete(IoHandler handler, ErrorCode ec, std::size_t n) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.clear();
    asio::post(executor, asio::append(std::move(handler), ec, n));
  }

  // Moves bytes and completes whatever the channel's state now allows.
  void Pump(Channel& ch) {
    // Repeats while anything moved, because a write can feed the waiting reader and a read can
    // free room for the waiting writer.
    for (bool progress = true; progress;) {
      progress = false;
      if (ch.reader && ch.size() > 0) {
        auto op = std::move(*ch.reader);
        ch.reader.reset();
        // With 10 bytes buffered, a 4-byte buffer and maxChunk 3, the read takes 3 bytes.
        const std::size_t n = std::min({op.buffer.size(), ch.size(), options.maxChunk});
        std::memcpy(op.buffer.data(), ch.bytes.data() + ch.head, n);
        ch.head += n;
        // Compacts once everything is read or more than half the string is consumed, which bounds
        // memory without erasing on every read.
        if (ch.head == ch.bytes.size() || ch.head > ch.bytes.size() / 2) {
          ch.bytes.erase(0, ch.head);
          ch.head = 0;
        }
        Complete(std::move(op.handler), {}, n);
        progress = true;
      } else if (ch.reader && ch.eof) {
        auto op = std::move(*ch.reader);
        ch.reader.reset();
        Complete(std::move(op.handler), asio::error::eof, 0);
      }
      if (ch.writer && ch.readerGone) {
        auto op = std::move(*ch.writer);
        ch.writer.reset();
        Complete(std::move(op.handler), asio::error::broken_pipe, 0);
      } else if (ch.writer && ch.size() < options.capacity) {
        auto op = std::move(*ch.writer);
        ch.writer.reset();
        std::size_t room = std::min(options.capacity - ch.size(), options.maxChunk);
        std::size_t n = 0;
        for (const auto& b : op.buffers) {
          const std::size_t take = std::min(room - n, b.size());
          ch.bytes.append(static_cast<const char*>(b.data()), take);
          n += take;
          if (n == room) break;
        }
        Complete(std::move(op.handler), {}, n);
        progress = true;
      }
    }
  }

  template <class Pending>
  void OnCancel(IoHandler& handler, std::optional<Pending> Channel::*slotMember, Channel& ch) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (!slot.is_connected()) return;
    slot.assign([self = shared_from_this(), &ch, slotMember](asio::cancellation_type) {
      auto& pending = ch.*slotMember;
      if (!pending) return;
      auto op = std::move(*pending);
      pending.reset();
      self->Complete(std::move(op.handler), asio::error::operation_aborted, 0);
    });
  }

  void Read(int end, asio::mutable_buffer buffer, IoHandler handler) {
    if (closed[end]) return Complete(std::move(handler), asio::error::bad_descriptor, 0);
    if (InjectFailure(end)) return Complete(std::move(handler), options.failWith, 0);
    Channel& ch = channels[end];
    // The reader parks in this end's own channel, and Pump may complete it at once; cancellation
    // is hooked only if it stays parked.
    ch.reader = Channel::PendingRead{buffer, std::move(handler)};
    Pump(ch);
    if (ch.reader) OnCancel(ch.reader->handler, &Channel::reader, ch);
  }

  void Write(int end, const ConstBuffers& buffers, IoHandler handler) {
    if (closed[end]) return Complete(std::move(handler), asio::error::bad_descriptor, 0);
    if (sendShut[end]) return Complete(std::move(handler), asio::error::shut_down, 0);
    if (InjectFailure(end)) return Complete(std::move(handler), options.failWith, 0);
    // Writes go into the channel that the opposite end reads.
    Channel& ch = channels[1 - end];
    ch.writer = Channel::PendingWrite{buffers, std::move(handler)};
    Pump(ch);
    if (ch.writer) OnCancel(ch.writer->handler, &Channel::writer, ch);
  }

  void AbortPending(Channel& ch, bool reader) {
    if (reader && ch.reader) {
      auto op = std::move(*ch.reader);
      ch.reader.reset();
      Complete(std::move(op.handler), asio::error::operation_aborted, 0);
    }
    if (!reader && ch.writer) {
      auto op = std::move(*ch.writer);
      ch.writer.reset();
      Complete(std::move(op.handler), asio::error::operation_aborted, 0);
    }
  }

  void ShutdownSend(int end) {
    if (sendShut[end]) return;
    sendShut[end] = true;
    Channel& out = channels[1 - end];
    // Aborts this end's own pending write before marking eof, so the peer reads the remaining
    // bytes and then end of stream.
    AbortPending(out, /*reader=*/false);
    out.eof = true;
    Pump(out);
  }

  void Close(int end) {
    if (closed[end]) return;
    closed[end] = true;
    Channel& in = channels[end];
    AbortPending(in, /*reader=*/true);
    // Unread bytes are dropped, and readerGone makes the peer's pending and later writes complete
    // with broken_pipe through Pump.
    in.readerGone = true;
    in.bytes.clear();
    in.head = 0;
    Pump(in);
    // Closing also shuts down sending, so the peer's reader reaches end of stream.
    ShutdownSend(end);
  }
};

class PipeEnd final : public StreamImpl {
 public:
  PipeEnd(std::shared_ptr<PipeState> state, int end, std::string local, std::string remote)
      : state_(std::move(state)), end_(end), local_(std::move(local)), remote_(std::move(remote)) {}
  // Destroying an end closes it; a second Close returns early.
  ~PipeEnd() override { state_->Close(end_); }

  asio::any_io_executor Executor() const override { return state_->executor; }
  void ReadSome(asio::mutable_buffer buffer, IoHandler handler) override {
    state_->Read(end_, buffer, std::move(handler));
  }
  void WriteSome(const ConstBuffers& buffers, IoHandler handler) override {
    state_->Write(end_, buffers, std::move(handler));
  }
  void Close() override { state_->Close(end_); }
  ErrorCode ShutdownSend() override {
    // A closed end reports bad_descriptor instead of shutting down.
    if (state_->closed[end_]) return asio::error::bad_descriptor;
    state_->ShutdownSend(end_);
    return {};
  }
  std::string LocalAddress() const override { return local_; }
  std::string RemoteAddress() const override { return remote_; }

 private:
  std::shared_ptr<PipeState> state_;
  int end_;
  std::string local_;
  std::string remote_;
};

}  // namespace

std::pair<Stream, Stream> MakePipe(const asio::any_io_executor& executor, PipeOptions options) {
  // A zero capacity would leave every write parked and a zero maxChunk would move no bytes, so
  // both are raised to one.
  if (options.capacity == 0) options.capacity = 1;
  if (options.maxChunk == 0) options.maxChunk = 1;
  const TimeSourcePtr time = options.time ? options.time : DefaultTimeSource();
  auto state = std::make_shared<PipeState>(executor, options);
  // The second end swaps the addresses, so each end's remote address is the other end's local one.
  return {Stream(std::make_unique<PipeEnd>(state, 0, options.localAddress, options.remoteAddress), time),
          Stream(std::make_unique<PipeEnd>(state, 1, options.remoteAddress, options.localAddress), time)};
}

}  // namespace corvane
