#pragma once
// How the parts of the feature log: a level word ("debug", "info", "warn" or "error")
// and a message, handed to the runtime's Log by the feature. The caller's place is taken
// where the call is written, so debug lines name the part that logged, not the sink.

#include <functional>
#include <source_location>
#include <string_view>
#include <utility>

namespace corvane::tunnels {

class LogSink {
 public:
  using Write = std::function<void(std::string_view level, std::string_view message, std::source_location where)>;

  LogSink() = default;
  explicit LogSink(Write write) : write_(std::move(write)) {}

  void operator()(std::string_view level, std::string_view message,
                  std::source_location where = std::source_location::current()) const {
    if (write_) write_(level, message, where);
  }

 private:
  Write write_;
};

}  // namespace corvane::tunnels
