// Creating the log and data folders along a path, from the file system's root down:
// on Windows that root is a drive ("C:\"), which must be descended from, not created.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "logger/posix_file.h"

namespace corvane::logger {
namespace {

namespace fs = std::filesystem;

class MakeDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::temp_directory_path() / (std::string("corvane-make-dirs-") + info->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
};

TEST_F(MakeDirsTest, CreatesEveryMissingFolderOfAnAbsolutePath) {
  const fs::path dir = fs::absolute(root_ / "a" / "b" / "c");
  ASSERT_TRUE(dir.has_root_name() || dir.has_root_directory());
  const Error err = MakeDirs(dir.string(), 0755);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(fs::is_directory(dir));
}

TEST_F(MakeDirsTest, AnExistingPathAndATrailingSeparatorAreFine) {
  const fs::path dir = root_ / "logs";
  for (const std::string& path : {dir.string(), dir.string(), dir.string() + "/"}) {
    const Error err = MakeDirs(path, 0755);
    EXPECT_FALSE(err) << path << ": " << err.Text();
  }
  EXPECT_TRUE(fs::is_directory(dir));
}

TEST_F(MakeDirsTest, AFileInTheWayIsAnErrorNamingIt) {
  const fs::path file = root_ / "file";
  ASSERT_FALSE(WriteWholeFile(file.string(), "x", 0644));
  const Error err = MakeDirs((file / "below").string(), 0755);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find(file.string()), std::string::npos) << err.Text();
  EXPECT_FALSE(fs::exists(file / "below"));
}

}  // namespace
}  // namespace corvane::logger
