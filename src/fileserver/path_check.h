#pragma once
// The path rules every request path passes before the file system sees it: drive-letter
// paths only, no traversal, no network paths, sensitive system locations closed to all
// access and system directories closed to changes.

#include <string>
#include <string_view>

#include "core/error.h"

namespace corvane::fileserver {

inline constexpr std::size_t kMaxPathLength = 4096;

// Checks path and returns its normalised form ("c:\Users\\op\.\x\" gives "C:/Users/op/x").
// With write set, the drive roots and the protected system directories are refused too.
Result<std::string> ValidatePath(std::string_view path, bool write);

}  // namespace corvane::fileserver
