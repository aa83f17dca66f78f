#pragma once
// One active session, kept in the feature's session map.

#include <string>

#include "core/cancel_scope.h"

namespace corvane::tunnels {

struct SessionTunnel {
  std::string SessionID;
  // Cancelling it ends the session; the session's own clean-up follows.
  CancelScopePtr cancel;
};

}  // namespace corvane::tunnels
