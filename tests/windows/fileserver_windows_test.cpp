// The file-transfer service on Windows' own file system: real drive letters, the
// read-only attribute as the only permission, paths beyond the old 260-character limit,
// and links resolved before the rules.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "fileserver/base64.h"
#include "fileserver/dispatch.h"
#include "fileserver/drive_table.h"
#include "fileserver/file_system.h"
#include "fileserver/protocol.h"
#include "fileserver/windows_forms.h"
#include "platform/windows/wide_text.h"

namespace corvane::fileserver {
namespace {

// UTF-16 units in the longest short path these tests meet.
constexpr std::size_t kMaxShortPath = 1024;

// Under Wine, ntdll exports wine_get_version, and the tests use its presence to choose the checks
// that Wine can pass.
bool underWine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Lowers ASCII letters only and leaves every other byte as it is, which is enough for comparing
// drive paths without regard to case.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return text;
}

// Gives each test a fresh folder under the temp directory, named by process ID and tick count so
// that repeated or parallel runs do not collide. Its helpers send single messages through
// ProcessMessage with the system drive table.
class WindowsFileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto table = NewSystemDriveTable();
    ASSERT_TRUE(table) << table.error().Text();
    drives_ = *table;
    // GetTempPathW returns the length written without the terminator, so the resize trims the
    // spare NULs; a failure returns zero, leaving an empty string that the next check rejects.
    std::wstring temp(MAX_PATH + 1, L'\0');
    temp.resize(::GetTempPathW(static_cast<DWORD>(temp.size()), temp.data()));
    ASSERT_FALSE(temp.empty());
    std::wstring dir =
        temp + L"corvane-fs-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(::GetTickCount64());
    ASSERT_TRUE(::CreateDirectoryW(dir.c_str(), nullptr));
    // root_ keeps the forward-slash drive form, such as C:/..., which every path sent to the
    // service uses; WindowsToDrivePath and DriveToWindowsPath convert between the two forms.
    root_ = WindowsToDrivePath(platform::Narrow(dir));
  }

  void TearDown() override {
    // An empty root_ means SetUp stopped before the folder existed, so there is nothing to remove.
    if (!root_.empty()) removeTree(platform::Widen(DriveToWindowsPath(root_)).value());
  }

  // adjust is a plain function pointer, so only captureless lambdas fit; it sets fields beyond
  // type and path before the message is processed.
  FileResponse Call(std::string type, std::string path, void (*adjust)(FileMessage&) = nullptr) {
    FileMessage message;
    message.ID = "t";
    message.Type = std::move(type);
    message.Path = std::move(path);
    if (adjust != nullptr) adjust(message);
    return ProcessMessage(*drives_, message);
  }

  FileResponse Call(FileMessage message) {
    message.ID = "t";
    return ProcessMessage(*drives_, message);
  }

  // Data travels as Base64. Offset and mode default to 0, and a mode only takes effect when the
  // write creates the file, as a test below shows.
  FileResponse Write(const std::string& path, std::string_view bytes, int64_t offset = 0, uint32_t mode = 0) {
    FileMessage message;
    message.Type = "write";
    message.Path = path;
    message.Data = EncodeBase64(bytes);
    message.Offset = offset;
    message.Mode = mode;
    return Call(std::move(message));
  }

  std::string Read(const std::string& path) {
    auto response = Call("read", path);
    EXPECT_TRUE(response.Success) << response.Error;
    auto bytes = DecodeBase64(response.Data);
    // Data that is not valid Base64 reads as the marker <not Base64>, so the comparison fails with
    // a visible value.
    return bytes ? *bytes : "<not Base64>";
  }

  uint32_t ModeOf(const std::string& path) {
    auto response = Call("stat", path);
    EXPECT_TRUE(response.Success) << response.Error;
    // Gives 0 when a response carries no Info, after the expectation above has already reported
    // the failure.
    return response.Info ? response.Info->Mode : 0;
  }

  std::string At(std::string_view rel) const { return root_ + "/" + std::string(rel); }

  std::shared_ptr<const DriveTable> drives_;
  std::string root_;  // drive path of the test's own folder

 private:
  // Straight through Windows, not through the service, whose write checks need Wine to
  // resolve paths it cannot; links go, never what they point at.
  static void removeTree(const std::wstring& dir) {
    WIN32_FIND_DATAW entry{};
    HANDLE find = ::FindFirstFileW((dir + L"\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring path = dir + L"\\" + name;
        // A reparse point is a link or junction; a directory link is removed as an entry, so the
        // walk never descends into a system folder it points at.
        const bool link = (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !link) {
          removeTree(path);
        } else if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
          EXPECT_TRUE(::RemoveDirectoryW(path.c_str())) << platform::Narrow(path);
        } else {
          ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
          // The read-only attribute was cleared just before, so files that the tests locked can be
          // deleted too.
          EXPECT_TRUE(::DeleteFileW(path.c_str())) << platform::Narrow(path);
        }
      } while (::FindNextFileW(find, &entry));
      ::FindClose(find);
    }
    // Every entry has gone by now, so the empty folder itself can be removed.
    EXPECT_TRUE(::RemoveDirectoryW(dir.c_str())) << platform::Narrow(dir);
  }
};

