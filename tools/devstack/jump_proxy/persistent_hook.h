#pragma once
// What the REST side may ask of the agents' persistent connections: the one narrow way
// from the I/O-free handler to the tunnel side.

#include <string>

namespace corvane::devstack {

class PersistentHook {
 public:
  virtual ~PersistentHook() = default;
  // A session connect answered 200: when agentUUID has a current persistent connection,
  // the session gets an operator port routed over it (once per session ID).
  virtual void SessionReady(const std::string& sessionID, const std::string& agentUUID) = 0;
  // Closes agentUUID's current persistent connection abruptly; false when it has none.
  virtual bool Drop(const std::string& agentUUID) = 0;
};

}  // namespace corvane::devstack
