#include "yamux/session.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include "core/cancel_scope.h"
#include "logger/logger.h"
#include "yamux/machine.h"

namespace corvane::yamux {

namespace {

// One write carries at most four full TLS records (64 KiB), or a little more: what the
// writer produced beyond them waits for the next write. Under bulk load that keeps every
// write whole records: the remainder joins the frames the application queues meanwhile
// instead of going out as a runt record. A batch at most kWriteTail over four records
// goes whole, in one send with a short fifth record, since the remainder would otherwise
// go out alone: a 64 KiB application write is 48 bytes more than four records with its
// frame headers, and a relay's next write comes only once this one is done. Below four
// records the batch goes out at once, so nothing waits on a timer; only a short tail past
// its whole records waits for the next batch, one turn of the event loop at most. The
// buffer holds five records so that a full 64 KiB write fits one batch.
constexpr std::size_t kRecord = 16 * 1024;
constexpr std::size_t kWriteBatch = 5 * kRecord;
constexpr std::size_t kMaxWrite = 4 * kRecord;
constexpr std::size_t kWriteTail = 1024;
constexpr std::size_t kReadBuffer = 64 * 1024;

// Asio's write algorithm hands the connection at most 64 KiB per call; a batch of four
// records and a tail goes to it in one call instead.
std::size_t allLeft(const ErrorCode& ec, std::size_t) { return ec ? 0 : std::numeric_limits<std::size_t>::max(); }

ErrorCode tryAgain() { return make_error_code(boost::system::errc::resource_unavailable_try_again); }

class MuxStream;

}  // namespace

struct Session::Core final : Observer, std::enable_shared_from_this<Session::Core> {
  Core(Stream c, const Config& config, Side side)
      : executor(c.get_executor()),
        conn(std::move(c)),
        time(conn.TimeSource()),
        writeTimeout(config.connectionWriteTimeout),
        machine(side, config, *this, time->MonotonicNow()),
        writerWake(executor, TimePoint::max()),
        timer(time->MakeTimer(executor)),
        acceptWake(executor, TimePoint::max()),
        openWake(executor, TimePoint::max()),
        readBuffer(kReadBuffer),
        writeBuffer(kWriteBatch) {
    timer->ExpiresAt(TimePoint::max());
  }

  TimePoint Now() const { return time->MonotonicNow(); }

  asio::any_io_executor executor;
  Stream conn;
  // The connection's time source: the machine's deadlines and the streams' follow it.
  TimeSourcePtr time;
  std::chrono::steady_clock::duration writeTimeout;
  Machine machine;
  asio::steady_timer writerWake;
  std::unique_ptr<Timer> timer;  // the machine's next deadline
  TimePoint armedFor = TimePoint::max();
  asio::steady_timer acceptWake;
  asio::steady_timer openWake;
  std::vector<uint8_t> readBuffer;
  std::vector<uint8_t> writeBuffer;
  std::atomic<bool> closed{false};
  CancelScopePtr ended = CancelScope::New();
  mutable std::mutex reasonMu;
  Error reason;

  // Follows the machine's next deadline; the timer task re-reads it on every wake.
  void Rearm() {
    const TimePoint next = machine.NextDeadline().value_or(TimePoint::max());
    if (next == armedFor) return;
    armedFor = next;
    timer->ExpiresAt(next);
  }

  void ReadDone(void* user, std::size_t n, ErrorCode ec) override;
  void WriteDone(void* user, std::size_t n, ErrorCode ec) override;
  void IncomingStream() override { acceptWake.cancel(); }
  void OpenSlotFreed() override { openWake.cancel(); }
  void InboundLimitReached(uint32_t limit) override {
    logger::LogWarnf("[Yamux] Peer has {} streams open, the most one session serves: resetting new streams", limit);
  }
  void OutputReady() override { writerWake.cancel(); }
  void Ended(const Error& why) override {
    {
      std::lock_guard lock(reasonMu);
      reason = why;
    }
    closed = true;
    ended->Cancel();
    timer->Cancel();
    writerWake.cancel();
    // A go-away still to send keeps the connection open until the writer flushed it.
    if (!machine.HasOutput()) conn.Close();
  }
};

namespace {

class MuxStream final : public StreamImpl {
 public:
  MuxStream(std::shared_ptr<Session::Core> core) : core_(std::move(core)) {}
  ~MuxStream() override { Close(); }

  void SetId(uint32_t id) { id_ = id; }

  asio::any_io_executor Executor() const override { return core_->executor; }

  // An operation on a closed stream fails at once, as on a closed socket: the machine no
  // longer knows the stream and would never complete it.
  void ReadSome(asio::mutable_buffer buffer, IoHandler handler) override {
    take(read_, std::move(handler));
    if (closed_) return finish(read_, 0, asio::error::bad_descriptor);
    watchCancel(read_, [this] { core_->machine.CancelRead(id_); });
    core_->machine.StartRead(id_, static_cast<uint8_t*>(buffer.data()), buffer.size());
  }