TEST_F(WindowsFileServerTest, ListsTheSystemDrivesByLetter) {
  auto response = Call("list_drives", "");
  ASSERT_TRUE(response.Success);
  ASSERT_FALSE(response.Drives.empty());
  const auto c =
      std::find_if(response.Drives.begin(), response.Drives.end(), [](const DriveInfo& d) { return d.Letter == "C"; });
  ASSERT_NE(c, response.Drives.end());
  EXPECT_EQ(c->Path, "C:/");
  EXPECT_EQ(c->Type, "fixed");
  // Each drive's path is its letter plus :/, labels carry no surrounding spaces, and the letters
  // must strictly increase, so drives come sorted with no duplicates.
  for (std::size_t i = 0; i < response.Drives.size(); ++i) {
    const DriveInfo& d = response.Drives[i];
    EXPECT_EQ(d.Path, d.Letter + ":/");
    EXPECT_FALSE(d.Label.starts_with(' ') || d.Label.ends_with(' ')) << d.Label;
    if (i > 0) {
      EXPECT_LT(response.Drives[i - 1].Letter, d.Letter);
    }
  }
}

TEST_F(WindowsFileServerTest, WritesReadsStatsAndListsRealFiles) {
  ASSERT_TRUE(Call("mkdir", At("sub")).Success);
  ASSERT_TRUE(Write(At("data.bin"), "first chunk|").Success);
  // Offset 12 lands just after the 12 bytes of first chunk|, so the file grows to 18 bytes.
  ASSERT_TRUE(Write(At("data.bin"), "second", 12).Success);
  EXPECT_EQ(Read(At("data.bin")), "first chunk|second");
  ASSERT_TRUE(Write(At("Zed.txt"), "z").Success);

  auto stat = Call("stat", At("data.bin"));
  ASSERT_TRUE(stat.Success) << stat.Error;
  EXPECT_EQ(stat.Info->Size, 18);
  // A writable file shows rw for all three classes, because the read-only attribute is the only
  // permission kept.
  EXPECT_EQ(stat.Info->ModeString, "-rw-rw-rw-");
  EXPECT_EQ(stat.Info->Path, At("data.bin"));

  // Offset 6 skips first and the space after it, and length 5 takes chunk.
  auto partial = Call("read", At("data.bin"), [](FileMessage& m) {
    m.Offset = 6;
    m.Length = 5;
  });
  ASSERT_TRUE(partial.Success) << partial.Error;
  EXPECT_EQ(*DecodeBase64(partial.Data), "chunk");
  // A read starting past the end succeeds with empty data rather than failing.
  auto pastEnd = Call("read", At("data.bin"), [](FileMessage& m) { m.Offset = 100; });
  ASSERT_TRUE(pastEnd.Success) << pastEnd.Error;
  EXPECT_EQ(pastEnd.Data, "");

  auto listing = Call("list", root_);
  ASSERT_TRUE(listing.Success) << listing.Error;
  // Directories come first, then files by name regardless of case, so data.bin precedes Zed.txt
  // even though Z sorts before d by byte value.
  ASSERT_EQ(listing.Files.size(), 3u);
  EXPECT_EQ(listing.Files[0].Name, "sub");
  EXPECT_EQ(listing.Files[0].ModeString, "drwxrwxrwx");
  EXPECT_EQ(listing.Files[1].Name, "data.bin");
  EXPECT_EQ(listing.Files[1].Path, At("data.bin"));
  EXPECT_EQ(listing.Files[1].Size, 18);
  EXPECT_EQ(listing.Files[2].Name, "Zed.txt");

  auto directory = Call("read", At("sub"));
  EXPECT_EQ(directory.Error, "cannot read a directory");
}

