#pragma once
// Sets environment variables for one test and restores them afterwards.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::testing {

class EnvGuard {
 public:
  // An empty value unsets the variable.
  explicit EnvGuard(const std::vector<std::pair<std::string, std::string>>& values = {}) {
    for (const auto& [name, value] : values) Set(name, value);
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) assign(name, value);
  }

  void Set(const std::string& name, const std::string& value) {
    save(name);
    assign(name, value.empty() ? std::nullopt : std::optional<std::string>(value));
  }

  // A variable that is present with an empty value. Windows' C runtime cannot hold one
  // (an empty value removes the variable), so there the variable is unset.
  void SetEmpty(const std::string& name) {
    save(name);
    assign(name, std::string());
  }

 private:
  void save(const std::string& name) {
    if (saved_.contains(name)) return;
    const char* old = std::getenv(name.c_str());
    saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
  }

  // nullopt unsets the variable.
  static void assign(const std::string& name, const std::optional<std::string>& value) {
#if defined(_WIN32)
    // The C runtime's environment, the one getenv reads; an empty value removes the variable.
    _putenv_s(name.c_str(), value ? value->c_str() : "");
#else
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
#endif
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace corvane::testing
