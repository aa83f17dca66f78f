// A path is used as it was checked: when a symbolic link takes the place of one of its
// directories or of its final entry between the check and the operation, the operation
// fails instead of following the link out of the drive, and nothing outside is read,
// changed or created. Links that were there at the check still work as checked.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "fileserver/file_system.h"
#include "fileserver/resolved_checks.h"
#include "server_fixture.h"

namespace corvane::fileserver::testing {
namespace {

namespace fs = std::filesystem;

// Builds a drive folder c, holding a directory, an empty subdirectory and two files, next to an
// outside tree that must never change; helpers replace c entries with links out and snapshot
// outside.
class CheckedPathTest : public FileServerFixture {
 protected:
  void SetUp() override {
    FileServerFixture::SetUp();
    MakeDir("c/dir");
    MakeDir("c/dir/empty");
    MakeFile("c/dir/f.txt", "inside");
    MakeFile("c/note.txt", "note");
    MakeDir("outside/empty");
    MakeFile("outside/f.txt", "outside");
    // secret.txt's mode is then fixed to 0644, so OutsideState's mode column does not depend on
    // the umask, and a chmod made through a swapped link would show.
    MakeFile("outside/secret.txt", "secret");
    ::chmod(Native("outside/secret.txt").c_str(), 0644);
  }

  // Puts a link to outside where c/<rel> was (a directory or a file).
  void SwapForLinkOut(const std::string& rel, const std::string& outsideTarget) const {
    // remove_all deletes a file or a whole directory, so either kind can be replaced; the link
    // points at the absolute native path under outside.
    fs::remove_all(Native(rel));
    Link(Native(outsideTarget).string(), rel);
  }

