#pragma once
// How the parts of the feature log: a level word ("debug", "info", "warn" or "error")
// and a message, handed to the runtime's Log by the feature.

#include <functional>
#include <string_view>

namespace corvane::tunnels {

using LogSink = std::function<void(std::string_view level, std::string_view message)>;

}  // namespace corvane::tunnels
