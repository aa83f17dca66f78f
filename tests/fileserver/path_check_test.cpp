#include "fileserver/path_check.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::fileserver {
namespace {

struct Case {
  std::string path;
  bool write;
  std::string want;  // the normalised path, or the refusal
  bool ok;
};

void PrintTo(const Case& c, std::ostream* os) { *os << (c.write ? "write " : "read ") << c.path; }

class ValidatePathTest : public ::testing::TestWithParam<Case> {};

TEST_P(ValidatePathTest, ChecksAndNormalises) {
  const Case& c = GetParam();
  auto got = ValidatePath(c.path, c.write);
  if (c.ok) {
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  } else {
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

const std::string kSensitive = "access to sensitive system path not allowed";

INSTANTIATE_TEST_SUITE_P(
    Rules, ValidatePathTest,
    ::testing::Values(
        // Normalisation.
        Case{"c:\\Users\\\\op\\.\\x\\", false, "C:/Users/op/x", true}, Case{"c:", false, "C:/", true},
        Case{"C:\\", false, "C:/", true}, Case{"d:x/y", false, "D:/x/y", true},
        Case{"C:/a//b/./c/", false, "C:/a/b/c", true}, Case{"C:\\a/b\\c", false, "C:/a/b/c", true},
        Case{"C:/%2e%2e/x", false, "C:/%2e%2e/x", true},  // a literal name, not a traversal
        Case{"C:/a.b/c.d", false, "C:/a.b/c.d", true},
        // Shape.
        Case{"", false, "path cannot be empty", false},
        Case{std::string("C:/a\0b", 6), false, "invalid path: contains null byte", false},
        Case{"\\\\server\\share\\x", false, "UNC paths are not allowed", false},
        Case{"//server/share", false, "UNC paths are not allowed", false},
        Case{"\\\\?\\C:\\x", false, "UNC paths are not allowed", false},
        Case{"C:/a/../b", false, "directory traversal not allowed", false},
        Case{"C:\\a\\..\\..\\Windows", false, "directory traversal not allowed", false},
        Case{"C:/a\\..\\b", false, "directory traversal not allowed", false},
        Case{"C:/a..b", false, "directory traversal not allowed", false},
        Case{"..\\C:/x", false, "directory traversal not allowed", false},
        Case{"a/b", false, "invalid path format for Windows agent", false},
        Case{"/etc/passwd", false, "invalid path format for Windows agent", false},
        Case{"\\/server/share", false, "invalid path format for Windows agent", false},
        Case{"1:/x", false, "invalid path format for Windows agent", false},
        Case{"C", false, "invalid path format for Windows agent", false},
        Case{"C:/a:b", false, "path contains invalid characters", false},
        Case{"C:/x.txt:stream", false, "path contains invalid characters", false},
        Case{"C:/a*", false, "path contains invalid characters", false},
        Case{"C:/a?", false, "path contains invalid characters", false},
        Case{"C:/a|b", false, "path contains invalid characters", false},
        Case{"C:/a<b", false, "path contains invalid characters", false},
        Case{"C:/a>b", false, "path contains invalid characters", false},
        Case{"C:/a\"b", false, "path contains invalid characters", false},
        // Sensitive locations, closed to reads and writes on every drive.
        Case{"D:/windows/system32/CONFIG/SAM", false, kSensitive, false},
        Case{"C:\\Windows\\System32\\config", false, kSensitive, false},
        Case{"c:/Windows/System32/drivers/etc/hosts", false, kSensitive, false},
        Case{"C:/Windows/repair", true, kSensitive, false}, Case{"C:/WINDOWS/PANTHER/x", false, kSensitive, false},
        Case{"C:/Users/All Users/x", false, kSensitive, false}, Case{"C:/Recovery", false, kSensitive, false},
        Case{"C:/Recovery/x", true, kSensitive, false},
        Case{"C:/Windows./System32/config/SAM", false, kSensitive, false},  // Windows drops trailing dots
        Case{"C:/Windows /System32/config", false, kSensitive, false},      // and trailing spaces
        Case{"C:/Windows/System32/configx", false, "C:/Windows/System32/configx", true},
        Case{"C:/Recoveryx/y", false, "C:/Recoveryx/y", true},
        // Protected directories, open to reads, closed to writes.
        Case{"C:/Program Files/x.txt", false, "C:/Program Files/x.txt", true},
        Case{"C:/Program Files/x.txt", true, "cannot modify Windows system path: /Program Files", false},
        Case{"c:\\program files (x86)\\y", true, "cannot modify Windows system path: /Program Files (x86)", false},
        Case{"C:/WINDOWS/Temp/x", true, "cannot modify Windows system path: /Windows", false},
        Case{"C:/Windows", true, "cannot modify Windows system path: /Windows", false},
        Case{"C:/Windows./x", true, "cannot modify Windows system path: /Windows", false},
        Case{"E:/ProgramData/x", true, "cannot modify Windows system path: /ProgramData", false},
        Case{"C:/System Volume Information", true, "cannot modify Windows system path: /System Volume Information",
             false},
        Case{"C:/$Recycle.Bin/S-1", true, "cannot modify Windows system path: /$Recycle.Bin", false},
        Case{"C:/boot/bcd", true, "cannot modify Windows system path: /Boot", false},
        Case{"C:/EFI", true, "cannot modify Windows system path: /EFI", false},
        Case{"C:/Windowsx/y", true, "C:/Windowsx/y", true}, Case{"C:/Users/op/x", true, "C:/Users/op/x", true},
        Case{"C:/", true, "cannot modify drive root directly", false},
        Case{"c:", true, "cannot modify drive root directly", false},
        Case{"C:\\.\\", true, "cannot modify drive root directly", false}));

TEST(ValidatePathLengthTest, CountsBytesUpTo4096) {
  const std::string longest = "C:/" + std::string(4093, 'a');
  ASSERT_EQ(longest.size(), 4096u);
  EXPECT_TRUE(ValidatePath(longest, true));
  auto tooLong = ValidatePath(longest + "a", false);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Text(), "path too long (max 4096 characters)");
}

}  // namespace
}  // namespace corvane::fileserver
