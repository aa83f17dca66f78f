/*
 * Tests RootedDriveTable, which parses a comma-separated list of letter=root entries into a shared
 * table and translates between drive paths such as C:/x and native paths below each root. Each
 * test builds its table through the Table helper and then checks ToNative, ToDrivePath or Drives
 * on it. The last test feeds malformed texts straight to Parse and compares the refusal texts.
 */
#include "fileserver/drive_table.h"

#include <gtest/gtest.h>

namespace corvane::fileserver {
namespace {

// Roots that do not exist keep their lexical form, so these tests touch no real folder.
std::shared_ptr<const RootedDriveTable> Table(std::string_view text) {
  // Parse returns either a shared table or an error with Text(). On failure the test is marked
  // failed and nullptr comes back, so the caller's ASSERT_TRUE stops the test instead of
  // dereferencing nothing.
  auto table = RootedDriveTable::Parse(text);
  EXPECT_TRUE(table) << table.error().Text();
  return table ? *table : nullptr;
}

TEST(RootedDriveTableTest, MapsDrivePathsBelowTheirRoots) {
  // The lower-case letter and the spaces around "D =" both parse, and the root's trailing slash is
  // dropped, so D:/a becomes /nonexistent-corvane/data/a rather than data//a.
  auto table = Table("c=/nonexistent-corvane/c, D = /nonexistent-corvane/data/");
  ASSERT_TRUE(table);
  EXPECT_EQ(*table->ToNative("C:/"), "/nonexistent-corvane/c");
  EXPECT_EQ(*table->ToNative("C:/x/y"), "/nonexistent-corvane/c/x/y");
  EXPECT_EQ(*table->ToNative("D:/a"), "/nonexistent-corvane/data/a");
  auto missing = table->ToNative("E:/a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "drive E: is not available");
}

TEST(RootedDriveTableTest, SlashRootMapsToTheWholeTree) {
  auto table = Table("C=/");
  ASSERT_TRUE(table);
  EXPECT_EQ(*table->ToNative("C:/"), "/");
  EXPECT_EQ(*table->ToNative("C:/etc/hosts"), "/etc/hosts");
  EXPECT_EQ(*table->ToDrivePath("/"), "C:/");
  EXPECT_EQ(*table->ToDrivePath("/etc/hosts"), "C:/etc/hosts");
}

// Roots match by whole path components and the deepest root wins: /nonexistent-corvane/database
// shares the text "data" with D's root but is not below it, so it falls to C.
TEST(RootedDriveTableTest, NativePathsBelongToTheDeepestRoot) {
  auto table = Table("C=/,D=/nonexistent-corvane/data");
  ASSERT_TRUE(table);
  EXPECT_EQ(*table->ToDrivePath("/nonexistent-corvane/data"), "D:/");
  EXPECT_EQ(*table->ToDrivePath("/nonexistent-corvane/data/x"), "D:/x");
  EXPECT_EQ(*table->ToDrivePath("/nonexistent-corvane/database"), "C:/nonexistent-corvane/database");
}

TEST(RootedDriveTableTest, PathsOutsideEveryRootHaveNoDrivePath) {
  auto table = Table("C=/nonexistent-corvane/c");
  ASSERT_TRUE(table);
  // /nonexistent-corvane/cc shares the root's text but is a different component, and
  // /nonexistent-corvane is the root's own parent, so both lie outside the only drive.
  for (const char* native : {"/", "/etc/passwd", "/nonexistent-corvane/cc", "/nonexistent-corvane"}) {
    auto drivePath = table->ToDrivePath(native);
    ASSERT_FALSE(drivePath) << native;
    EXPECT_EQ(drivePath.error().Text(), "path resolves outside every drive");
  }
}

TEST(RootedDriveTableTest, ListsDrivesByLetter) {
  // The entries are given D first, and Drives returns them ordered by letter.
  auto table = Table("D=/nonexistent-corvane/d,C=/");
  ASSERT_TRUE(table);
  const auto drives = table->Drives();
  ASSERT_EQ(drives.size(), 2u);
  EXPECT_EQ(drives[0].Letter, "C");
  EXPECT_EQ(drives[0].Path, "C:/");
  EXPECT_EQ(drives[0].Type, "fixed");
  EXPECT_EQ(drives[1].Letter, "D");
  EXPECT_EQ(drives[1].Path, "D:/");
}

TEST(RootedDriveTableTest, RefusesMalformedTables) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "drive table is empty"},
      {"C", R"(invalid drive entry "C")"},
      {"CD=/x", R"(invalid drive entry "CD=/x")"},
      {"C=relative", "root of drive C: is not an absolute path: relative"},
      {"C=", "root of drive C: is not an absolute path: "},
      {"1=/x", "drive letter 1 is not an upper-case letter"},
      {"C=/a,c=/b", "drive C: is given twice"},
  };
  for (const auto& c : cases) {
    auto table = RootedDriveTable::Parse(c.text);
    ASSERT_FALSE(table) << c.text;
    EXPECT_EQ(table.error().Text(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace corvane::fileserver
