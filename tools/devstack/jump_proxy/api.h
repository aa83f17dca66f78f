#pragma once
// The REST side of the jump proxy and of the management appliance, as one handler from
// request to response (no I/O): session connect, session certificate, session failure,
// persistent connect, session verification, the permanent-tunnel list, and the admin
// calls: the view GET /devstack/events and POST /devstack/persistent/{uuid}/drop.
// What reaches the tunnel side goes through the PersistentHook.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/time.h"
#include "jump_proxy/event_log.h"
#include "jump_proxy/issuing_ca.h"
#include "jump_proxy/options.h"
#include "jump_proxy/persistent_hook.h"

namespace corvane::devstack {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// What a session connect answers and the appliance reports for every session.
inline constexpr std::string_view kSessionProtocol = "ssh";
inline constexpr int kSessionRemotePort = 22;
inline constexpr std::string_view kOperatorEmail = "operator@devstack.local";
inline constexpr std::string_view kOperatorID = "devstack-operator";
inline constexpr std::string_view kDenyReason = "session denied by the devstack appliance";

class Api {
 public:
  // tunnelPort: the tunnel listener's port, announced in connect answers.
  Api(JumpProxyOptions options, std::shared_ptr<const IssuingCa> ca, EventLog& events,
      std::shared_ptr<const Clock> clock, uint16_t tunnelPort, PersistentHook& persistent);

  Response Handle(const Request& request);

 private:
  Response sessionConnect(const Request& request, const std::string& sessionID);
  Response sessionCertificate(const Request& request);
  Response sessionFail(const Request& request, const std::string& sessionID);
  Response persistentConnect(const Request& request, const std::string& agentUUID);
  Response verifySession(const Request& request);
  Response permanentTunnels(const Request& request, const std::string& agentUUID);
  Response dropPersistent(const Request& request, const std::string& agentUUID);
  bool bearerAccepted(const Request& request) const;

  JumpProxyOptions options_;
  std::shared_ptr<const IssuingCa> ca_;
  EventLog& events_;
  std::shared_ptr<const Clock> clock_;
  uint16_t tunnelPort_;
  PersistentHook& persistent_;
  std::map<std::string, int> connectAttempts_;  // per session ID
};

// Letters, digits, "-" and "_", 1 to 128 characters.
bool ValidSessionID(std::string_view id);
// Letters, digits and "-", 1 to 64 characters.
bool ValidAgentUUID(std::string_view id);

}  // namespace corvane::devstack
