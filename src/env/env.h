#pragma once
// Reading the runtime configuration from the environment.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "env/config.h"

namespace corvane::env {

// Variable lookup; an unset variable reads as empty. Tests pass their own table.
using Getenv = std::function<std::string(std::string_view name)>;
std::string ProcessGetenv(std::string_view name);

// The feature configuration is taken only when it is 1 to this many bytes long.
inline constexpr std::size_t kMaxFeatureConfigBytes = 1'048'576;

Config GetConfig(const Getenv& getenv = ProcessGetenv);

// The directories a feature-configuration file may live under, in order.
std::vector<std::string> ValidConfigPrefixes(const Getenv& getenv = ProcessGetenv);
// False for an empty path or one containing ".."; otherwise true when the path starts,
// byte for byte, with one of the allowed prefixes.
bool IsValidConfigPath(std::string_view path, const Getenv& getenv = ProcessGetenv);

// The agent's pipe when CORVANE_IPC_SOCKET is empty.
std::string DefaultIPCSocket();

}  // namespace corvane::env