  // Everything under outside/, to compare before and after.
  std::string OutsideState() const {
    std::string state;
    // Each entry records its path, its lstat mode (a link's own mode, not its target's) and a
    // regular file's contents; the iterator does not descend into directory links by default.
    for (const auto& entry : fs::recursive_directory_iterator(Native("outside"))) {
      struct stat st {};
      ::lstat(entry.path().c_str(), &st);
      state += entry.path().string() + " " + std::to_string(st.st_mode) + " " +
               (entry.is_regular_file() ? ReadNative(fs::relative(entry.path(), root_).string()) : "") + "\n";
    }
    return state;
  }
};

// A read target, a write candidate whose final link entry is kept, and a write target whose final
// link is followed, as the second test shows.
enum class Check { kRead, kWriteCandidate, kWriteTarget };

Result<FsPath> runCheck(const DriveTable& drives, Check check, const std::string& path) {
  switch (check) {
    case Check::kRead:
      return ValidateResolvedReadTarget(drives, path);
    case Check::kWriteCandidate:
      return ValidateResolvedWriteCandidate(drives, path, false);
    case Check::kWriteTarget:
      return ValidateResolvedWriteTargetFollowSymlink(drives, path);
  }
  return Error::New("unknown check");
}

// A successful read becomes an Error carrying the bytes, so both outcomes come back as text;
// LinksPresentAtTheCheckAreUsedAsChecked matches this exact format.
Error readAll(const FsPath& path) {
  auto file = File::OpenForRead(path);
  if (!file) return file.error();
  auto bytes = file->Read(4096);
  return bytes ? Errorf("read {} bytes: {}", bytes->size(), *bytes) : bytes.error();
}

// A successful write still returns an error, whose text the swap test rejects, so an open that
// succeeded cannot pass as a refusal.
Error writeSome(const FsPath& path) {
  auto file = File::OpenForWrite(path, true, 0644);
  if (!file) return file.error();
  if (Error err = file->WriteAll("overwritten")) return err;
  return Error::New("opened for writing");
}

TEST_F(CheckedPathTest, ALinkSwappedInAfterTheCheckIsNotFollowed) {
  struct Case {
    std::string name;
    Check check;
    std::string path;
    std::string swap;        // c/<swap> becomes a link ...
    std::string swapTarget;  // ... to <swapTarget> (under outside/)
    std::function<Error(const FsPath& checked)> use;
  };
  // Each case checks a path on the untouched tree, swaps one of its directories or its final file
  // for a link out, and then runs one operation on the FsPath that was already checked.
  const Case cases[] = {
      {"read through a swapped directory", Check::kRead, "C:/dir/f.txt", "c/dir", "outside", readAll},
      {"read a swapped file", Check::kRead, "C:/note.txt", "c/note.txt", "outside/secret.txt", readAll},
      {"stat a swapped file", Check::kRead, "C:/note.txt", "c/note.txt", "outside/secret.txt",
       [](const FsPath& p) -> Error {
         auto info = StatTarget(p);
         return info ? Errorf("stat gave {} bytes", info->size) : info.error();
       }},
      {"list a swapped directory", Check::kRead, "C:/dir", "c/dir", "outside",
       [](const FsPath& p) -> Error {
         auto entries = ReadDirectory(p);
         return entries ? Errorf("listed {} entries", entries->size()) : entries.error();
       }},
      {"write through a swapped directory", Check::kWriteTarget, "C:/dir/f.txt", "c/dir", "outside", writeSome},
      {"write a new file through a swapped directory", Check::kWriteTarget, "C:/dir/new.txt", "c/dir", "outside",
       writeSome},
      {"write a swapped file", Check::kWriteTarget, "C:/note.txt", "c/note.txt", "outside/secret.txt", writeSome},
      {"chmod a swapped file", Check::kWriteTarget, "C:/note.txt", "c/note.txt", "outside/secret.txt",
       [](const FsPath& p) { return ChangeMode(p, 0600); }},
      {"remove through a swapped directory", Check::kWriteCandidate, "C:/dir/f.txt", "c/dir", "outside",
       [](const FsPath& p) { return RemoveFile(p); }},
      {"rmdir through a swapped directory", Check::kWriteCandidate, "C:/dir/empty", "c/dir", "outside",
       [](const FsPath& p) { return RemoveEmptyDirectory(p); }},
      {"mkdir through a swapped directory", Check::kWriteCandidate, "C:/dir/made", "c/dir", "outside",
       [](const FsPath& p) { return MakeDirectory(p, 0755); }},
      {"rename out of a swapped directory", Check::kWriteCandidate, "C:/dir/f.txt", "c/dir", "outside",
       [this](const FsPath& p) {
         auto to = MapPath(*drives_, "C:/moved.txt");
         return to ? RenamePath(p, *to) : to.error();
       }},
      {"symlink into a swapped directory", Check::kWriteCandidate, "C:/dir/l", "c/dir", "outside",
       [this](const FsPath& p) {
         auto target = MapPath(*drives_, "C:/note.txt");
         return target ? MakeSymlink(*target, p) : target.error();
       }},
      {"readlink in a swapped directory", Check::kWriteCandidate, "C:/dir/f.txt", "c/dir", "outside",
       [](const FsPath& p) -> Error {
         auto target = ReadLink(p);
         return target ? Errorf("read link {}", *target) : target.error();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // TearDown and SetUp are called by hand so each case starts from fresh trees, because earlier
    // cases left c/dir or c/note.txt replaced by links.
    TearDown();
    SetUp();
    // A link inside outside/ is in place before the snapshot, so the compared state also covers a
    // link entry.
    fs::create_symlink(Native("outside/f.txt"), Native("outside/link-in-outside"));
    const std::string before = OutsideState();
    auto checked = runCheck(*drives_, c.check, c.path);
    // The check must pass before the swap; only the swap may make the later use fail.
    ASSERT_TRUE(checked) << checked.error().Text();
    SwapForLinkOut(c.swap, c.swapTarget);
    const std::string afterSwap = OutsideState();
    // Each use reports what it did when it succeeds: that is a failure of the test.
    const std::string err = c.use(*checked).Text();
    // Every operation must fail with the ELOOP text on the swapped link; none may resolve it or
    // succeed.
    EXPECT_TRUE(err.ends_with(": too many levels of symbolic links")) << err;
    EXPECT_NE(err.find(c.path), std::string::npos) << err;  // error texts keep the drive path
    EXPECT_EQ(OutsideState(), afterSwap) << "something outside the drives was changed";
    // The swap touched only c/, so outside/ must match the snapshot taken before the check as
    // well.
    EXPECT_EQ(afterSwap, before);
  }
}

TEST_F(CheckedPathTest, LinksPresentAtTheCheckAreUsedAsChecked) {
  // These links exist before any check runs: a directory alias and a file link, both to targets
  // inside c.
  MakeDir("c/real");
  MakeFile("c/real/f.txt", "through a link");
  Link(Native("c/real").string(), "c/alias");
  Link(Native("c/real/f.txt").string(), "c/file-link");
  struct Case {
    Check check;
    std::string path;
    std::string native;  // relative to the temporary folder: where the checked path leads
  };
  // Read and write targets resolve a final link to its target; a write candidate keeps the final
  // link entry, while links in its parent directories are still resolved; a missing tail past a
  // resolved link is kept as given.
  const Case cases[] = {
      {Check::kRead, "C:/alias/f.txt", "c/real/f.txt"},
      {Check::kRead, "C:/file-link", "c/real/f.txt"},
      {Check::kRead, "C:/alias/missing/x", "c/real/missing/x"},
      {Check::kWriteTarget, "C:/file-link", "c/real/f.txt"},
      {Check::kWriteTarget, "C:/alias/new.txt", "c/real/new.txt"},
      {Check::kWriteCandidate, "C:/file-link", "c/file-link"},  // the entry, not its target
      {Check::kWriteCandidate, "C:/alias/f.txt", "c/real/f.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto checked = runCheck(*drives_, c.check, c.path);
    ASSERT_TRUE(checked) << checked.error().Text();
    // drive keeps the path as requested, native the resolved location, and root the drive's own
    // folder.
    EXPECT_EQ(checked->drive, c.path);
    EXPECT_EQ(checked->native, Native(c.native).string());
    EXPECT_EQ(checked->root, Native("c").string());
  }
  auto read = ValidateResolvedReadTarget(*drives_, "C:/alias/f.txt");
  ASSERT_TRUE(read);
  // 14 is the length of "through a link", written to c/real/f.txt above and read through the
  // alias.
  EXPECT_EQ(readAll(*read).Text(), "read 14 bytes: through a link");
}

}  // namespace
}  // namespace corvane::fileserver::testing
