#pragma once
// What the jump proxy has seen, for tests and demos: REST calls, certificates issued,
// tunnels opened and closed. Served as JSON by GET /devstack/events. Holds no secrets:
// callers record header sets through WithoutSecrets.
//
// Used from the jump proxy's one event-loop thread only.

#include <boost/beast/http/fields.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <string_view>

namespace corvane::devstack {

class EventLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit EventLog(Clock::time_point start) : start_(start) {}

  // Appends {"seq", "at_ms", "type", fields...}; at_ms counts from the start.
  void Record(std::string_view type, boost::json::object fields);

  // A tunnel connection: {"id", "name", "kind", "remote", "open": true, "opened_ms"}.
  uint64_t AddTunnel(std::string_view name, std::string_view kind, std::string_view remote);
  void SetTunnelField(uint64_t id, std::string_view key, boost::json::value value);
  // "open": false and "closed_ms".
  void CloseTunnel(uint64_t id);

  // {"events": [...], "tunnels": [...]}.
  boost::json::object View() const;

 private:
  int64_t elapsedMs() const;

  Clock::time_point start_;
  boost::json::array events_;
  std::map<uint64_t, boost::json::object> tunnels_;
  uint64_t nextTunnel_ = 1;
};

// The request's headers as {lower-case name: value}, without credentials
// (authorization, proxy-authorization, cookie).
boost::json::object WithoutSecrets(const boost::beast::http::fields& headers);

}  // namespace corvane::devstack
