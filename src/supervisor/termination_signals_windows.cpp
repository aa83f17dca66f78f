/*
 * Turns console control events into TerminationSignals names through a one-slot concurrent
 * channel. The constructor publishes the channel in gChannel and installs the handler. The
 * handler, on the console's thread, queues a name and reports the event as handled. Cancel removes
 * the handler, clears gChannel and cancels the channel, so a pending Next returns an empty name.
 * The destructor runs Cancel, so the handler no longer reaches a destroyed channel.
 */
#include <windows.h>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>

#include "supervisor/termination_signals.h"

namespace corvane::supervisor {

namespace {

using Channel = asio::experimental::concurrent_channel<void(ErrorCode, std::string)>;

// The console calls its handler on a thread of its own; it reaches the subscription
// through this pointer.
std::atomic<Channel*> gChannel{nullptr};

BOOL WINAPI OnConsoleEvent(DWORD event) {
  Channel* channel = gChannel.load();
  if (channel == nullptr) return FALSE;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // try_send does not block: when the one slot is already full, this event is not queued but
      // is still reported as handled.
      channel->try_send(ErrorCode{}, std::string("interrupt"));
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      channel->try_send(ErrorCode{}, std::string("terminated"));
      return TRUE;
    default:
      return FALSE;
  }
}

class ConsoleSignals final : public TerminationSignals {
 public:
  explicit ConsoleSignals(const asio::any_io_executor& executor) : channel_(executor, 1) {
    gChannel.store(&channel_);
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  }
  ~ConsoleSignals() override { Cancel(); }

  Awaitable<std::string> Next() override {
    auto [ec, name] = co_await channel_.async_receive(kUseAwaitableTuple);
    co_return ec ? std::string() : name;
  }

  void Cancel() override {
    SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
    gChannel.store(nullptr);
    channel_.cancel();
  }

 private:
  Channel channel_;
};

}  // namespace

std::unique_ptr<TerminationSignals> SubscribeTerminationSignals(const asio::any_io_executor& executor) {
  return std::make_unique<ConsoleSignals>(executor);
}

}  // namespace corvane::supervisor