TEST_F(WindowsFileServerTest, TheOwnerWriteBitIsTheReadOnlyAttribute) {
  // Mode 0444 at creation sets the read-only attribute, and stat reads it back as 0444.
  ASSERT_TRUE(Write(At("locked.txt"), "v1", 0, 0444).Success);
  EXPECT_EQ(ModeOf(At("locked.txt")), 0444u);
  // Wine keeps the attribute as Unix permissions, which do not stop root.
  if (!underWine()) {
    auto refused = Write(At("locked.txt"), "v2");
    ASSERT_FALSE(refused.Success);
    EXPECT_TRUE(refused.Error.starts_with("failed to open file for writing: open " + At("locked.txt") + ": "))
        << refused.Error;
    EXPECT_EQ(Read(At("locked.txt")), "v1");
  }

  // Any owner write bit clears the attribute, so 0600 reads back as 0666 because all classes share
  // the one attribute; 0555 lacks the bit and sets the attribute again.
  ASSERT_TRUE(Call("chmod", At("locked.txt"), [](FileMessage& m) { m.Mode = 0600; }).Success);
  EXPECT_EQ(ModeOf(At("locked.txt")), 0666u);
  ASSERT_TRUE(Write(At("locked.txt"), "v2").Success);
  ASSERT_TRUE(Call("chmod", At("locked.txt"), [](FileMessage& m) { m.Mode = 0555; }).Success);
  EXPECT_EQ(ModeOf(At("locked.txt")), 0444u);

  // The bits apply to a file the write creates, not to one that exists.
  ASSERT_TRUE(Write(At("open.txt"), "a").Success);
  ASSERT_TRUE(Write(At("open.txt"), "b", 0, 0400).Success);
  EXPECT_EQ(ModeOf(At("open.txt")), 0666u);

  // Removal is the folder's business, as elsewhere: a read-only file goes too.
  auto removed = Call("remove", At("locked.txt"));
  EXPECT_TRUE(removed.Success) << removed.Error;
  EXPECT_FALSE(Call("stat", At("locked.txt")).Success);
}

TEST_F(WindowsFileServerTest, DirectoriesRenamesAndRemovals) {
  // With Recursive set, every missing level of a/b/c is created in one call.
  auto made = Call("mkdir", At("a/b/c"), [](FileMessage& m) { m.Recursive = true; });
  ASSERT_TRUE(made.Success) << made.Error;
  ASSERT_TRUE(Write(At("a/b/c/f.txt"), "f").Success);

  // rmdir refuses a folder that still has contents, and remove and rmdir each refuse the other
  // kind of entry.
  auto notEmpty = Call("rmdir", At("a"));
  ASSERT_FALSE(notEmpty.Success);
  EXPECT_TRUE(notEmpty.Error.starts_with("failed to remove directory: remove " + At("a") + ": ")) << notEmpty.Error;
  EXPECT_EQ(Call("remove", At("a/b")).Error, "path is a directory");
  EXPECT_EQ(Call("rmdir", At("a/b/c/f.txt")).Error, "path is not a directory");

  ASSERT_TRUE(Write(At("a/other.txt"), "other").Success);
  // An empty new_path is rejected with this validation text, and the source file is left in place.
  auto renamed = Call("rename", At("a/b/c/f.txt"), [](FileMessage& m) { m.NewPath = ""; });
  EXPECT_EQ(renamed.Error, "invalid new_path: path cannot be empty");
  FileMessage rename;
  // mv is accepted as a name for rename, and the existing destination is replaced by the source.
  rename.Type = "mv";
  rename.Path = At("a/other.txt");
  rename.NewPath = At("a/b/c/f.txt");
  auto replaced = Call(rename);
  ASSERT_TRUE(replaced.Success) << replaced.Error;
  EXPECT_EQ(Read(At("a/b/c/f.txt")), "other");
  EXPECT_FALSE(Call("stat", At("a/other.txt")).Success);

  ASSERT_TRUE(Call("rm", At("a/b/c/f.txt")).Success);
  // Folders go innermost first, since rmdir only takes empty ones.
  for (const char* dir : {"a/b/c", "a/b", "a"}) EXPECT_TRUE(Call("rmdir", At(dir)).Success) << dir;
}

