#include "testing/temp_dir.h"

#include <fmt/format.h>

#include <random>
#include <stdexcept>
#include <system_error>

namespace corvane::testing {

std::string MakeTempDir(const std::string& prefix) {
  namespace fs = std::filesystem;
  const fs::path parent = fs::temp_directory_path();
  std::mt19937_64 random(std::random_device{}());
  // A name already taken (by a parallel test or an earlier run) is simply drawn again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = parent / fmt::format("{}_{:016x}", prefix, random());
    if (fs::create_directory(candidate)) {
      fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace);
      return candidate.string();
    }
  }
  throw std::runtime_error(fmt::format("no free temporary folder name for {} under {}", prefix, parent.string()));
}

TempDir::TempDir(const std::string& prefix) : path_(MakeTempDir(prefix)) {}

TempDir::~TempDir() {
  std::error_code ignored;  // what cannot be removed stays in the system's temporary folder
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace corvane::testing
