/*
 * Creates a fresh directory under the system temp directory for each instance, lets tests write
 * files at paths relative to it, and removes it on destruction; copying is disabled so that only
 * one object deletes the tree.
 */
#pragma once
// A temporary directory standing in for the host's root file system.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform::fixture {

class FixtureTree {
 public:
  FixtureTree() {
    std::string templ = (std::filesystem::temp_directory_path() / "corvane-platform-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place; on failure only a test failure is recorded.
    if (::mkdtemp(templ.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = templ;
  }
  ~FixtureTree() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(root_, ec);
  }
  FixtureTree(const FixtureTree&) = delete;
  FixtureTree& operator=(const FixtureTree&) = delete;

  const std::filesystem::path& Root() const { return root_; }

  void Write(std::string_view relative, std::string_view content) const {
    const auto path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // A failed write ends this helper, not the calling test.
    ASSERT_TRUE(out.good()) << path;
  }
  void Write(std::string_view relative, const std::vector<uint8_t>& content) const {
    Write(relative, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
  }

 private:
  std::filesystem::path root_;
};

}  // namespace corvane::platform::fixture