TEST_F(WindowsFileServerTest, PathsBeyondTheOldLengthLimitWork) {
  // Each step adds a slash and 40 characters, so deep grows 1, 42, 83, ... and stops at 329
  // characters after eight segments.
  std::string deep = "d";
  while (deep.size() < 300) deep += "/" + std::string(40, 'x');
  ASSERT_GT(At(deep).size(), 260u);
  auto made = Call("mkdir", At(deep), [](FileMessage& m) { m.Recursive = true; });
  ASSERT_TRUE(made.Success) << made.Error;
  auto stat = Call("stat", At(deep));
  ASSERT_TRUE(stat.Success) << stat.Error;
  EXPECT_TRUE(stat.Info->IsDir);
  // The parent lists exactly one entry, and its path comes back in full drive form despite the
  // length.
  auto parent = Call("list", ParentPath(At(deep)));
  ASSERT_EQ(parent.Files.size(), 1u) << parent.Error;
  EXPECT_EQ(parent.Files[0].Path, At(deep));
  // Wine 8 cannot resolve a path this long (GetFinalPathNameByHandleW fails with
  // ERROR_MORE_DATA whatever the buffer), so a write there fails its parent check.
  if (underWine()) return;
  auto written = Write(At(deep + "/long.txt"), "far away");
  ASSERT_TRUE(written.Success) << written.Error;
  EXPECT_EQ(Read(At(deep + "/long.txt")), "far away");
}

TEST_F(WindowsFileServerTest, DeviceNamesAndTrailingDotsNameOrdinaryFiles) {
  // Without the extended form these would open the console or a serial port, or lose
  // the dot; the service touches exactly the entry the rules saw.
  for (const char* name : {"CON", "com1", "nul.txt", "dot."}) {
    ASSERT_TRUE(Write(At(name), std::string("in ") + name).Success) << name;
    EXPECT_EQ(Read(At(name)), std::string("in ") + name);
  }
  auto listing = Call("list", root_);
  ASSERT_EQ(listing.Files.size(), 4u);
  // Case-blind order puts them as com1, CON, dot., nul.txt.
  EXPECT_EQ(listing.Files[0].Name, "com1");
  EXPECT_EQ(listing.Files[3].Name, "nul.txt");
}

// The short 8.3 alias of an entry, or empty when the file system keeps none for it.
std::string shortAlias(const std::string& drivePath) {
  const std::wstring full = platform::Widen(DriveToWindowsPath(drivePath)).value();
  std::wstring alias(kMaxShortPath, L'\0');
  // GetShortPathNameW returns zero on failure and the size it needs when the buffer is too small;
  // both mean no alias is given.
  const DWORD n = ::GetShortPathNameW(full.c_str(), alias.data(), static_cast<DWORD>(alias.size()));
  if (n == 0 || n >= alias.size()) return "";
  alias.resize(n);
  const std::string text = WindowsToDrivePath(platform::Narrow(alias));
  // An alias that matches the path apart from case means no separate short name is kept, so the
  // result is empty.
  return lower(text) == lower(drivePath) ? "" : text;
}

