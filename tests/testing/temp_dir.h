#pragma once
// Fresh folders under the system's temporary folder (TMPDIR or /tmp; TMP or TEMP on
// Windows), each named by a prefix and a random suffix and readable by its owner only.

#include <filesystem>
#include <string>

namespace corvane::testing {

// A new folder that stays until the caller removes it; a failure to create one throws.
std::string MakeTempDir(const std::string& prefix);

// A new folder removed, with everything in it, when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace corvane::testing
