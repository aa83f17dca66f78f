#pragma once
// SessionRegistry: the feature's session map. It reserves a session's ID while the
// session is set up, holds the record while the session runs, and stops sessions: one on
// request, every finished one at the health check (all at once, so that one session
// slow to end holds up no other), or all of them at the feature's stop.
//
// The map has its own lock, held only for lookups, reservations, stores and removals.

#include <cstddef>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "core/time.h"
#include "tunnels/log_sink.h"
#include "tunnels/session_tunnel.h"

namespace corvane::tunnels {

class SessionRegistry {
 public:
  explicit SessionRegistry(LogSink log) : log_(std::move(log)) {}

  // Reserves id for a session being set up: "session %s already exists" when the ID is
  // live or reserved.
  Error Reserve(const std::string& id);
  // Gives back the reservation of a set-up that failed (a stored record stays).
  void Release(const std::string& id);
  // Replaces the reservation by the running session's record.
  void Store(const std::shared_ptr<SessionTunnel>& session);
  // Removes the session's record, when it is still this session's.
  void Remove(const std::shared_ptr<SessionTunnel>& session);
  // Live and reserved IDs.
  std::size_t Size() const;

  // Cancels the session and waits for its streams; the record stays until the session's
  // own clean-up. "session %s not found" for an absent or reserved ID.
  Awaitable<Error> Stop(std::string id);

  struct Sweep {
    std::size_t sessions = 0;  // in the map when the sweep began
    std::size_t stopped = 0;   // of them, past their expiry or with a closed acceptor
  };
  // Stops every session past its expiry at now or whose acceptor has closed, all at
  // once, and waits until each has stopped.
  Awaitable<Sweep> StopFinished(Time now);

  // Cancels every session and empties the map; the sessions clean up on their own.
  void CancelAll();

 private:
  Awaitable<void> stopFinished(std::string id);

  const LogSink log_;
  mutable std::shared_mutex mu_;
  // A null record reserves its ID while the session is being set up.
  std::map<std::string, std::shared_ptr<SessionTunnel>> sessions_;
};

}  // namespace corvane::tunnels
