// Opening beneath a directory, by the kernel's walk and by the element walk alike: what
// is opened is the entry the names lead to, never through a symbolic link, never above
// the directory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "fileserver/posix/open_beneath.h"
#include "server_fixture.h"

namespace corvane::fileserver::testing {
namespace {

class OpenBeneathTest : public FileServerFixture, public ::testing::WithParamInterface<Walk> {
 protected:
  void SetUp() override {
    FileServerFixture::SetUp();
    if (GetParam() == Walk::kKernel && AvailableWalk() != Walk::kKernel) GTEST_SKIP() << "this kernel has no openat2";
    MakeDir("c/a");
    MakeFile("c/a/b.txt", "b");
    MakeFile("outside/secret.txt", "secret");
    Link(Native("c/a").string(), "c/link-dir");          // a directory link inside the drive
    Link(Native("outside").string(), "c/out-dir");       // a directory link out of it
    Link(Native("c/a/b.txt").string(), "c/final-link");  // a file link inside the drive
    Link(Native("outside/secret.txt").string(), "c/out-file");
    Link("missing", "c/dangling");
    dir_ = Descriptor(::open(Native("c").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir_);
  }

  Descriptor dir_;
};

TEST_P(OpenBeneathTest, OpensOnlyWhatTheNamesLeadToWithoutLinks) {
  struct Case {
    std::string relative;
    int flags;
    int error;              // 0: opens
    mode_t type = S_IFREG;  // of what is opened
  };
  const Case cases[] = {
      {"a/b.txt", O_RDONLY, 0},
      {"", O_PATH, 0, S_IFDIR},  // the directory itself
      {"a", O_RDONLY | O_DIRECTORY, 0, S_IFDIR},
      {"link-dir/b.txt", O_RDONLY, ELOOP},  // a link on the way, even one inside the drive
      {"out-dir/secret.txt", O_RDONLY, ELOOP},
      {"out-dir/secret.txt", O_PATH, ELOOP},
      {"final-link", O_RDONLY, ELOOP},
      {"out-file", O_WRONLY | O_TRUNC, ELOOP},
      {"out-file", O_PATH, ELOOP},
      {"out-file", O_PATH | O_NOFOLLOW, 0, S_IFLNK},  // the link itself, when asked for
      {"dangling", O_WRONLY | O_CREAT, ELOOP},        // never created through a link
      {"../outside/secret.txt", O_RDONLY, EXDEV},     // no way up
      {"a/../../outside/secret.txt", O_RDONLY, EXDEV},
      {"/a/b.txt", O_RDONLY, EXDEV},
      {"a//b.txt", O_RDONLY, EXDEV},
      {"a/./b.txt", O_RDONLY, EXDEV},
      {"a/none", O_RDONLY, ENOENT},
      {"none/b.txt", O_RDONLY, ENOENT},
      {"a/b.txt/c", O_RDONLY, ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    errno = 0;
    const Descriptor fd = OpenBeneath(dir_.Get(), c.relative, c.flags, 0644, GetParam());
    if (c.error != 0) {
      EXPECT_FALSE(fd);
      EXPECT_EQ(errno, c.error) << std::strerror(errno);
      continue;
    }
    ASSERT_TRUE(fd) << std::strerror(errno);
    struct stat st {};
    ASSERT_EQ(::fstat(fd.Get(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.type);
  }
  EXPECT_FALSE(std::filesystem::exists(Native("c/missing")));
}

TEST_P(OpenBeneathTest, CreatesWithThePermissionGiven) {
  const mode_t mask = ::umask(0);
  const Descriptor fd = OpenBeneath(dir_.Get(), "a/new.txt", O_WRONLY | O_CREAT, 0604, GetParam());
  ::umask(mask);
  ASSERT_TRUE(fd) << std::strerror(errno);
  struct stat st {};
  ASSERT_EQ(::stat(Native("c/a/new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
}

INSTANTIATE_TEST_SUITE_P(Walks, OpenBeneathTest, ::testing::Values(Walk::kKernel, Walk::kElements),
                         [](const auto& info) { return info.param == Walk::kKernel ? "Kernel" : "Elements"; });

}  // namespace
}  // namespace corvane::fileserver::testing