  void WriteSome(const ConstBuffers& buffers, IoHandler handler) override {
    take(write_, std::move(handler));
    if (closed_) return finish(write_, 0, asio::error::bad_descriptor);
    watchCancel(write_, [this] { core_->machine.CancelWrite(id_); });
    // Partial writes are allowed: one buffer per call keeps the machine's record small.
    const asio::const_buffer& first = buffers.items[0];
    core_->machine.StartWrite(id_, static_cast<const uint8_t*>(first.data()), first.size());
  }

  // FIN while reading on: the peer sees the end of this direction only.
  ErrorCode ShutdownSend() override {
    if (closed_) return asio::error::bad_descriptor;
    core_->machine.ShutdownStream(id_, core_->Now());
    core_->Rearm();
    return {};
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    core_->machine.CloseStream(id_, core_->Now());
    core_->Rearm();
    finish(read_, 0, asio::error::operation_aborted);
    finish(write_, 0, asio::error::operation_aborted);
  }

  std::string LocalAddress() const override { return core_->conn.LocalAddress(); }
  std::string RemoteAddress() const override { return core_->conn.RemoteAddress(); }

  void ReadDone(std::size_t n, ErrorCode ec) { finish(read_, n, ec); }
  void WriteDone(std::size_t n, ErrorCode ec) { finish(write_, n, ec); }

 private:
  // Boost 1.81's move assignment of any_completion_handler wraps the handler in itself
  // (and recurses); swapping through the move constructor avoids it.
  static void take(IoHandler& slot, IoHandler&& handler) { IoHandler(std::move(handler)).swap(slot); }

  // The cancellation handler stays installed after the operation ends (it finds no
  // handler then and does nothing): the next operation's assign reuses its memory, where
  // clearing it would free and allocate it again on every read and write.
  template <class Cancel>
  void watchCancel(IoHandler& handler, Cancel cancel) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (!slot.is_connected()) return;
    slot.assign([this, &handler, cancel](asio::cancellation_type) {
      if (!handler) return;
      cancel();
      finish(handler, 0, asio::error::operation_aborted);
    });
  }

  void finish(IoHandler& handler, std::size_t n, ErrorCode ec) {
    if (!handler) return;
    IoHandler h(std::move(handler));
    // Posted through the io_context's own executor when the session runs on one: that
    // executor takes the handler's allocator (the streams' handler pool), where the
    // type-erased one drops it and allocates twice per post from Asio's small
    // per-thread cache. Bound to the executor, the handler needs no type-erased
    // completion executor either.
    if (const auto* io = core_->executor.target<asio::io_context::executor_type>()) {
      asio::post(*io, asio::append(asio::bind_executor(*io, std::move(h)), ec, n));
      return;
    }
    asio::post(core_->executor, asio::append(asio::bind_executor(core_->executor, std::move(h)), ec, n));
  }

