/*
 * Maps SIGINT and SIGTERM onto the TerminationSignals queue with an asio signal_set bound to the
 * caller's executor. Next waits for one delivery and names it. Cancel aborts a pending wait, which
 * then yields an empty name, and removes both signals from the set.
 */
#include <boost/asio/signal_set.hpp>

#include <csignal>

#include "supervisor/termination_signals.h"

namespace corvane::supervisor {

namespace {

class PosixSignals final : public TerminationSignals {
 public:
  explicit PosixSignals(const asio::any_io_executor& executor) : set_(executor, SIGINT, SIGTERM) {}

  Awaitable<std::string> Next() override {
    auto [ec, number] = co_await set_.async_wait(kUseAwaitableTuple);
    if (ec) co_return std::string();
    co_return std::string(number == SIGINT ? "interrupt" : "terminated");
  }

  void Cancel() override {
    ErrorCode ignored;
    set_.cancel(ignored);
    set_.clear(ignored);
  }

 private:
  asio::signal_set set_;
};

}  // namespace

std::unique_ptr<TerminationSignals> SubscribeTerminationSignals(const asio::any_io_executor& executor) {
  return std::make_unique<PosixSignals>(executor);
}

}  // namespace corvane::supervisor
