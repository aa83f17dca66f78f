#pragma once
// Closes both ends of a relay when its stop scope is cancelled, until disarmed. The
// lock makes closing and disarming exclusive, so a stop that races the relay's own end
// never touches streams that are gone.

#include <memory>
#include <mutex>

#include "core/cancel_scope.h"
#include "core/stream.h"

namespace corvane {

class CloseOnStop {
 public:
  CloseOnStop(const CancelScopePtr& stop, Stream& tunnel, Stream& local) : ends_(std::make_shared<Ends>()) {
    ends_->tunnel = &tunnel;
    ends_->local = &local;
    if (!stop) return;
    registration_ = stop->OnCancel([ends = ends_] { ends->Close(); });
  }
  CloseOnStop(const CloseOnStop&) = delete;
  CloseOnStop& operator=(const CloseOnStop&) = delete;
  ~CloseOnStop() {
    registration_.Reset();
    std::lock_guard lock(ends_->mu);
    ends_->tunnel = nullptr;
    ends_->local = nullptr;
  }

 private:
  struct Ends {
    std::mutex mu;
    Stream* tunnel = nullptr;
    Stream* local = nullptr;
    void Close() {
      std::lock_guard lock(mu);
      // Close may be called from any thread: it takes effect on each stream's executor.
      if (tunnel != nullptr) tunnel->Close();
      if (local != nullptr) local->Close();
    }
  };
  std::shared_ptr<Ends> ends_;
  CancelScope::Registration registration_;
};

}  // namespace corvane
