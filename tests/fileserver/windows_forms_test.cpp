#include "fileserver/windows_forms.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/time.h"
#include "fileserver/protocol.h"

namespace corvane::fileserver {
namespace {

TEST(WindowsFormsTest, DrivePathsTravelBothWays) {
  struct Case {
    std::string_view native;
    std::string_view drive;
  };
  for (const Case& c : std::vector<Case>{
           {R"(\\?\C:\)", "C:/"},
           {R"(\\?\C:\Users\op\x.txt)", "C:/Users/op/x.txt"},
           {R"(\\?\D:\a b\é)", "D:/a b/é"},
       }) {
    EXPECT_EQ(WindowsToDrivePath(c.native), c.drive) << c.native;
    EXPECT_EQ(DriveToWindowsPath(c.drive), c.native) << c.drive;
  }
}

TEST(WindowsFormsTest, NativePathsReadTheWayTheRulesExpect) {
  struct Case {
    std::string_view native;
    std::string_view drive;
  };
  for (const Case& c : std::vector<Case>{
           {R"(c:\windows\system32)", "C:/windows/system32"},  // the letter upper-cased, the rest as stored
           {"c:", "C:/"},
           {R"(\\?\UNC\srv\share\x)", "//srv/share/x"},  // a network path, which the rules refuse
           {R"(\\srv\share)", "//srv/share"},
           {R"(\\?\Volume{0f1e}\x)", "Volume{0f1e}/x"},  // no drive letter: no drive path format
       }) {
    EXPECT_EQ(WindowsToDrivePath(c.native), c.drive) << c.native;
  }
}

TEST(WindowsFormsTest, TheExtendedPrefixComesOffForLinksAndPeople) {
  EXPECT_EQ(WithoutExtendedPrefix(R"(\\?\C:\x\y)"), R"(C:\x\y)");
  EXPECT_EQ(WithoutExtendedPrefix(R"(\\?\UNC\srv\s)"), R"(\\srv\s)");
  EXPECT_EQ(WithoutExtendedPrefix(R"(C:\x)"), R"(C:\x)");
}

TEST(WindowsFormsTest, AttributesGiveTheModeWord) {
  using A = WindowsAttributes;
  using R = ReparseKind;
  using T = WindowsFileType;
  struct Case {
    A attributes;
    uint32_t mode;
    std::string_view text;
  };
  for (const Case& c : std::vector<Case>{
           {A{}, 0666, "-rw-rw-rw-"},
           {A{.readOnly = true}, 0444, "-r--r--r--"},
           {A{.directory = true}, kModeDir | 0777, "drwxrwxrwx"},
           {A{.readOnly = true, .directory = true}, kModeDir | 0555, "dr-xr-xr-x"},
           {A{.type = T::kCharacter}, kModeDevice | kModeCharDevice | 0666, "Dcrw-rw-rw-"},
           {A{.type = T::kPipe}, kModeNamedPipe | 0666, "prw-rw-rw-"},
           // A link is a link, also when it points at a directory.
           {A{.directory = true, .reparse = R::kSymlink}, kModeSymlink | 0666, "Lrw-rw-rw-"},
           {A{.reparse = R::kUnixSocket}, kModeSocket | 0666, "Srw-rw-rw-"},
           {A{.reparse = R::kDeduplicated}, 0666, "-rw-rw-rw-"},
           {A{.reparse = R::kOther}, kModeIrregular | 0666, "?rw-rw-rw-"},
           // A junction or a cloud folder is still browsed as a directory.
           {A{.directory = true, .reparse = R::kOther}, kModeDir | 0777, "drwxrwxrwx"},
       }) {
    const uint32_t mode = WindowsModeWord(c.attributes);
    EXPECT_EQ(mode, c.mode) << c.text;
    EXPECT_EQ(FormatModeString(mode), c.text);
  }
}

TEST(WindowsFormsTest, DriveTypesByNumber) {
  const std::vector<std::string> names = {"unknown", "no_root", "removable", "fixed",  "network",
                                          "cdrom",   "ramdisk", "unknown",   "unknown"};
  for (unsigned type = 0; type < names.size(); ++type) EXPECT_EQ(DriveTypeName(type), names[type]) << type;
}

TEST(WindowsFormsTest, FileTimesCountFrom1601) {
  EXPECT_EQ(FromFileTime(116444736000000000).ToSystem(), std::chrono::system_clock::time_point{});
  // 2023-11-14T22:13:20.1234567Z
  const Time t = FromFileTime(116444736000000000 + 1'700'000'000ull * 10'000'000 + 1'234'567);
  EXPECT_EQ(t.ToSystem().time_since_epoch(),
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(1'700'000'000) +
                                                                            std::chrono::nanoseconds(123'456'700)));
}

// Reparse data as Windows returns it: tag, data length, then the name fields and names.
std::vector<std::byte> reparseData(uint32_t tag, std::u16string substitute, std::u16string print, uint32_t flags,
                                   bool withFlags) {
  std::vector<std::byte> out;
  auto put = [&out](uint32_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<std::byte>((value >> (8 * i)) & 0xff));
  };
  const auto subBytes = static_cast<uint32_t>(substitute.size() * 2);
  const auto printBytes = static_cast<uint32_t>(print.size() * 2);
  put(tag, 4);
  put(8 + (withFlags ? 4 : 0) + subBytes + printBytes, 2);
  put(0, 2);
  put(0, 2);
  put(subBytes, 2);
  put(subBytes, 2);
  put(printBytes, 2);
  if (withFlags) put(flags, 4);
  for (char16_t unit : substitute + print) put(unit, 2);
  return out;
}

TEST(WindowsFormsTest, LinkTargetsReadAsStored) {
  struct Case {
    uint32_t tag;
    std::u16string substitute;
    uint32_t flags;
    std::string_view target;
  };
  for (const Case& c : std::vector<Case>{
           {kReparseTagSymlink, u"\\??\\C:\\Windows\\System32", 0, R"(C:\Windows\System32)"},
           {kReparseTagSymlink, u"..\\data\\x.txt", 1, R"(..\data\x.txt)"},
           {kReparseTagSymlink, u"\\??\\UNC\\srv\\share", 0, R"(\\srv\share)"},
           {kReparseTagSymlink, u"\\??\\Volume{0f1e}\\x", 0, R"(\\?\Volume{0f1e}\x)"},
           {kReparseTagSymlink, u"C:\\caf\u00e9\\\U0001F600", 0, "C:\\caf\u00e9\\\U0001F600"},
           {kReparseTagMountPoint, u"\\??\\D:\\data", 0, R"(D:\data)"},
       }) {
    const auto data = reparseData(c.tag, c.substitute, u"shown", c.flags, c.tag == kReparseTagSymlink);
    auto target = ReparseLinkTarget(data);
    ASSERT_TRUE(target) << c.target << ": " << target.error().Text();
    EXPECT_EQ(*target, c.target);
  }
}

TEST(WindowsFormsTest, ReparseDataThatIsNoLinkOrMalformedIsRefused) {
  auto good = reparseData(kReparseTagSymlink, u"\\??\\C:\\x", u"C:\\x", 0, true);
  struct Case {
    std::string_view name;
    std::vector<std::byte> data;
    std::string_view error;
  };
  auto truncated = good;
  truncated.resize(good.size() - 2);
  auto oddLength = good;
  oddLength[10] = std::byte{3};
  auto pastEnd = good;
  pastEnd[8] = std::byte{0x40};
  for (const Case& c : std::vector<Case>{
           {"short header", std::vector<std::byte>(good.begin(), good.begin() + 6), "reparse data too short"},
           {"truncated names", truncated, "reparse data too short"},
           {"odd name length", oddLength, "malformed reparse data"},
           {"name past the end", pastEnd, "malformed reparse data"},
           {"a deduplicated file", reparseData(0x80000013, u"x", u"x", 0, false),
            "unsupported reparse point (tag 0x80000013)"},
       }) {
    auto target = ReparseLinkTarget(c.data);
    ASSERT_FALSE(target) << c.name;
    EXPECT_EQ(target.error().Text(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace corvane::fileserver
