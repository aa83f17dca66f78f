// Where an entry itself lies: its parent's links resolved, a final link left as it is.

#include <gtest/gtest.h>

#include "fileserver/file_system.h"
#include "fileserver/resolved_checks.h"
#include "server_fixture.h"

namespace corvane::fileserver::testing {
namespace {

using ResolveEntryTest = FileServerFixture;

TEST_F(ResolveEntryTest, ResolvesTheParentAndKeepsTheFinalElement) {
  MakeDir("c/real");
  MakeFile("c/real/f.txt", "x");
  Link((root_ / "c/real").string(), "c/via");
  Link((root_ / "outside").string(), "c/real/out");
  struct Case {
    std::string path;
    std::string want;  // native, relative to the temporary folder; empty: an error
    std::string error;
  };
  const Case cases[] = {
      {"C:/real/f.txt", "c/real/f.txt", ""},
      {"C:/via/f.txt", "c/real/f.txt", ""},  // through a linked parent
      {"C:/via/out", "c/real/out", ""},      // a final link is the entry, not its target
      {"C:/via", "c/via", ""},
      {"C:/real/none", "", "lstat C:/real/none: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto mapped = MapPath(*drives_, c.path);
    ASSERT_TRUE(mapped) << c.path;
    auto entry = ResolveEntry(*mapped);
    if (c.want.empty()) {
      ASSERT_FALSE(entry) << c.path;
      EXPECT_EQ(entry.error().Text(), c.error);
    } else {
      ASSERT_TRUE(entry) << c.path << ": " << entry.error().Text();
      EXPECT_EQ(*entry, (root_ / c.want).string()) << c.path;
    }
  }
}

}  // namespace
}  // namespace corvane::fileserver::testing
