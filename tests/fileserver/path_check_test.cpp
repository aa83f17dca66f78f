/*
 * Checks ValidatePath, which takes a client path and a write flag and returns either a refusal
 * text or the path normalised to an upper-case drive letter, forward slashes, and no empty, dot or
 * trailing components. One parameterised test runs every case through it. The cases cover
 * normalisation, malformed shapes, sensitive locations closed to all access, system directories
 * closed only to writes, and the drive root closed to writes. A separate test covers the length
 * limit.
 */
#include "fileserver/path_check.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::fileserver {
namespace {

// Each row is one case. When ok is true, want holds the expected normalised path; when ok is
// false, it holds the expected refusal text.
struct PathCheckCase {
  std::string path;
  bool write;
  std::string want;  // the normalised path, or the refusal
  bool ok;
};

// Names a failing row by its mode and path in test output, instead of letting gtest print the
// struct as raw bytes.
void PrintTo(const PathCheckCase& c, std::ostream* os) { *os << (c.write ? "write " : "read ") << c.path; }

class ValidatePathTest : public ::testing::TestWithParam<PathCheckCase> {};

TEST_P(ValidatePathTest, ChecksAndNormalises) {
  const PathCheckCase& c = GetParam();
  // got is an expected-like result. It is true with the normalised path, or false with an error
  // whose Text() is the refusal.
  auto got = ValidatePath(c.path, c.write);
  if (c.ok) {
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  } else {
    // If a refusal was expected but none came, the failure message prints the normalised path that
    // was returned.
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

// Every sensitive-location case below expects this same text.
const std::string kSensitive = "access to sensitive system path not allowed";

// Traversal is refused on the raw text: any ".." counts, even inside a name like a..b, while
// %2e%2e is kept as a literal name. Sensitive and protected matches ignore case and the drive
// letter, strip trailing dots and spaces from a component, and match whole components only, so
// configx, Recoveryx and Windowsx pass. The write refusal names the directory in its listed
// spelling, such as /Program Files (x86) and /Boot, not the client's spelling. Every spelling that
// normalises to C:/, including c: and C:\.\, is refused as a write to the root.
INSTANTIATE_TEST_SUITE_P(
    Rules, ValidatePathTest,
    ::testing::Values(
        // Normalisation.
        PathCheckCase{"c:\\Users\\\\op\\.\\x\\", false, "C:/Users/op/x", true}, PathCheckCase{"c:", false, "C:/", true},
        PathCheckCase{"C:\\", false, "C:/", true}, PathCheckCase{"d:x/y", false, "D:/x/y", true},
        PathCheckCase{"C:/a//b/./c/", false, "C:/a/b/c", true}, PathCheckCase{"C:\\a/b\\c", false, "C:/a/b/c", true},
        PathCheckCase{"C:/%2e%2e/x", false, "C:/%2e%2e/x", true},  // a literal name, not a traversal
        PathCheckCase{"C:/a.b/c.d", false, "C:/a.b/c.d", true},
        // Shape.
        PathCheckCase{"", false, "path cannot be empty", false},
        PathCheckCase{std::string("C:/a\0b", 6), false, "invalid path: contains null byte", false},
        PathCheckCase{"\\\\server\\share\\x", false, "UNC paths are not allowed", false},
        PathCheckCase{"//server/share", false, "UNC paths are not allowed", false},
        PathCheckCase{"\\\\?\\C:\\x", false, "UNC paths are not allowed", false},
        PathCheckCase{"C:/a/../b", false, "directory traversal not allowed", false},
        PathCheckCase{"C:\\a\\..\\..\\Windows", false, "directory traversal not allowed", false},
        PathCheckCase{"C:/a\\..\\b", false, "directory traversal not allowed", false},
        PathCheckCase{"C:/a..b", false, "directory traversal not allowed", false},
        PathCheckCase{"..\\C:/x", false, "directory traversal not allowed", false},
        PathCheckCase{"a/b", false, "invalid path format for Windows agent", false},
        PathCheckCase{"/etc/passwd", false, "invalid path format for Windows agent", false},
        PathCheckCase{"\\/server/share", false, "invalid path format for Windows agent", false},
        PathCheckCase{"1:/x", false, "invalid path format for Windows agent", false},
        PathCheckCase{"C", false, "invalid path format for Windows agent", false},
        PathCheckCase{"C:/a:b", false, "path contains invalid characters", false},
        PathCheckCase{"C:/x.txt:stream", false, "path contains invalid characters", false},
        PathCheckCase{"C:/a*", false, "path contains invalid characters", false},
        PathCheckCase{"C:/a?", false, "path contains invalid characters", false},
        PathCheckCase{"C:/a|b", false, "path contains invalid characters", false},
        PathCheckCase{"C:/a<b", false, "path contains invalid characters", false},
        PathCheckCase{"C:/a>b", false, "path contains invalid characters", false},
        PathCheckCase{"C:/a\"b", false, "path contains invalid characters", false},
        // Sensitive locations, closed to reads and writes on every drive.
        PathCheckCase{"D:/windows/system32/CONFIG/SAM", false, kSensitive, false},
        PathCheckCase{"C:\\Windows\\System32\\config", false, kSensitive, false},
        PathCheckCase{"c:/Windows/System32/drivers/etc/hosts", false, kSensitive, false},
        PathCheckCase{"C:/Windows/repair", true, kSensitive, false},
        PathCheckCase{"C:/WINDOWS/PANTHER/x", false, kSensitive, false},
        PathCheckCase{"C:/Users/All Users/x", false, kSensitive, false},
        PathCheckCase{"C:/Recovery", false, kSensitive, false}, PathCheckCase{"C:/Recovery/x", true, kSensitive, false},
        PathCheckCase{"C:/Windows./System32/config/SAM", false, kSensitive, false},  // Windows drops trailing dots
        PathCheckCase{"C:/Windows /System32/config", false, kSensitive, false},      // and trailing spaces
        PathCheckCase{"C:/Windows/System32/configx", false, "C:/Windows/System32/configx", true},
        PathCheckCase{"C:/Recoveryx/y", false, "C:/Recoveryx/y", true},
        // Protected directories, open to reads, closed to writes.
        PathCheckCase{"C:/Program Files/x.txt", false, "C:/Program Files/x.txt", true},
        PathCheckCase{"C:/Program Files/x.txt", true, "cannot modify Windows system path: /Program Files", false},
        PathCheckCase{"c:\\program files (x86)\\y", true, "cannot modify Windows system path: /Program Files (x86)",
                      false},
        PathCheckCase{"C:/WINDOWS/Temp/x", true, "cannot modify Windows system path: /Windows", false},
        PathCheckCase{"C:/Windows", true, "cannot modify Windows system path: /Windows", false},
        PathCheckCase{"C:/Windows./x", true, "cannot modify Windows system path: /Windows", false},
        PathCheckCase{"E:/ProgramData/x", true, "cannot modify Windows system path: /ProgramData", false},
        PathCheckCase{"C:/System Volume Information", true,
                      "cannot modify Windows system path: /System Volume Information", false},
        PathCheckCase{"C:/$Recycle.Bin/S-1", true, "cannot modify Windows system path: /$Recycle.Bin", false},
        PathCheckCase{"C:/boot/bcd", true, "cannot modify Windows system path: /Boot", false},
        PathCheckCase{"C:/EFI", true, "cannot modify Windows system path: /EFI", false},
        PathCheckCase{"C:/Windowsx/y", true, "C:/Windowsx/y", true},
        PathCheckCase{"C:/Users/op/x", true, "C:/Users/op/x", true},
        PathCheckCase{"C:/", true, "cannot modify drive root directly", false},
        PathCheckCase{"c:", true, "cannot modify drive root directly", false},
        PathCheckCase{"C:\\.\\", true, "cannot modify drive root directly", false}));

// The limit applies to the size of the given string, drive prefix included. C:/ plus 4093 letters
// is exactly 4096 and passes even as a write; one more letter fails even as a read.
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