// A short alias names the very entry its long name does, so a change through it meets
// the rules of the long name: a protected directory stays protected, an ordinary one
// can be changed.
TEST_F(WindowsFileServerTest, ShortNamesMeetTheRulesOfTheirLongNames) {
  const std::string programFiles = shortAlias("C:/Program Files");
  if (programFiles.empty()) GTEST_SKIP() << "this file system keeps no 8.3 short name for C:\\Program Files";
  // The refusal names the long path, so the service must resolve the alias before applying its
  // rules.
  const std::string refused = "invalid path: cannot modify Windows system path: /Program Files";
  EXPECT_EQ(Call("chmod", programFiles, [](FileMessage& m) { m.Mode = 0755; }).Error, refused) << programFiles;
  EXPECT_EQ(Call("rmdir", programFiles).Error, refused) << programFiles;
  // The destination's parent does not exist: nothing would move even without the rule.
  FileMessage rename;
  rename.Type = "rename";
  rename.Path = programFiles;
  rename.NewPath = At("missing/moved");
  EXPECT_EQ(Call(rename).Error, refused) << programFiles;

  ASSERT_TRUE(Call("mkdir", At("A Long Directory Name")).Success);
  const std::string ordinary = shortAlias(At("A Long Directory Name"));
  // A short name for C:\Program Files shows that this file system keeps 8.3 names, so one is
  // expected for the new directory too.
  ASSERT_FALSE(ordinary.empty()) << "a short name for C:\\Program Files, but none for a new directory";
  auto changed = Call("chmod", ordinary, [](FileMessage& m) { m.Mode = 0555; });
  EXPECT_TRUE(changed.Success) << changed.Error;
}

TEST_F(WindowsFileServerTest, RealpathGivesTheStoredNameAndPwdTheSystemsForm) {
  ASSERT_TRUE(Call("mkdir", At("MixedCase")).Success);
  // Keeps the drive letter, colon and slash, lowercases everything after them, and the next line
  // lowercases the letter itself; realpath must then restore the stored case.
  std::string asked = root_.substr(0, 3) + lower(root_.substr(3)) + "/mixedcase";
  asked[0] = static_cast<char>(asked[0] - 'A' + 'a');
  auto real = Call("realpath", asked);
  ASSERT_TRUE(real.Success) << real.Error;
  EXPECT_EQ(lower(real.Data), lower(At("MixedCase")));
  EXPECT_TRUE(real.Data.ends_with("/MixedCase")) << real.Data;
  // The drive letter comes back as root_ spells it.
  EXPECT_EQ(real.Data[0], root_[0]);

  std::wstring cwd(MAX_PATH + 1, L'\0');
  // pwd reports the process's current directory in the system's backslash form, not the drive form
  // used everywhere else.
  cwd.resize(::GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data()));
  auto pwd = Call("pwd", "");
  ASSERT_TRUE(pwd.Success) << pwd.Error;
  EXPECT_EQ(pwd.Data, platform::Narrow(cwd));
  EXPECT_NE(pwd.Data.find('\\'), std::string::npos);
}

TEST_F(WindowsFileServerTest, FailuresCarryThePathAndTheSystemsWords) {
  struct Case {
    const char* type;
    std::string path;
    std::string prefix;
  };
  // Each failure begins with the operation and the path concerned and must continue past that
  // prefix with the system's own words; for mkdir the failing path is the missing parent.
  for (const Case& c :
       {Case{"read", At("missing.txt"), "failed to open file: open " + At("missing.txt") + ": "},
        Case{"list", At("missing"), "failed to list directory: open " + At("missing") + ": "},
        Case{"stat", At("missing"), "failed to stat file: stat " + At("missing") + ": "},
        Case{"rmdir", At("missing"), "failed to stat path: stat " + At("missing") + ": "},
        Case{"mkdir", At("missing/x"), "invalid path: failed to resolve parent path: lstat " + At("missing") + ": "}}) {
    auto response = Call(c.type, c.path);
    ASSERT_FALSE(response.Success) << c.type;
    EXPECT_TRUE(response.Error.starts_with(c.prefix)) << response.Error;
    EXPECT_GT(response.Error.size(), c.prefix.size()) << c.type;
  }
}

