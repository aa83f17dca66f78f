/*
 * Keeps an append-only list of events and a map of tunnel records, both stamped with milliseconds
 * since the start point, and renders them together as one JSON view. Credential headers are
 * stripped before they are recorded.
 */
#include "jump_proxy/event_log.h"

#include <boost/algorithm/string/case_conv.hpp>

#include <set>
#include <string>

namespace corvane::devstack {

int64_t EventLog::elapsedMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
}

void EventLog::Record(std::string_view type, boost::json::object fields) {
  boost::json::object event;
  // seq starts at 1 and equals the event's position in the list.
  event["seq"] = events_.size() + 1;
  event["at_ms"] = elapsedMs();
  event["type"] = type;
  // Fields are copied after the stamps, so a field named seq, at_ms or type overwrites them.
  for (auto& field : fields) event[field.key()] = std::move(field.value());
  events_.push_back(std::move(event));
}

uint64_t EventLog::AddTunnel(std::string_view name, std::string_view kind, std::string_view remote) {
  // Tunnel IDs start at 1 and are never reused.
  const uint64_t id = nextTunnel_++;
  tunnels_[id] = {{"id", id},         {"name", name}, {"kind", kind},
                  {"remote", remote}, {"open", true}, {"opened_ms", elapsedMs()}};
  return id;
}

void EventLog::SetTunnelField(uint64_t id, std::string_view key, boost::json::value value) {
  const auto it = tunnels_.find(id);
  // An unknown ID is ignored silently.
  if (it != tunnels_.end()) it->second[key] = std::move(value);
}

void EventLog::CloseTunnel(uint64_t id) {
  SetTunnelField(id, "open", false);
  SetTunnelField(id, "closed_ms", elapsedMs());
}

boost::json::object EventLog::View() const {
  boost::json::array tunnels;
  // The map keeps tunnels in ascending ID order, so the view lists them in the order they were
  // opened.
  for (const auto& [id, tunnel] : tunnels_) tunnels.push_back(tunnel);
  return {{"events", events_}, {"tunnels", std::move(tunnels)}};
}

boost::json::object WithoutSecrets(const boost::beast::http::fields& headers) {
  static const std::set<std::string> kSecret = {"authorization", "proxy-authorization", "cookie"};
  boost::json::object out;
  for (const auto& field : headers) {
    std::string name(field.name_string());
    // Names are lowered before the lookup, so "Authorization" is dropped too; a repeated header
    // keeps its last value.
    boost::algorithm::to_lower(name);
    if (kSecret.count(name) == 0) out[name] = std::string_view(field.value());
  }
  return out;
}

}  // namespace corvane::devstack
