/*
 * Routes each HTTP request by its path segments to one handler. Each handler checks IDs and the
 * bearer token, reads string members from the JSON body, records an event in the shared EventLog
 * and builds a JSON response. Certificates come from the issuing CA at the clock's current time.
 * Session readiness and the dropping of persistent connections go through the PersistentHook. The
 * only state kept between requests is the per-session count of connect attempts, which decides
 * when a connect stops answering 404.
 */
#include "jump_proxy/api.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <vector>

#include "json/read.h"
#include "jump_proxy/permanent_tunnels_file.h"

namespace corvane::devstack {

namespace http = boost::beast::http;

namespace {

// The response echoes the request's HTTP version and keep-alive, so the serving loop can decide
// from the response alone whether to go on.
Response jsonResponse(const Request& request, http::status status, const boost::json::value& body) {
  Response response(status, request.version());
  response.set(http::field::content_type, "application/json");
  response.keep_alive(request.keep_alive());
  response.body() = boost::json::serialize(body);
  // prepare_payload sets Content-Length from the serialized body, so the client knows where this
  // response ends.
  response.prepare_payload();
  return response;
}

Response errorResponse(const Request& request, http::status status, std::string_view text) {
  // Every error has the same shape, {"error": text}, whatever the status.
  return jsonResponse(request, status, boost::json::object{{"error", text}});
}

// The path's segments, without the query.
std::vector<std::string> segments(std::string_view target) {
  // Example: "/a//b?q=1" becomes "/a//b"; the empty pieces from the leading and double slash are
  // skipped, giving ["a", "b"].
  target = target.substr(0, target.find('?'));
  std::vector<std::string> out;
  std::size_t start = 0;
  // The loop runs once past the last slash: find returns npos there, min turns it into size(), so
  // the final segment is taken and start ends at size()+1.
  while (start <= target.size()) {
    const std::size_t slash = std::min(target.find('/', start), target.size());
    if (slash > start) out.emplace_back(target.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

bool validID(std::string_view id, std::size_t maxSize, bool underscore) {
  // Only ASCII letters and digits count; the length limit is checked before any character.
  if (id.empty() || id.size() > maxSize) return false;
  return std::all_of(id.begin(), id.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           (underscore && c == '_');
  });
}

// The body's string members named by keys; a body that is not a JSON object, or a member
// that is not a string, is an error.
Error readBody(const Request& request, std::initializer_list<std::pair<std::string_view, std::string*>> keys) {
  auto object = json::ParseObject(request.body());
  if (!object.ok()) return object.error();
  // Keys are read in the given order and the first failure is returned; members already read stay
  // written to their targets.
  for (const auto& [key, out] : keys) {
    if (Error err = json::ReadString(*object, key, *out)) return err;
  }
  return Error();
}

}  // namespace

bool ValidSessionID(std::string_view id) { return validID(id, 128, true); }
bool ValidAgentUUID(std::string_view id) { return validID(id, 64, false); }

Api::Api(JumpProxyOptions options, std::shared_ptr<const IssuingCa> ca, EventLog& events,
         std::shared_ptr<const Clock> clock, uint16_t tunnelPort, PersistentHook& persistent)
    : options_(std::move(options)),
      ca_(std::move(ca)),
      events_(events),
      clock_(std::move(clock)),
      tunnelPort_(tunnelPort),
      persistent_(persistent) {}

// The path is matched before the method, so a known path with the wrong verb gets 405 rather than
// 404; the first matching shape wins.
Response Api::Handle(const Request& request) {
  const std::vector<std::string> s = segments(request.target());
  const bool api = s.size() >= 2 && s[0] == "api" && s[1] == "v1";
  // An empty part in shape matches any single segment, and the segment counts must be equal; e.g.
  // /api/v1/sessions/abc/connect/x has six segments and matches nothing.
  const auto is = [&](std::initializer_list<std::string_view> shape) {
    if (s.size() != shape.size()) return false;
    std::size_t i = 0;
    for (std::string_view part : shape) {
      if (!part.empty() && s[i] != part) return false;
      ++i;
    }
    return true;
  };
  const auto method = [&](http::verb verb, auto handle) {
    if (request.method() != verb) return errorResponse(request, http::status::method_not_allowed, "method not allowed");
    return handle();
  };
  // s[3] is the wildcard segment, here the session ID; the handler checks it, not the router.
  if (api && is({"api", "v1", "sessions", "", "connect"})) {
    return method(http::verb::post, [&] { return sessionConnect(request, s[3]); });
  }
  if (api && is({"api", "v1", "sessions", "", "fail"})) {
    return method(http::verb::post, [&] { return sessionFail(request, s[3]); });
  }
  if (api && is({"api", "v1", "agents", "session", "certificate"})) {
    return method(http::verb::post, [&] { return sessionCertificate(request); });
  }
  if (api && is({"api", "v1", "agents", "", "persistent-connect"})) {
    return method(http::verb::post, [&] { return persistentConnect(request, s[3]); });
  }
  if (api && is({"api", "v1", "agent", "verify-session"})) {
    return method(http::verb::post, [&] { return verifySession(request); });
  }
  if (api && is({"api", "v1", "servers", "", "permanent-tunnels"})) {
    return method(http::verb::get, [&] { return permanentTunnels(request, s[3]); });
  }
  // The admin paths are matched on their own shape, without the api/v1 prefix.
  if (is({"devstack", "events"})) {
    return method(http::verb::get, [&] { return jsonResponse(request, http::status::ok, events_.View()); });
  }
  if (is({"devstack", "persistent", "", "drop"})) {
    return method(http::verb::post, [&] { return dropPersistent(request, s[2]); });
  }
  return errorResponse(request, http::status::not_found, "not found");
}

bool Api::bearerAccepted(const Request& request) const {
  const auto header = request[http::field::authorization];
  // The header must equal "Bearer " plus a configured token exactly, case included; with no tokens
  // configured, no request is accepted.
  return std::any_of(options_.jwts.begin(), options_.jwts.end(),
                     [&](const std::string& jwt) { return header == "Bearer " + jwt; });
}

Response Api::sessionConnect(const Request& request, const std::string& sessionID) {
  // An invalid ID is answered before anything is recorded; a rejected token is recorded with
  // status 401.
  if (!ValidSessionID(sessionID)) return errorResponse(request, http::status::bad_request, "invalid session ID");
  boost::json::object event{{"session_id", sessionID}, {"headers", WithoutSecrets(request.base())}};
  if (!bearerAccepted(request)) {
    event["status"] = 401;
    events_.Record("session_connect", std::move(event));
    return errorResponse(request, http::status::unauthorized, "invalid or missing token");
  }
  std::string agentUUID;
  if (Error err = readBody(request, {{"agent_uuid", &agentUUID}})) {
    return errorResponse(request, http::status::bad_request, err.Text());
  }
  // The count only rises once token and body are accepted. With connect404s = 2, attempts 1 and 2
  // get 404 and attempt 3 gets 200; the counter is never reset, so later attempts keep getting
  // 200.
  const int attempt = ++connectAttempts_[sessionID];
  event["agent_uuid"] = agentUUID;
  event["attempt"] = attempt;
  if (attempt <= options_.connect404s) {
    event["status"] = 404;
    events_.Record("session_connect", std::move(event));
    return errorResponse(request, http::status::not_found, "session not found");
  }
  event["status"] = 200;
  events_.Record("session_connect", std::move(event));
  // The hook hears of the session only on the 200 path.
  persistent_.SessionReady(sessionID, agentUUID);
  return jsonResponse(request, http::status::ok,
                      boost::json::object{{"success", true},
                                          {"session_id", sessionID},
                                          {"status", "ready"},
                                          {"tunnel_port", tunnelPort_},
                                          {"protocol", kSessionProtocol},
                                          {"remote_port", kSessionRemotePort},
                                          {"user_email", kOperatorEmail}});
}

Response Api::sessionCertificate(const Request& request) {
  // Unlike session connect, the token is checked before the ID, and a rejection is not recorded.
  if (!bearerAccepted(request)) return errorResponse(request, http::status::unauthorized, "invalid or missing token");
  std::string sessionID;
  std::string agentUUID;
  if (Error err = readBody(request, {{"session_id", &sessionID}, {"agent_uuid", &agentUUID}})) {
    return errorResponse(request, http::status::bad_request, err.Text());
  }
  if (!ValidSessionID(sessionID)) return errorResponse(request, http::status::bad_request, "invalid session ID");
  // The certificate's common name is the session ID itself; its lifetime runs from the clock's now
  // for certValidity.
  auto issued = ca_->IssueClient(sessionID, clock_->Now(), options_.certValidity);
  if (!issued.ok()) return errorResponse(request, http::status::internal_server_error, issued.error().Text());
  const std::string expiresAt = FormatRFC3339(issued->notAfter);
  // The event carries the serial and expiry but not the key or certificate.
  events_.Record("certificate", {{"kind", "session"},
                                 {"common_name", sessionID},
                                 {"session_id", sessionID},
                                 {"agent_uuid", agentUUID},
                                 {"serial", issued->serial},
                                 {"expires_at", expiresAt},
                                 {"headers", WithoutSecrets(request.base())}});
  return jsonResponse(request, http::status::ok,
                      boost::json::object{{"certificate", issued->certificatePem},
                                          {"private_key", issued->privateKeyPem},
                                          {"expires_at", expiresAt},
                                          {"session_id", sessionID}});
}

Response Api::sessionFail(const Request& request, const std::string& sessionID) {
  // The session ID is checked before the token, and neither rejection is recorded.
  if (!ValidSessionID(sessionID)) return errorResponse(request, http::status::bad_request, "invalid session ID");
  if (!bearerAccepted(request)) return errorResponse(request, http::status::unauthorized, "invalid or missing token");
  std::string agentUUID;
  std::string reason;
  if (Error err = readBody(request, {{"agent_uuid", &agentUUID}, {"reason", &reason}})) {
    return errorResponse(request, http::status::bad_request, err.Text());
  }
  // Recorded only after token and body pass; the agent UUID and reason go in as read.
  events_.Record("session_failure", {{"session_id", sessionID}, {"agent_uuid", agentUUID}, {"reason", reason}});
  return jsonResponse(request, http::status::ok, boost::json::object{{"success", true}});
}

Response Api::persistentConnect(const Request& request, const std::string& agentUUID) {
  if (!ValidAgentUUID(agentUUID)) return errorResponse(request, http::status::bad_request, "invalid agent UUID");
  if (!bearerAccepted(request)) {
    events_.Record("persistent_connect", {{"agent_uuid", agentUUID}, {"status", 401}});
    return errorResponse(request, http::status::unauthorized, "invalid or expired token");
  }
  std::string bodyUUID;
  if (Error err = readBody(request, {{"agent_uuid", &bodyUUID}})) {
    return errorResponse(request, http::status::bad_request, err.Text());
  }
  // The body's agent_uuid may be left empty; when set, it must equal the UUID from the path.
  if (!bodyUUID.empty() && bodyUUID != agentUUID) {
    return errorResponse(request, http::status::bad_request, "agent_uuid does not match the path");
  }
  // The "agent:" prefix keeps persistent common names apart from session IDs, which cannot contain
  // ":".
  const std::string commonName = "agent:" + agentUUID;
  auto issued = ca_->IssueClient(commonName, clock_->Now(), options_.certValidity);
  if (!issued.ok()) return errorResponse(request, http::status::internal_server_error, issued.error().Text());
  events_.Record("persistent_connect", {{"agent_uuid", agentUUID}, {"status", 200}});
  events_.Record("certificate", {{"kind", "persistent"},
                                 {"common_name", commonName},
                                 {"agent_uuid", agentUUID},
                                 {"serial", issued->serial},
                                 {"expires_at", FormatRFC3339(issued->notAfter)}});
  // expires_at is Unix seconds here, while the session certificate answer gives an RFC 3339
  // string.
  return jsonResponse(request, http::status::ok,
                      boost::json::object{{"success", true},
                                          {"agent_uuid", agentUUID},
                                          {"certificate", issued->certificatePem},
                                          {"private_key", issued->privateKeyPem},
                                          {"expires_at", issued->notAfter.UnixSeconds()},
                                          {"tunnel_port", tunnelPort_}});
}

Response Api::verifySession(const Request& request) {
  // An empty appliance key accepts no request, since the check requires it to be set.
  const bool keyAccepted =
      !options_.applianceKey.empty() && request[http::field::authorization] == "Bearer " + options_.applianceKey;
  boost::json::object event{{"key_accepted", keyAccepted}, {"headers", WithoutSecrets(request.base())}};
  // finish stamps the status on the event and records it, so every outcome of this call is logged
  // once.
  const auto finish = [&](http::status status, boost::json::object body) {
    event["status"] = static_cast<int>(status);
    events_.Record("session_verification", std::move(event));
    return jsonResponse(request, status, body);
  };
  if (!keyAccepted) return finish(http::status::unauthorized, {{"error", "invalid API key"}});
  // The X-CORVANE-UUID header only has to be present; its value is not compared with the body's
  // agent_uuid.
  if (request["X-CORVANE-UUID"].empty())
    return finish(http::status::bad_request, {{"error", "missing X-CORVANE-UUID"}});
  std::string sessionID;
  std::string agentUUID;
  if (Error err = readBody(request, {{"session_id", &sessionID}, {"agent_uuid", &agentUUID}})) {
    return finish(http::status::bad_request, {{"error", err.Text()}});
  }
  // session_id and agent_uuid enter the event before validation, so an invalid ID is still logged.
  event["session_id"] = sessionID;
  event["agent_uuid"] = agentUUID;
  if (!ValidSessionID(sessionID)) return finish(http::status::bad_request, {{"error", "invalid session ID"}});
  const auto& denied = options_.deniedSessions;
  const bool authorized = std::find(denied.begin(), denied.end(), sessionID) == denied.end();
  event["authorized"] = authorized;
  // A denied session still gets a 200; the answer says authorized false and gives kDenyReason.
  if (!authorized) {
    return finish(http::status::ok, {{"authorized", false}, {"session_id", sessionID}, {"reason", kDenyReason}});
  }
  // The expiry is computed from the clock, not from any issued certificate; certValidity's count
  // is added to Unix seconds directly.
  const int64_t expiresAt = clock_->Now().UnixSeconds() + options_.certValidity.count();
  return finish(http::status::ok, {{"authorized", true},
                                   {"session_id", sessionID},
                                   {"user_id", kOperatorID},
                                   {"username", kOperatorEmail},
                                   {"protocol", kSessionProtocol},
                                   {"remote_port", kSessionRemotePort},
                                   {"expires_at", expiresAt}});
}

Response Api::permanentTunnels(const Request& request, const std::string& agentUUID) {
  boost::json::object event{{"agent_uuid", agentUUID}, {"headers", WithoutSecrets(request.base())}};
  boost::json::array tunnels;
  // With no path configured, the list is empty and the answer is still 200.
  if (!options_.permanentTunnelsPath.empty()) {
    // The file is read again on each request, so edits take effect without a restart; the agent
    // UUID only goes into the event.
    auto loaded = ReadPermanentTunnelsFile(options_.permanentTunnelsPath);
    if (!loaded.ok()) {
      event["status"] = 500;
      events_.Record("permanent_tunnels", std::move(event));
      return errorResponse(request, http::status::internal_server_error, loaded.error().Text());
    }
    tunnels = std::move(*loaded);
  }
  event["status"] = 200;
  event["count"] = tunnels.size();
  events_.Record("permanent_tunnels", std::move(event));
  return jsonResponse(request, http::status::ok, boost::json::object{{"success", true}, {"tunnels", tunnels}});
}

Response Api::dropPersistent(const Request& request, const std::string& agentUUID) {
  // Drop returning false means no persistent connection is known for this UUID, and the answer is
  // 404.
  if (!persistent_.Drop(agentUUID)) {
    return errorResponse(request, http::status::not_found, "no persistent connection for this agent");
  }
  return jsonResponse(request, http::status::ok, boost::json::object{{"dropped", true}});
}

}  // namespace corvane::devstack