// Links into the system's folders. Under Wine they come from the test runner (Wine 8
// cannot make links itself); on Windows the service's own symlink operation makes them.
class WindowsLinksTest : public WindowsFileServerTest {
 protected:
  void SetUp() override {
    WindowsFileServerTest::SetUp();
    // A failed base SetUp leaves no folder, so no links are set up.
    if (HasFatalFailure()) return;
    // When CORVANE_TEST_LINK_FOLDER names a prepared folder, its links are used and none are made
    // here.
    if (const char* prepared = std::getenv("CORVANE_TEST_LINK_FOLDER")) {
      links_ = WindowsToDrivePath(prepared);
      return;
    }
    ASSERT_TRUE(Call("mkdir", At("plain-dir")).Success);
    links_ = root_;
    const std::string windows = WindowsToDrivePath(windowsDirectory());
    // Makes four links: one to the Windows folder, one to System32/config, one to win.ini and one
    // to the test's own plain-dir.
    for (const auto& [target, link] :
         {std::pair{windows, "windows-dir"}, std::pair{windows + "/System32/config", "config-dir"},
          std::pair{windows + "/win.ini", "windows-file"}, std::pair{At("plain-dir"), "plain-link"}}) {
      FileMessage symlink;
      symlink.Type = "symlink";
      symlink.Path = target;
      symlink.NewPath = At(link);
      auto made = Call(symlink);
      // Making links can need a privilege; without it the test is skipped rather than failed.
      if (!made.Success) GTEST_SKIP() << "this account cannot make links: " << made.Error;
    }
  }

  static std::string windowsDirectory() {
    std::wstring dir(MAX_PATH + 1, L'\0');
    // GetWindowsDirectoryW returns the length without the terminator, so the resize trims the
    // spare NULs.
    dir.resize(::GetWindowsDirectoryW(dir.data(), static_cast<UINT>(dir.size())));
    return platform::Narrow(dir);
  }

  std::string Link(std::string_view rel) const { return links_ + "/" + std::string(rel); }

  std::string links_;
};

TEST_F(WindowsLinksTest, AFolderLinkLeadsWhereTheRulesLook) {
  // The write is judged at the Windows folder the link leads to, and the stat below confirms that
  // no file appeared there.
  auto intoWindows = Write(Link("windows-dir/planted.txt"), "x");
  EXPECT_EQ(intoWindows.Error, "invalid path: cannot modify Windows system path: /Windows");
  EXPECT_FALSE(Call("stat", windowsDirectory() + "\\planted.txt").Success);

  // Listing through a link into System32/config is refused as sensitive, while a listing of the
  // Windows folder itself is allowed.
  auto sensitive = Call("list", Link("config-dir"));
  EXPECT_EQ(sensitive.Error, "invalid path: access to sensitive system path not allowed");

  auto readable = Call("list", Link("windows-dir"));
  EXPECT_TRUE(readable.Success) << readable.Error;

  // A link to an ordinary folder behaves like the folder: a file written through it reads back
  // under plain-dir.
  auto ordinary = Write(Link("plain-link/ok.txt"), "fine");
  ASSERT_TRUE(ordinary.Success) << ordinary.Error;
  EXPECT_EQ(Read(Link("plain-dir/ok.txt")), "fine");
  EXPECT_TRUE(Call("remove", Link("plain-dir/ok.txt")).Success);
}

TEST_F(WindowsLinksTest, AFileLinkIsFollowedBeforeAChangeAndReadAsStored) {
  if (underWine()) GTEST_SKIP() << "Wine 8 shows a link to a file as the file itself (no reparse data)";
  auto through = Write(Link("windows-file"), "x");
  EXPECT_EQ(through.Error, "invalid path: cannot modify Windows system path: /Windows");
  auto target = Call("readlink", Link("windows-file"));
  ASSERT_TRUE(target.Success) << target.Error;
  // readlink gives the target in the system's backslash form, so it is compared case-blind with
  // the Windows directory path.
  EXPECT_EQ(lower(target.Data), lower(windowsDirectory() + "\\win.ini"));
  EXPECT_EQ(ModeOf(Link("windows-file")) & kModeSymlink, 0u);  // stat follows the link
  // The listing shows the link itself, marked by the L at the start of its mode string.
  auto listing = Call("list", links_);
  const auto entry = std::find_if(listing.Files.begin(), listing.Files.end(),
                                  [](const FileInfo& f) { return f.Name == "windows-file"; });
  ASSERT_NE(entry, listing.Files.end());
  EXPECT_EQ(entry->ModeString, "Lrw-rw-rw-");
}

}  // namespace
}  // namespace corvane::fileserver
