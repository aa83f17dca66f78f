#include "core/stream.h"

#include <array>
#include <new>
#include <optional>

#include <boost/asio/bind_allocator.hpp>

#ifdef _WIN32
#include <windows.h>
#endif

namespace corvane {

std::size_t ConstBuffers::TotalSize() const {
  std::size_t n = 0;
  for (const auto& b : *this) n += b.size();
  return n;
}

namespace detail {

namespace {

// Memory for the handlers of stream operations (the completion wrapper, Asio's operation
// state, posts of the completion): a free list per size class and thread, so a busy
// stream's operations reuse the blocks of its earlier ones. Asio's own recycling cache
// keeps two blocks per thread whatever their size, too few for the operations that a
// multiplexed connection keeps in flight at once; a miss costs a malloc and a free.
class HandlerPool {
 public:
  HandlerPool() = default;
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;
  ~HandlerPool() {
    for (std::size_t c = 0; c < kClasses; ++c) {
      while (Block* b = free_[c]) {
        free_[c] = b->next;
        ::operator delete(b);
      }
    }
  }

  void* Allocate(std::size_t n) {
    const std::size_t c = sizeClass(n);
    if (c == kClasses) return ::operator new(n);
    if (Block* b = free_[c]) {
      free_[c] = b->next;
      --count_[c];
      return b;
    }
    return ::operator new(kSmallest << c);
  }

  void Deallocate(void* p, std::size_t n) {
    const std::size_t c = sizeClass(n);
    if (c == kClasses || count_[c] == kMaxFree) return ::operator delete(p);
    free_[c] = new (p) Block{free_[c]};
    ++count_[c];
  }

 private:
  struct Block {
    Block* next;
  };
  static constexpr std::size_t kSmallest = 64;
  static constexpr std::size_t kClasses = 6;  // 64 bytes .. 2 KiB
  static constexpr std::size_t kMaxFree = 16;

  static std::size_t sizeClass(std::size_t n) {
    std::size_t c = 0;
    while (c < kClasses && (kSmallest << c) < n) ++c;
    return c;
  }

