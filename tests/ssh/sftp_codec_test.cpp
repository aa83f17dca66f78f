/*
 * Checks the SFTP codec's functions with table cases built from the big-endian helpers in
 * sftp_test_wire.h. The tables cover attribute encoding, joining a request path onto a root, and
 * request decoding with its malformed-id report. They also cover the packet framer, the reply
 * encoders, the in-place reply buffer and ls-style long names. Each expected value is the exact
 * string the function must produce.
 */
#include "ssh/sftp_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sftp_test_wire.h"

namespace corvane::ssh::sftp {
namespace {

using namespace test;  // NOLINT(google-build-using-namespace)

TEST(SftpCodec, EncodesAttributesTable) {
  // A 64-bit size goes out as two big-endian words, high first: 0x0102030405 becomes 0x01, then
  // 0x02030405. uid and gid share one flag, so a uid without a gid sends nothing, and an empty set
  // is only a zero flag word.
  const struct {
    const char* name;
    Attributes attrs;
    std::string want;
  } cases[] = {
      {"none", {}, be32(0)},
      {"size", {.size = 0x0102030405ULL}, be32(kAttrSize) + be32(0x01) + be32(0x02030405)},
      {"uid and gid", {.uid = 7, .gid = 9}, be32(kAttrUidGid) + be32(7) + be32(9)},
      {"uid alone is not sent", {.uid = 7}, be32(0)},
      {"mode", {.permissions = 0100644}, be32(kAttrPermissions) + be32(0100644)},
      {"times", {.atime = 1, .mtime = 2}, be32(kAttrTimes) + be32(1) + be32(2)},
      {"all in wire order",
       {.size = 5, .uid = 1, .gid = 2, .permissions = 040755, .atime = 3, .mtime = 4},
       be32(0x0F) + be32(0) + be32(5) + be32(1) + be32(2) + be32(040755) + be32(3) + be32(4)},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeAttributes(c.attrs), c.want) << c.name;
}

TEST(SftpCodec, JoinsPathsTable) {
  // Relative paths join onto the root and absolute ones replace it. Dots and duplicate or trailing
  // slashes are resolved, and .. never climbs above /, so ../../../.. from /home/op stops at /.
  const struct {
    const char* root;
    const char* path;
    const char* want;
  } cases[] = {
      {"/home/op", "", "/home/op"},
      {"/home/op", ".", "/home/op"},
      {"/home/op", "a/b", "/home/op/a/b"},
      {"/home/op", "/etc/hosts", "/etc/hosts"},
      {"/home/op", "a/../b", "/home/op/b"},
      {"/home/op", "../..", "/"},
      {"/home/op", "../../../..", "/"},
      {"/home/op", "/a//b/./c/", "/a/b/c"},
      {"/", "x", "/x"},
      {"/home/op", "/..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.root, c.path), c.want) << c.root << " + " << c.path;
}

TEST(SftpCodec, DecodesRequestsTable) {
  // ok says whether a request comes out. malformedId holds the id of a request cut short or
  // inconsistent after its id was read, so the server can still answer it; it stays empty when
  // even the id is missing.
  const struct {
    const char* name;
    std::string body;
    bool ok;
    std::optional<uint32_t> malformedId;
    Request want;
  } cases[] = {
      {"init", "\x01" + be32(3), true, {}, {.type = Type::Init, .version = 3}},
      {"open",
       "\x03" + be32(5) + str("f.txt") + be32(kOpenWrite | kOpenCreate) + be32(kAttrPermissions) + be32(0600),
       true,
       {},
       {.type = Type::Open,
        .id = 5,
        .path = "f.txt",
        .openFlags = kOpenWrite | kOpenCreate,
        .attrs = {.permissions = 0600}}},
      {"read",
       "\x05" + be32(6) + str("h") + be32(1) + be32(2) + be32(32768),
       true,
       {},
       {.type = Type::Read, .id = 6, .handle = "h", .offset = (uint64_t{1} << 32) | 2, .length = 32768}},
      {"write",
       "\x06" + be32(7) + str("h") + be32(0) + be32(10) + str("data"),
       true,
       {},
       {.type = Type::Write, .id = 7, .handle = "h", .offset = 10, .data = "data"}},
      {"rename",
       "\x12" + be32(8) + str("a") + str("b"),
       true,
       {},
       {.type = Type::Rename, .id = 8, .path = "a", .target = "b"}},
      {"setstat with an extended pair",
       "\x09" + be32(9) + str("p") + be32(kAttrExtended) + be32(1) + str("k") + str("v"),
       true,
       {},
       {.type = Type::Setstat, .id = 9, .path = "p"}},
      {"unknown type keeps its id",
       "\xC8" + be32(10) + str("limits@openssh.com"),
       true,
       {},
       {.type = Type::Extended, .id = 10}},
      {"string longer than the packet", "\x11" + be32(11) + be32(1000) + "abc", false, 11, {}},
      {"huge string length", "\x11" + be32(12) + be32(0xFFFFFFFF), false, 12, {}},
      {"huge extended count", "\x09" + be32(13) + str("p") + be32(kAttrExtended) + be32(0xFFFFFFFF), false, 13, {}},
      {"read without its length", "\x05" + be32(14) + str("h") + be32(0) + be32(0), false, 14, {}},
      {"no id", std::string("\x04\x00", 2), false, {}, {}},
      {"empty", "", false, {}, {}},
  };
  // Only decoded requests compare fields; fields left unset in want are compared against their
  // defaults.
  for (const auto& c : cases) {
    const Decoded got = DecodeRequest(bytes(c.body));
    ASSERT_EQ(got.request.has_value(), c.ok) << c.name;
    EXPECT_EQ(got.malformedId, c.malformedId) << c.name;
    if (!c.ok) continue;
    const Request& r = *got.request;
    EXPECT_EQ(r.type, c.want.type) << c.name;
    EXPECT_EQ(r.id, c.want.id) << c.name;
    EXPECT_EQ(r.version, c.want.version) << c.name;
    EXPECT_EQ(r.path, c.want.path) << c.name;
    EXPECT_EQ(r.target, c.want.target) << c.name;
    EXPECT_EQ(r.handle, c.want.handle) << c.name;
    // In the read case the offset joins two words: (1 << 32) | 2.
    EXPECT_EQ(r.offset, c.want.offset) << c.name;
    EXPECT_EQ(r.length, c.want.length) << c.name;
    EXPECT_EQ(r.openFlags, c.want.openFlags) << c.name;
    EXPECT_EQ(r.data, c.want.data) << c.name;
    // The setstat case expects empty attrs: its extended pair is read past and kept in no field.
    EXPECT_EQ(r.attrs, c.want.attrs) << c.name;
  }
}

TEST(SftpCodec, FramerSplitsPacketsAndRefusesOversizedOnes) {
  // Three length-prefixed bodies of 3, 0 and 2 bytes. The inner loop drains every finished packet
  // after each byte, and the zero-length one must come out as an empty body.
  PacketFramer framer;
  const std::string stream = be32(3) + "abc" + be32(0) + be32(2) + "xy";
  std::string body;
  // Byte by byte: a packet is handed out only when whole.
  std::vector<std::string> got;
  for (char c : stream) {
    const std::string one(1, c);
    framer.Append(bytes(one));
    while (framer.Take(body) == PacketFramer::Next::Packet) got.push_back(body);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"abc", "", "xy"}));
  EXPECT_EQ(framer.Buffered(), 0U);

  // A length equal to the limit is accepted and the framer waits for its body. One past the limit
  // is refused at once, tested in a fresh framer because this one still holds the four buffered
  // bytes.
  const std::string atLimit = be32(kMaxPacketLength);
  framer.Append(bytes(atLimit));
  EXPECT_EQ(framer.Take(body), PacketFramer::Next::NeedMore);

  PacketFramer oversized;
  const std::string tooLong = be32(kMaxPacketLength + 1);
  oversized.Append(bytes(tooLong));
  EXPECT_EQ(oversized.Take(body), PacketFramer::Next::TooLong);
}

TEST(SftpCodec, EncodesRepliesWithTheirLengths) {
  // Each length prefix counts the type byte, the id and the fields, but not itself. The version
  // reply has no id, so its length is 1 + 4 = 5.
  EXPECT_EQ(EncodeVersion(3), be32(5) + "\x02" + be32(3));
  // The status length is 1 + 4 + 4 + (4 + 11) + (4 + 2) = 30: type, id, code, the message and the
  // language tag.
  EXPECT_EQ(EncodeStatus(4, Status::Eof, "End of file"),
            be32(1 + 4 + 4 + 15 + 6) + "\x65" + be32(4) + be32(1) + str("End of file") + str("en"));
  EXPECT_EQ(EncodeHandle(1, "7"), be32(10) + "\x66" + be32(1) + str("7"));
  EXPECT_EQ(EncodeData(2, "xyz"), be32(12) + "\x67" + be32(2) + str("xyz"));
  // The attrs reply is 1 + 4 + 4 + 8 = 17 bytes: type, id, flag word and the 64-bit size.
  EXPECT_EQ(EncodeAttrs(3, {.size = 1}), be32(17) + "\x69" + be32(3) + be32(kAttrSize) + be32(0) + be32(1));
  const std::vector<NameEntry> names = {{.name = "a", .longName = "la"}, {.name = "b", .longName = "lb"}};
  // Each name entry adds its two strings (4 + 1 and 4 + 2 bytes) and a four-byte empty attribute
  // flag word, 15 bytes per entry.
  EXPECT_EQ(EncodeName(9, names), be32(1 + 4 + 4 + 2 * (5 + 6 + 4)) + "\x68" + be32(9) + be32(2) + str("a") +
                                      str("la") + be32(0) + str("b") + str("lb") + be32(0));
}

// Data replies built in place read the same as encoded ones, whether filled in full, in
// part or dropped, and whether the buffer grows under them or is reused after Clear.
TEST(SftpCodec, ReplyBufferLaysPacketsEndToEnd) {
  ReplyBuffer replies;
  std::string want;
  for (int round = 0; round < 2; ++round) {
    for (uint32_t id = 1; id <= 40; ++id) {
      // Sizes rise to 40000 bytes, so the buffer has to grow while packets already sit in it.
      const std::string data(id * 1000, static_cast<char>('a' + id % 26));
      // The room asked for exceeds the data by seven bytes. FinishData records only what was
      // written, so the spare bytes must not appear in the output.
      const std::span<char> room = replies.StartData(id, data.size() + 7);
      ASSERT_EQ(room.size(), data.size() + 7);
      std::copy(data.begin(), data.end(), room.begin());
      replies.FinishData(data.size());
      want += EncodeData(id, data);

      // A reply started and then dropped must leave no trace before the status appended next.
      replies.StartData(id + 100, 64);
      replies.DropData();
      replies.Append(EncodeStatus(id, Status::Eof, "End of file"));
      want += EncodeStatus(id, Status::Eof, "End of file");
    }
    ASSERT_EQ(replies.Bytes(), want) << "round " << round;
    // The second round reuses the cleared buffer and must produce the same stream.
    replies.Clear();
    EXPECT_TRUE(replies.Empty());
    want.clear();
  }
}

TEST(SftpCodec, LongNamesTable) {
  // 2001-09-09 01:46:40 UTC
  constexpr uint32_t kTime = 1000000000;
  // Mode letters follow ls: sticky with others' execute shows t, and set-uid or set-gid without
  // execute shows S.
  const struct {
    NameEntry entry;
    int year;
    const char* want;
  } cases[] = {
      {{.name = "notes.txt", .attrs = {.size = 1234, .permissions = 0100644, .mtime = kTime}},
       2001,
       "-rw-r--r--   1 op       staff        1234 Sep  9 01:46 notes.txt"},
      {{.name = "bin", .attrs = {.size = 4096, .permissions = 041777, .mtime = kTime}},
       2026,
       "drwxrwxrwt   1 op       staff        4096 Sep  9  2001 bin"},
      {{.name = "link", .attrs = {.size = 3, .permissions = 0120777, .mtime = kTime}},
       2001,
       "lrwxrwxrwx   1 op       staff           3 Sep  9 01:46 link"},
      {{.name = "suid", .attrs = {.size = 0, .permissions = 0106644, .mtime = kTime}},
       2001,
       "-rwSr-Sr--   1 op       staff           0 Sep  9 01:46 suid"},
  };
  // year is the current year. A timestamp in that year shows hour and minute, and one in another
  // year shows the year itself. The link count, owner and group come from the arguments.
  for (const auto& c : cases) EXPECT_EQ(LongName(c.entry, 1, "op", "staff", c.year), c.want);
}

}  // namespace
}  // namespace corvane::ssh::sftp
