/*
 * Tests the JSON side of the file protocol: turning a parsed value into a FileMessage, writing a
 * FileResponse as compact text, and rendering a mode word as letters and permissions. Decode
 * parses the text before handing it over, so every decoding case starts from well-formed JSON and
 * varies only the shape and types of its fields. Expected error texts are compared whole, wording
 * included.
 */
#include "fileserver/protocol.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace corvane::fileserver {
namespace {

// boost::json::parse throws on malformed text instead of returning an error, which is why every
// case in this file is valid JSON.
Result<FileMessage> Decode(std::string_view text) { return DecodeFileMessage(boost::json::parse(text)); }

TEST(DecodeFileMessageTest, ReadsEveryField) {
  // Every field is set at once. Mode 420 is 0644 in decimal, the same value the response side
  // writes for those permissions.
  auto m = Decode(R"({"id":"7","type":"write","path":"C:/x","data":"QQ==","offset":5,"length":9,"mode":420,)"
                  R"("new_path":"C:/y","recursive":true,"os_family":"windows"})");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->ID, "7");
  EXPECT_EQ(m->Type, "write");
  EXPECT_EQ(m->Path, "C:/x");
  EXPECT_EQ(m->Data, "QQ==");
  EXPECT_EQ(m->Offset, 5);
  EXPECT_EQ(m->Length, 9);
  EXPECT_EQ(m->Mode, 420u);
  EXPECT_EQ(m->NewPath, "C:/y");
  EXPECT_TRUE(m->Recursive);
  EXPECT_EQ(m->OSFamily, "windows");
}

TEST(DecodeFileMessageTest, KeysMatchWithoutCaseAndUnknownKeysAreIgnored) {
  // Both PATH and path are present, and the later one in the text is the one kept. The nested
  // unknown object is skipped whatever it contains.
  auto m = Decode(
      R"({"ID":"a","Type":"stat","PATH":"C:/","New_Path":"C:/n","extra":{"deep":[1,{"x":null}]},"path":"C:/last"})");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->ID, "a");
  EXPECT_EQ(m->Type, "stat");
  EXPECT_EQ(m->Path, "C:/last");  // the last of equal keys wins
  EXPECT_EQ(m->NewPath, "C:/n");
}

TEST(DecodeFileMessageTest, NullAndAbsentLeaveDefaults) {
  // A JSON null for a field, or a whole message that is null, decodes as success and leaves the
  // defaults: empty strings and zero.
  auto m = Decode(R"({"id":null,"offset":null})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ID, "");
  EXPECT_EQ(m->Offset, 0);
  auto empty = Decode("null");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Type, "");
}

TEST(DecodeFileMessageTest, WrongTypesAreErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The message names the field in lowercase even when the key was written as Offset. It quotes
  // the number itself only when it is fractional or out of range: 4294967296 is 2^32, one past the
  // largest uint32.
  const Case cases[] = {
      {R"({"id":5})", R"(json: cannot unmarshal number into field "id" of type string)"},
      {R"({"Offset":"1"})", R"(json: cannot unmarshal string into field "offset" of type int64)"},
      {R"({"offset":1.5})", R"(json: cannot unmarshal number 1.5 into field "offset" of type int64)"},
      {R"({"mode":4294967296})", R"(json: cannot unmarshal number 4294967296 into field "mode" of type uint32)"},
      {R"({"recursive":"yes"})", R"(json: cannot unmarshal string into field "recursive" of type bool)"},
      {R"([1])", "json: cannot unmarshal array into a file request"},
      {R"("x")", "json: cannot unmarshal string into a file request"},
  };
  // ASSERT_FALSE returns from the test, so the loop stops at the first case that unexpectedly
  // decodes.
  for (const auto& c : cases) {
    auto m = Decode(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().Text(), c.error) << c.text;
  }
}

TEST(EncodeFileResponseTest, LeavesOutEmptyFields) {
  // An empty id and a false success are still written, while unset optional members such as data
  // are left out.
  FileResponse r;
  r.ID = "";
  r.Success = false;
  EXPECT_EQ(EncodeFileResponse(r), R"({"id":"","success":false})");
  r.ID = "3";
  r.Success = true;
  r.Data = "QQ==";
  EXPECT_EQ(EncodeFileResponse(r), R"({"id":"3","success":true,"data":"QQ=="})");
}

TEST(EncodeFileResponseTest, ShapesFilesInfoAndDrives) {
  FileResponse r;
  r.ID = "1";
  r.Success = true;
  // In the expected text, size 0 and is_dir false stay but the three trailing empty strings are
  // dropped; mode 0644 appears as 420.
  FileInfo info{"a", "C:/a", 0, 0644, "-rw-r--r--", false, "2024-01-02T03:04:05.5Z", "", "", ""};
  r.Files = {info};
  r.Info = info;
  r.Drives = {DriveInfo{"C", "C:/", "", "fixed"}};
  const std::string infoJSON =
      R"({"name":"a","path":"C:/a","size":0,"mode":420,"mode_string":"-rw-r--r--","is_dir":false,"mod_time_at":"2024-01-02T03:04:05.5Z"})";
  // The expected member order is id, success, files, info, drives. The drive's label is written
  // even though it is empty.
  EXPECT_EQ(EncodeFileResponse(r), R"({"id":"1","success":true,"files":[)" + infoJSON + R"(],"info":)" + infoJSON +
                                       R"(,"drives":[{"letter":"C","path":"C:/","label":"","type":"fixed"}]})");
}

TEST(FormatModeStringTest, LettersThenPermissions) {
  // At most one leading character per type bit and then nine permission characters. The dash in
  // front appears only when no type letter is set, so a directory gives ten characters, not
  // eleven.
  EXPECT_EQ(FormatModeString(0644), "-rw-r--r--");
  EXPECT_EQ(FormatModeString(kModeDir | 0755), "drwxr-xr-x");
  EXPECT_EQ(FormatModeString(kModeSymlink | 0777), "Lrwxrwxrwx");
  EXPECT_EQ(FormatModeString(kModeDevice | kModeCharDevice | 0620), "Dcrw--w----");
  EXPECT_EQ(FormatModeString(kModeDir | kModeSticky | 0777), "dtrwxrwxrwx");
  EXPECT_EQ(FormatModeString(kModeSetuid | kModeSetgid | 0755), "ugrwxr-xr-x");
  // Six flags give six letters in the fixed order a, l, T, p, S, ?, whatever order they are ORed
  // in, then nine dashes for no permissions.
  EXPECT_EQ(
      FormatModeString(kModeNamedPipe | kModeSocket | kModeIrregular | kModeAppend | kModeExclusive | kModeTemporary),
      "alTpS?---------");
  EXPECT_EQ(FormatModeString(0), "----------");
}

}  // namespace
}  // namespace corvane::fileserver
