#pragma once
// One active session, kept in the feature's session map and shared with its tasks.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/cancel_scope.h"
#include "core/stream_acceptor.h"
#include "core/task_group.h"
#include "core/time.h"
#include "tunnels/requests.h"

namespace corvane::mtls {
struct Tunnel;
}

namespace corvane::tunnels {

struct SessionTunnel {
  std::string SessionID;
  std::string Protocol;
  bool ShellMode = false;
  std::optional<tunnels::ShellCredentials> ShellCredentials;
  std::optional<TargetInfo> Target;
  Time ExpiresAt;
  Time StartedAt;
  std::string UserUuid;
  std::string UserEmail;
  std::string ClientIP;
  std::string jumpProxyURL;
  std::string tunnelURL;
  std::string jwtToken;  // secret: never logged

  // Cancelling it ends the session; the session's own clean-up follows.
  CancelScopePtr cancel;
  // The session's stream tasks, awaited at stop and clean-up.
  TaskGroup wg;

  // Where the session's streams come from; set before the record is shared.
  std::shared_ptr<StreamAcceptor> Acceptor;

  // The session's own connection (none while it rides the persistent tunnel). A session
  // on the persistent tunnel may switch once to its own connection, from its accept
  // task, while clean-up may read these: hence the lock.
  std::shared_ptr<mtls::Tunnel> Tunnel() const;
  bool UsedPersistentTunnel() const;
  void SetTransport(std::shared_ptr<mtls::Tunnel> tunnel, bool usedPersistentTunnel);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<mtls::Tunnel> tunnel_;
  bool usedPersistentTunnel_ = false;
};

}  // namespace corvane::tunnels
