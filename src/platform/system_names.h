#pragma once
// This build's operating system and processor architecture in the words the error
// reports use everywhere ("windows"/"linux", "amd64"/"arm64").

#include <string_view>

namespace corvane::platform {

#if defined(_WIN32)
inline constexpr std::string_view kOS = "windows";
#elif defined(__linux__)
inline constexpr std::string_view kOS = "linux";
#elif defined(__APPLE__)
inline constexpr std::string_view kOS = "darwin";
#else
#error "unknown operating system"
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kArch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr std::string_view kArch = "386";
#elif defined(__arm__) || defined(_M_ARM)
inline constexpr std::string_view kArch = "arm";
#else
#error "unknown processor architecture"
#endif

}  // namespace corvane::platform
