/*
 * Keeps sessions by ID under a shared mutex. Reserve puts a null placeholder in the map, so a
 * duplicate ID is refused while a session is still being built. Store replaces the placeholder
 * with the session. Release removes only a placeholder, and Remove removes only the exact session
 * given. Stop cancels one session and waits for its wait group. StopFinished sweeps expired or
 * closed sessions, and CancelAll empties the map and cancels every stored session without waiting.
 */
#include "tunnels/session_registry.h"

#include <fmt/format.h>

#include <mutex>
#include <vector>

#include "core/task_group.h"
#include "tunnels/validate.h"

namespace corvane::tunnels {

Error SessionRegistry::Reserve(const std::string& id) {
  std::unique_lock lock(mu_);
  if (sessions_.contains(id)) return Errorf("session {} already exists", id);
  // A null value means the ID is reserved but no session is stored yet.
  sessions_[id] = nullptr;
  return {};
}

void SessionRegistry::Release(const std::string& id) {
  std::unique_lock lock(mu_);
  // A session that has been stored is left alone, so a late Release cannot drop it.
  if (auto it = sessions_.find(id); it != sessions_.end() && it->second == nullptr) sessions_.erase(it);
}

void SessionRegistry::Store(const std::shared_ptr<SessionTunnel>& session) {
  std::unique_lock lock(mu_);
  sessions_[session->SessionID] = session;
}

void SessionRegistry::Remove(const std::shared_ptr<SessionTunnel>& session) {
  std::unique_lock lock(mu_);
  // The pointers are compared, so an older session under a reused ID cannot remove the newer one.
  if (auto it = sessions_.find(session->SessionID); it != sessions_.end() && it->second == session) {
    sessions_.erase(it);
  }
}

std::size_t SessionRegistry::Size() const {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

Awaitable<Error> SessionRegistry::Stop(std::string id) {
  if (Error err = ValidateSessionID(id)) co_return err;
  std::shared_ptr<SessionTunnel> session;
  {
    std::unique_lock lock(mu_);
    auto it = sessions_.find(id);
    // A reserved ID with no stored session counts as not found.
    if (it == sessions_.end() || !it->second) co_return Errorf("session {} not found", id);
    session = it->second;
  }
  log_("debug", fmt::format("Stopping session tunnel {}", id));
  // The lock is released before the wait, so the session's own clean-up can still reach the
  // registry.
  session->cancel->Cancel();
  co_await session->wg.Wait();
  co_return Error();
}

Awaitable<SessionRegistry::Sweep> SessionRegistry::StopFinished(Time now) {
  Sweep sweep;
  std::vector<std::string> finished;
  {
    std::shared_lock lock(mu_);
    sweep.sessions = sessions_.size();
    for (const auto& [id, session] : sessions_) {
      // A session is finished when its expiry is strictly before now or its acceptor is closed.
      // The IDs are collected under the shared lock and stopped after it is released, because Stop
      // takes the lock again.
      if (session && (session->ExpiresAt < now || session->Acceptor->IsClosed())) finished.push_back(id);
    }
  }
  sweep.stopped = finished.size();
  const auto executor = co_await asio::this_coro::executor;
  TaskGroup stops;
  // The stops run concurrently. Each failure, such as a session already removed, is only logged at
  // debug.
  for (std::string& id : finished) stops.Spawn(executor, stopFinished(std::move(id)));
  co_await stops.Wait();
  co_return sweep;
}

Awaitable<void> SessionRegistry::stopFinished(std::string id) {
  log_("debug", fmt::format("Session {} expired or closed, cleaning up", id));
  auto stopping = Stop(id);
  if (Error err = co_await std::move(stopping)) log_("debug", fmt::format("Session {}: {}", id, err));
}

void SessionRegistry::CancelAll() {
  std::map<std::string, std::shared_ptr<SessionTunnel>> sessions;
  {
    std::unique_lock lock(mu_);
    // The swap empties the registry under the lock. Cancelling happens outside it and does not
    // wait for the sessions to finish.
    sessions.swap(sessions_);
  }
  for (const auto& [id, session] : sessions) {
    log_("debug", fmt::format("Stopping session tunnel {}", id));
    if (session) session->cancel->Cancel();
  }
}

}  // namespace corvane::tunnels