  std::shared_ptr<Session::Core> core_;
  uint32_t id_ = 0;
  bool closed_ = false;
  IoHandler read_;
  IoHandler write_;
};

Awaitable<void> readLoop(std::shared_ptr<Session::Core> core) {
  while (!core->machine.IsEnded()) {
    auto buffer = asio::buffer(core->readBuffer);
    auto [ec, n] = co_await core->conn.async_read_some(buffer, kUseAwaitableTuple);
    if (core->machine.IsEnded()) break;
    if (ec) {
      core->machine.Shutdown(ec == asio::error::eof ? MakeError(Errc::session_shutdown) : Error::FromCode(ec));
      break;
    }
    core->machine.Receive(core->readBuffer.data(), n, core->Now());
    core->Rearm();
  }
}

// Resumes in the next turn of the event loop: the wake-up timer's wait, cancelled at
// once, completes then (a post would allocate its operation anew on every chunk).
auto nextTurn(Session::Core& core) {
  auto initiate = [&core](auto handler) {
    core.writerWake.async_wait(std::move(handler));
    core.writerWake.cancel();
  };
  return asio::async_initiate<decltype(kUseAwaitableTuple), void(ErrorCode)>(initiate, kUseAwaitableTuple);
}

Awaitable<void> writeLoop(std::shared_ptr<Session::Core> core) {
  uint8_t* const buffer = core->writeBuffer.data();
  const std::size_t capacity = core->writeBuffer.size();
  std::size_t have = 0;
  // What the last send left in the buffer, and whether the writer has looked once more
  // since, a turn of the event loop later, before it sleeps or sends that rest alone. A
  // relay's next write comes in that turn (its read of the next chunk completes then):
  // taking it there saves the wake-up's own turn, and with it a poll of the
  // connections, per chunk relayed.
  std::size_t left = 0;
  bool lookedAgain = false;
  for (;;) {
    if (have < capacity && core->machine.HasOutput()) have += core->machine.Produce(buffer + have, capacity - have);
    const bool fresh = have > left;  // frames produced since the last send
    if (!fresh) {
      if (have == 0 && core->machine.HasOutput()) continue;
      if (have == 0 && core->machine.IsEnded()) break;
      if (!lookedAgain) {
        lookedAgain = true;
        auto turn = nextTurn(*core);
        co_await std::move(turn);
        continue;
      }
      if (have == 0) {
        co_await core->writerWake.async_wait(kUseAwaitableTuple);
        continue;
      }
    }
    std::size_t n = have <= kMaxWrite + kWriteTail ? have : kMaxWrite;
    // Below four records, a batch of fresh frames a short tail past whole records
    // (a 32 KiB write and its headers) sends the whole records and keeps the tail for
    // the next batch, a turn later at the latest, instead of a runt record of its own.
    if (fresh && n == have && n > kRecord && n < kMaxWrite && n % kRecord <= kWriteTail) n -= n % kRecord;
    core->conn.SetWriteDeadline(core->conn.After(core->writeTimeout));
    auto out = asio::buffer(buffer, n);
    auto [ec, written] = co_await asio::async_write(core->conn, out, allLeft, kUseAwaitableTuple);
    if (ec) {
      core->machine.Shutdown(IsTimeout(ec) ? MakeError(Errc::connection_write_timeout) : Error::FromCode(ec));
      break;
    }
    std::memmove(buffer, buffer + n, have - n);
    have -= n;
    left = have;
    lookedAgain = false;
  }
  core->conn.Close();
}

Awaitable<void> timerLoop(std::shared_ptr<Session::Core> core) {
  core->Rearm();
  while (!core->machine.IsEnded()) {
    co_await core->timer->async_wait(kUseAwaitableTuple);
    if (core->machine.IsEnded()) break;
    core->machine.Tick(core->Now());
    core->Rearm();
  }
}

}  // namespace

void Session::Core::ReadDone(void* user, std::size_t n, ErrorCode ec) {
  if (user != nullptr) static_cast<MuxStream*>(user)->ReadDone(n, ec);
}

void Session::Core::WriteDone(void* user, std::size_t n, ErrorCode ec) {
  if (user != nullptr) static_cast<MuxStream*>(user)->WriteDone(n, ec);
}

Result<Session> Session::Client(Stream conn, const Config& config) { return start(std::move(conn), config, true); }

Result<Session> Session::Server(Stream conn, const Config& config) { return start(std::move(conn), config, false); }

Result<Session> Session::start(Stream conn, const Config& config, bool client) {
  if (Error err = VerifyConfig(config)) return err;
  auto core = std::make_shared<Core>(std::move(conn), config, client ? Side::kClient : Side::kServer);
  asio::co_spawn(core->executor, readLoop(core), asio::detached);
  asio::co_spawn(core->executor, writeLoop(core), asio::detached);
  asio::co_spawn(core->executor, timerLoop(core), asio::detached);
  return Session(std::move(core));
}

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    Close();
    core_ = std::move(other.core_);
  }
  return *this;
}

Session::~Session() { Close(); }

Awaitable<Result<Stream>> Session::Accept() {
  std::shared_ptr<Core> core = core_;
  for (;;) {
    auto impl = std::make_unique<MuxStream>(core);
    std::optional<uint32_t> id = core->machine.Accept(impl.get());
    if (id) {
      impl->SetId(*id);
      co_return Stream(std::move(impl), core->time);
    }
    if (core->machine.IsEnded()) co_return MakeError(Errc::session_shutdown);
    co_await core->acceptWake.async_wait(kUseAwaitableTuple);
  }
}

Awaitable<Result<Stream>> Session::Open() {
  std::shared_ptr<Core> core = core_;
  for (;;) {
    auto impl = std::make_unique<MuxStream>(core);
    const Machine::OpenResult opened = core->machine.Open(impl.get(), core->Now());
    if (!opened.ec) {
      impl->SetId(opened.id);
      core->Rearm();
      co_return Stream(std::move(impl), core->time);
    }
    if (opened.ec != tryAgain()) co_return Error::FromCode(opened.ec);
    co_await core->openWake.async_wait(kUseAwaitableTuple);
  }
}

void Session::Close() {
  if (!core_) return;
  asio::dispatch(core_->executor, [core = core_] { core->machine.Shutdown(MakeError(Errc::session_shutdown)); });
}

Awaitable<void> Session::Done() const {
  if (!core_) co_return;
  const CancelScopePtr ended = core_->ended;
  co_await ended->Wait();
}

bool Session::IsClosed() const { return !core_ || core_->closed; }

Error Session::EndReason() const {
  if (!core_) return {};
  std::lock_guard lock(core_->reasonMu);
  return core_->reason;
}

}  // namespace corvane::yamux