  std::array<Block*, kClasses> free_{};
  std::array<std::size_t, kClasses> count_{};
};

#ifdef _WIN32
// MinGW runs the destructors of thread_local objects through winpthreads' thread-key
// destructors, which were seen to spin forever when an event-loop thread ended (the
// process then never exits). The pool is owned through a fiber-local slot instead, whose
// callback Windows itself runs on the ending thread.
thread_local HandlerPool* tPool = nullptr;

VOID WINAPI freeHandlerPool(PVOID pool) {
  delete static_cast<HandlerPool*>(pool);
  tPool = nullptr;
}

HandlerPool& handlerPool() {
  static const DWORD slot = FlsAlloc(&freeHandlerPool);
  if (tPool == nullptr) {
    tPool = new HandlerPool;
    if (slot != FLS_OUT_OF_INDEXES) FlsSetValue(slot, tPool);
  }
  return *tPool;
}
#else
HandlerPool& handlerPool() {
  thread_local HandlerPool pool;
  return pool;
}
#endif

template <class T>
struct HandlerAllocator {
  using value_type = T;
  HandlerAllocator() = default;
  template <class U>
  HandlerAllocator(const HandlerAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(handlerPool().Allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { handlerPool().Deallocate(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const HandlerAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace

// One direction's deadline: a timer that, when it fires while an operation is pending
// and the deadline has passed, cancels that operation through its cancellation slot.
//
// The timer stays armed across operations and is moved only when the deadline comes
// earlier than its expiry: a deadline pushed later on every write (the usual pattern)
// costs no timer syscall, since an early expiry merely re-checks the clock and re-arms.
// Without a deadline an operation touches no timer at all.
struct Direction {
  Stream::Clock::time_point deadline{};
  std::unique_ptr<Timer> timer;
  Stream::Clock::time_point armedFor{};  // expiry of the outstanding wait; zero: none
  asio::cancellation_signal signal;
  bool pending = false;
  bool timedOut = false;
  bool closedWhilePending = false;
};

struct StreamCore : std::enable_shared_from_this<StreamCore> {
  StreamCore(std::unique_ptr<StreamImpl> i, TimeSourcePtr t)
      : impl(std::move(i)), executor(impl->Executor()), time(std::move(t)) {}

  std::unique_ptr<StreamImpl> impl;
  asio::any_io_executor executor;
  TimeSourcePtr time;
  Direction read;
  Direction write;
  bool closed = false;

  bool Expired(const Direction& d) const {
    return d.deadline != Stream::Clock::time_point{} && time->MonotonicNow() >= d.deadline;
  }

  void TimeOut(Direction& d) {
    d.timedOut = true;
    d.signal.emit(asio::cancellation_type::terminal);
  }

  // Makes sure a wait expires no later than the deadline of the pending operation.
  void Arm(Direction& d) {
    if (closed || d.deadline == Stream::Clock::time_point{}) return;
    if (d.armedFor != Stream::Clock::time_point{} && d.armedFor <= d.deadline) return;
    if (!d.timer) d.timer = time->MakeTimer(executor);
    d.armedFor = d.deadline;
    d.timer->ExpiresAt(d.deadline);  // an earlier wait ends with operation_aborted
    d.timer->async_wait([self = shared_from_this(), &d](ErrorCode ec) {
      if (ec == asio::error::operation_aborted) return;
      self->Fired(d);
    });
  }

  // The clock decides, not the wait: a wait that completed just before the deadline
  // moved (or its operation ended) finds nothing to do, or arms again.
  void Fired(Direction& d) {
    d.armedFor = {};
    if (!d.pending) return;
    if (Expired(d)) return TimeOut(d);
    Arm(d);
  }

  void SetDeadline(Direction& d, Stream::Clock::time_point deadline) {
    d.deadline = deadline;
    if (!d.pending) return;
    if (Expired(d)) return TimeOut(d);
    Arm(d);
  }

  // Wraps handler so that the deadline and the caller's own cancellation both reach the
  // implementation's operation, and a deadline cancellation reads as a timeout.
  template <class Start>
  void Run(Direction& d, IoHandler handler, Start start) {
    if (Expired(d)) {
      asio::post(executor, asio::append(std::move(handler), make_error_code(StreamErrc::timeout), std::size_t{0}));
      return;
    }
    auto outerSlot = asio::get_associated_cancellation_slot(handler);
    if (outerSlot.is_connected()) {
      outerSlot.assign([&d, self = shared_from_this()](asio::cancellation_type type) { d.signal.emit(type); });
    }
    d.pending = true;
    d.timedOut = false;
    Arm(d);
    start(asio::bind_cancellation_slot(
        d.signal.slot(),
        asio::bind_allocator(HandlerAllocator<void>(), [self = shared_from_this(), &d, h = std::move(handler)](
                                                           ErrorCode ec, std::size_t n) mutable {
          d.pending = false;
          auto slot = asio::get_associated_cancellation_slot(h);
          if (slot.is_connected()) slot.clear();
          // An operation that Close ended reads as aborted whatever the system called it
          // (a socket closed under a pending read is not reported alike everywhere).
          if (ec && d.closedWhilePending) ec = asio::error::operation_aborted;
          if (d.timedOut && ec == asio::error::operation_aborted) ec = make_error_code(StreamErrc::timeout);
          d.timedOut = false;
          d.closedWhilePending = false;
          std::move(h)(ec, n);
        })));
  }
};

void StartRead(const std::shared_ptr<StreamCore>& core, asio::mutable_buffer buffer, IoHandler handler) {
  if (!core) {
    // A default-constructed Stream has no executor to complete on; this is a defect.
    throw std::logic_error("read on an empty Stream");
  }
  if (buffer.size() == 0) {
    asio::post(core->executor, asio::append(std::move(handler), ErrorCode{}, std::size_t{0}));
    return;
  }
  core->Run(core->read, std::move(handler), [&](auto h) { core->impl->ReadSome(buffer, IoHandler(std::move(h))); });
}

void StartWrite(const std::shared_ptr<StreamCore>& core, const ConstBuffers& buffers, IoHandler handler) {
  if (!core) throw std::logic_error("write on an empty Stream");
  if (buffers.count == 0) {
    asio::post(core->executor, asio::append(std::move(handler), ErrorCode{}, std::size_t{0}));
    return;
  }
  core->Run(core->write, std::move(handler), [&](auto h) { core->impl->WriteSome(buffers, IoHandler(std::move(h))); });
}

}  // namespace detail

Stream::Stream(std::unique_ptr<StreamImpl> impl, TimeSourcePtr time)
    : core_(std::make_shared<detail::StreamCore>(std::move(impl), std::move(time))) {}

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    Close();
    core_ = std::move(other.core_);
  }
  return *this;
}

Stream::~Stream() { Close(); }

Stream::executor_type Stream::get_executor() const { return core_->executor; }

void Stream::Close() {
  if (!core_) return;
  asio::dispatch(core_->executor, [core = core_] {
    if (core->closed) return;
    core->closed = true;
    core->impl->Close();
    for (detail::Direction* d : {&core->read, &core->write}) {
      d->closedWhilePending = d->pending;
      if (d->timer) d->timer->Cancel();
      d->armedFor = {};
    }
  });
}

ErrorCode Stream::ShutdownSend() { return core_ ? core_->impl->ShutdownSend() : asio::error::bad_descriptor; }

std::string Stream::LocalAddress() const { return core_ ? core_->impl->LocalAddress() : std::string(); }

std::string Stream::RemoteAddress() const { return core_ ? core_->impl->RemoteAddress() : std::string(); }

void Stream::SetReadDeadline(Clock::time_point deadline) { core_->SetDeadline(core_->read, deadline); }

void Stream::SetWriteDeadline(Clock::time_point deadline) { core_->SetDeadline(core_->write, deadline); }

Stream::Clock::time_point Stream::After(std::chrono::nanoseconds d) const { return core_->time->After(d); }

const TimeSourcePtr& Stream::TimeSource() const { return core_->time; }

void Stream::SetDeadline(Clock::time_point deadline) {
  SetReadDeadline(deadline);
  SetWriteDeadline(deadline);
}

}  // namespace corvane
