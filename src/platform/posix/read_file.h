#pragma once
// Whole-file reads of the small kernel files (sysfs, procfs) the identity sources use.

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/error.h"

namespace corvane::platform {

// The file's bytes, read to its end (sysfs files report no useful size). Fails with
// "open <path>: ...", "read <path>: ..." or "<path>: larger than <maxSize> bytes".
Result<std::string> ReadHostFile(const std::filesystem::path& path, size_t maxSize);

}  // namespace corvane::platform
