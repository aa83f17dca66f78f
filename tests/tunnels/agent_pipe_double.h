#pragma once
// A test double of the agent's pipe: it keeps every message queued on it, and can be
// made to have no client, to be disconnected, or to refuse messages.

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

#include "tunnels/agent_status.h"

namespace corvane::tunnels::testing {

class FakeAgentPipe final : public AgentPipe {
 public:
  struct Sent {
    std::string type;
    boost::json::value payload;
  };

  std::optional<Error> Send(std::string_view type, const boost::json::value& payload, bool requireConnected) override {
    if (!hasClient || (requireConnected && !connected)) return std::nullopt;
    if (refusal) return refusal;
    sent.push_back({std::string(type), payload});
    return Error();
  }

  // The values of one key of the messages of one type, in order.
  std::vector<std::string> Values(std::string_view type, std::string_view key) const {
    std::vector<std::string> out;
    for (const Sent& s : sent) {
      if (s.type != type) continue;
      const auto* value = s.payload.as_object().if_contains(key);
      out.push_back(value != nullptr && value->is_string() ? std::string(value->as_string()) : "");
    }
    return out;
  }

  bool hasClient = true;
  bool connected = true;
  Error refusal;  // when set, every message is refused with it
  std::vector<Sent> sent;
};

}  // namespace corvane::tunnels::testing
