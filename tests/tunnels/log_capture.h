#pragma once
// The lines a part of the feature logs through its LogSink, as "level: message".

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "tunnels/log_sink.h"

namespace corvane::tunnels::testing {

struct LogCapture {
  std::vector<std::string> lines;
  LogSink sink() {
    return LogSink([this](std::string_view level, std::string_view message, std::source_location) {
      lines.push_back(std::string(level) + ": " + std::string(message));
    });
  }
  bool has(std::string_view line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
};

}  // namespace corvane::tunnels::testing
