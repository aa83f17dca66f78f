/*
 * Checks, through table-driven cases, the Windows path helpers of the SFTP server. The first table
 * resolves a client path against the home "/C:/Users/me" into a native path, a drive listing or a
 * refusal. The second turns native paths back into the slash form a client sees, and the last
 * converts read-only flags into modes and converts file times.
 */
#include "ssh/sftp_windows_paths.h"

#include <gtest/gtest.h>

namespace corvane::ssh::sftp {
namespace {

using Kind = WindowsTarget::Kind;

TEST(SftpWindowsPaths, ResolvesClientPathsTable) {
  const struct {
    const char* path;
    Kind kind;
    const char* native;
  } cases[] = {
      {"", Kind::Path, "C:\\Users\\me"},
      {".", Kind::Path, "C:\\Users\\me"},
      {"notes.txt", Kind::Path, "C:\\Users\\me\\notes.txt"},
      {"a/../b\\c.txt", Kind::Path, "C:\\Users\\me\\b\\c.txt"},
      {"/C:/Windows/win.ini", Kind::Path, "C:\\Windows\\win.ini"},
      {"/d:", Kind::Path, "d:\\"},
      {"/D:/", Kind::Path, "D:\\"},
      {"D:/data//x", Kind::Path, "D:\\data\\x"},
      {"D:\\data", Kind::Path, "D:\\data"},
      {"/", Kind::Drives, ""},
      {"/C:/..", Kind::Drives, ""},
      {"../../..", Kind::Drives, ""},
      {"/etc/passwd", Kind::Outside, ""},
      {"/CD:/x", Kind::Outside, ""},
      {"C:relative", Kind::Outside, ""},
      {"/C:/dir/file.txt:stream", Kind::Outside, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Every case resolves against the same home, so "../../.." climbs from Users/me to Users, then
    // to the drive, and lands on the drive list, as "/C:/.." does from the root; "/CD:/x",
    // "C:relative" and a trailing ":stream" are refused as Outside.
    const WindowsTarget target = ResolveWindowsClientPath("/C:/Users/me", c.path);
    EXPECT_EQ(target.kind, c.kind);
    EXPECT_EQ(target.path, c.native);
  }
}

TEST(SftpWindowsPaths, ClientFormTable) {
  const struct {
    const char* native;
    const char* client;
  } cases[] = {
      {"C:\\Users\\me", "/C:/Users/me"},
      {"C:\\", "/C:/"},
      {"c:", "/c:"},
      {"\\\\server\\share\\x", "//server/share/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientFormOfWindowsPath(c.native), c.client) << c.native;
}

TEST(SftpWindowsPaths, ModesAndTimes) {
  // A directory keeps 0755 even when read-only, while for a file the read-only flag clears every
  // write bit, so 0644 becomes 0444.
  EXPECT_EQ(WindowsMode(true, false), 040755U);
  EXPECT_EQ(WindowsMode(true, true), 040755U);
  EXPECT_EQ(WindowsMode(false, false), 0100644U);
  EXPECT_EQ(WindowsMode(false, true), 0100444U);

  // 2001-09-09 01:46:40 UTC is 1000000000 s after 1970.
  const uint64_t ticks = 116444736000000000ULL + 1000000000ULL * 10000000ULL;
  EXPECT_EQ(UnixTimeOfFileTime(ticks), 1000000000U);
  // Ticks come at 10000000 per second, so adding 9999999 stays inside the same second and is
  // truncated, not rounded up.
  EXPECT_EQ(UnixTimeOfFileTime(ticks + 9999999), 1000000000U);
  EXPECT_EQ(FileTimeOfUnixTime(1000000000U), ticks);
  // Times before 1970 clamp to 0, and times past the 32-bit range clamp to 0xFFFFFFFF.
  EXPECT_EQ(UnixTimeOfFileTime(0), 0U);  // before 1970
  EXPECT_EQ(UnixTimeOfFileTime(~uint64_t{0}), 0xFFFFFFFFU);
}

}  // namespace
}  // namespace corvane::ssh::sftp
