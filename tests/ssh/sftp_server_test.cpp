// The SFTP server over a scratch directory, driven with encoded requests; the replies are
// decoded here by hand.

#include "ssh/sftp_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sftp_test_wire.h"

namespace corvane::ssh {
namespace {

using namespace sftp::test;  // NOLINT(google-build-using-namespace)

using sftp::Status;
using sftp::Type;

// Frames one request: a length word covering the type byte, the id and the fields, then the body
// itself.
std::string packet(Type type, uint32_t id, const std::string& fields) {
  const std::string body = std::string(1, static_cast<char>(type)) + be32(id) + fields;
  return be32(static_cast<uint32_t>(body.size())) + body;
}

// One decoded reply.
struct Reply {
  Type type{};
  uint32_t id = 0;
  uint32_t status = 0;
  std::string text;                // handle, data, or the status message
  std::vector<std::string> names;  // of a name reply
  // attrFlags, size and permissions are filled only from an attrs reply; uid, gid and times are
  // skipped when decoding.
  uint32_t attrFlags = 0;
  uint64_t size = 0;
  uint32_t permissions = 0;
};

// Reads big-endian fields from a reply stream. U32 and U8 go through at(), which throws
// std::out_of_range on a short stream, while Str takes at most what substr has left.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(s_.at(pos_++));
    return v;
  }
  uint8_t U8() { return static_cast<uint8_t>(s_.at(pos_++)); }
  std::string Str() {
    const uint32_t n = U32();
    std::string out(s_.substr(pos_, n));
    pos_ += n;
    return out;
  }
  void Attrs(Reply& r) {
    r.attrFlags = U32();
    // The size is two words, high first.
    if ((r.attrFlags & sftp::kAttrSize) != 0) r.size = (uint64_t{U32()} << 32) | U32();
    // The uid and gid, and later atime and mtime, take eight bytes each and are skipped.
    if ((r.attrFlags & sftp::kAttrUidGid) != 0) pos_ += 8;
    if ((r.attrFlags & sftp::kAttrPermissions) != 0) r.permissions = U32();
    if ((r.attrFlags & sftp::kAttrTimes) != 0) pos_ += 8;
  }
  bool AtEnd() const { return pos_ >= s_.size(); }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// Splits a stream of back-to-back replies. The length word is read but not used, so each reply
// must be decoded field by field to its end for the next one to line up.
std::vector<Reply> decodeReplies(std::string_view stream) {
  std::vector<Reply> replies;
  Cursor in(stream);
  while (!in.AtEnd()) {
    in.U32();  // length
    Reply r;
    r.type = static_cast<Type>(in.U8());
    r.id = in.U32();
    switch (r.type) {
      case Type::Status:
        r.status = in.U32();
        r.text = in.Str();
        // The language tag after the message is discarded.
        in.Str();
        break;
      case Type::Handle:
      case Type::Data:
        r.text = in.Str();
        break;
      case Type::Attrs:
        in.Attrs(r);
        break;
      case Type::Name:
        // Each name is followed by its long name and its attributes, both read past.
        for (uint32_t n = in.U32(); n > 0; --n) {
          r.names.push_back(in.Str());
          in.Str();
          Reply ignored;
          in.Attrs(ignored);
        }
        break;
      default:  // the version reply: its id is the version
        break;
    }
    replies.push_back(std::move(r));
  }
  return replies;
}

class SftpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name carries the process id and the test name, so tests get separate roots;
    // remove_all first clears any folder left from an earlier run.
    root = std::filesystem::temp_directory_path() / ("sftp-test-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    server = std::make_unique<SftpServer>(NewSftpFileSystem(root.string()));
    // Every test starts after the version exchange: an init packet asking for version 3, whose
    // reply carries the version in the slot where decodeReplies puts ids.
    const std::vector<Reply> version = send(std::string(be32(5)) + "\x01" + be32(3));
    ASSERT_EQ(version.size(), 1U);
    ASSERT_EQ(version[0].type, Type::Version);
    ASSERT_EQ(version[0].id, 3U);
  }
  void TearDown() override {
    // The server is destroyed first, before the folder it works on is deleted.
    server.reset();
    std::filesystem::remove_all(root);
  }

  std::vector<Reply> send(const std::string& input) {
    sftp::ReplyBuffer replies;
    // Feed must return false for every input sent here; the stream test below expects true when
    // the server refuses the stream.
    EXPECT_FALSE(server->Feed(sftp::test::bytes(input), replies));
    return decodeReplies(replies.Bytes());
  }
  // Expects exactly one reply echoing the request id. It returns a default Reply when none came,
  // so the caller's checks fail instead of crashing.
  Reply one(Type type, uint32_t id, const std::string& fields) {
    std::vector<Reply> got = send(packet(type, id, fields));
    EXPECT_EQ(got.size(), 1U);
    if (got.empty()) return {};
    EXPECT_EQ(got[0].id, id);
    return got[0];
  }
  std::string openFile(const std::string& name, uint32_t flags) {
    // Opens with an empty attribute set (flag word 0); the handle string comes back in the reply
    // text.
    const Reply r = one(Type::Open, 1, str(name) + be32(flags) + be32(0));
    EXPECT_EQ(r.type, Type::Handle) << r.text;
    return r.text;
  }

  std::filesystem::path root;
  std::unique_ptr<SftpServer> server;
};

TEST_F(SftpServerTest, WritesReadsAndStatsAFileUnderTheRoot) {
  const std::string handle = openFile("f.bin", sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenTruncate);
  std::string content(100000, '\0');
  // The pattern varies from byte to byte, so a misplaced chunk shows up in the final comparison.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  // Two writes out of order, several requests in one feed.
  const std::string tail = content.substr(60000);
  const std::string head = content.substr(0, 60000);
  // Three requests go in one Feed: the tail written first at offset 60000, then the head at 0,
  // then the close. Each must get an Ok status.
  const std::vector<Reply> written =
      send(packet(Type::Write, 2, str(handle) + be64(60000) + str(tail)) +
           packet(Type::Write, 3, str(handle) + be64(0) + str(head)) + packet(Type::Close, 4, str(handle)));
  ASSERT_EQ(written.size(), 3U);
  for (const Reply& r : written) EXPECT_EQ(r.status, static_cast<uint32_t>(Status::Ok)) << r.text;

  // Stat takes an absolute path under the root, while the open above used a relative one.
  const Reply stat = one(Type::Stat, 5, str(root.string() + "/f.bin"));
  EXPECT_EQ(stat.type, Type::Attrs);
  EXPECT_EQ(stat.size, content.size());
  EXPECT_TRUE(S_ISREG(stat.permissions));

  // sub does not exist, so this open succeeds only if the path is normalized before it reaches the
  // filesystem.
  const std::string reader = openFile("./sub/../f.bin", sftp::kOpenRead);
  std::string got;
  // Reads continue from the bytes received so far until the server answers with an Eof status, and
  // every data reply must be non-empty.
  for (uint32_t id = 10;; ++id) {
    // A huge read length gets at most the limit.
    const Reply r = one(Type::Read, id, str(reader) + be64(got.size()) + be32(0xFFFFFFFF));
    if (r.type == Type::Status) {
      EXPECT_EQ(r.status, static_cast<uint32_t>(Status::Eof));
      break;
    }
    ASSERT_EQ(r.type, Type::Data);
    ASSERT_LE(r.text.size(), sftp::kMaxReadLength);
    ASSERT_FALSE(r.text.empty());
    got += r.text;
  }
  EXPECT_EQ(got, content);
}

TEST_F(SftpServerTest, DirectoryOperations) {
  EXPECT_EQ(one(Type::Mkdir, 1, str("d") + be32(0)).status, static_cast<uint32_t>(Status::Ok));
  std::ofstream(root / "d" / "a.txt") << "a";
  std::ofstream(root / "d" / "b.txt") << "bb";
  EXPECT_EQ(one(Type::Rename, 2, str("d/a.txt") + str("d/c.txt")).status, static_cast<uint32_t>(Status::Ok));
  // The first string is the link's target and the second is the link to create, as read_symlink
  // confirms.
  EXPECT_EQ(one(Type::Symlink, 3, str("c.txt") + str("d/link")).status, static_cast<uint32_t>(Status::Ok));
  EXPECT_EQ(std::filesystem::read_symlink(root / "d" / "link"), "c.txt");
  const Reply link = one(Type::Readlink, 4, str("d/link"));
  EXPECT_EQ(link.names, std::vector<std::string>{"c.txt"});
  EXPECT_TRUE(S_ISLNK(one(Type::Lstat, 5, str("d/link")).permissions));
  // Stat follows the link to c.txt, which holds the single byte of the renamed a.txt, while Lstat
  // reports the link itself.
  EXPECT_EQ(one(Type::Stat, 6, str("d/link")).size, 1U);

  const Reply dir = one(Type::Opendir, 7, str("d"));
  ASSERT_EQ(dir.type, Type::Handle);
  std::vector<std::string> names;
  // Readdir is repeated until Eof. The listing includes . and .. alongside the files, and its
  // order is not fixed, hence the sort.
  for (uint32_t id = 8;; ++id) {
    const Reply r = one(Type::Readdir, id, str(dir.text));
    if (r.type == Type::Status) {
      EXPECT_EQ(r.status, static_cast<uint32_t>(Status::Eof));
      break;
    }
    names.insert(names.end(), r.names.begin(), r.names.end());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "b.txt", "c.txt", "link"}));
  EXPECT_EQ(one(Type::Close, 20, str(dir.text)).status, static_cast<uint32_t>(Status::Ok));

  // A directory that still has entries cannot be removed.
  EXPECT_EQ(one(Type::Rmdir, 21, str("d")).status, static_cast<uint32_t>(Status::Failure));
  for (const char* name : {"d/b.txt", "d/c.txt", "d/link"}) {
    EXPECT_EQ(one(Type::Remove, 22, str(name)).status, static_cast<uint32_t>(Status::Ok)) << name;
  }
  EXPECT_EQ(one(Type::Rmdir, 23, str("d")).status, static_cast<uint32_t>(Status::Ok));
  EXPECT_FALSE(std::filesystem::exists(root / "d"));
}

TEST_F(SftpServerTest, RealpathAndSetstat) {
  // Realpath of . is the canonical root, because the temporary folder may sit behind a symlink.
  // missing/../x resolves even though neither name exists.
  EXPECT_EQ(one(Type::Realpath, 1, str(".")).names,
            std::vector<std::string>{std::filesystem::canonical(root).string()});
  EXPECT_EQ(one(Type::Realpath, 2, str("missing/../x")).names,
            std::vector<std::string>{std::filesystem::canonical(root).string() + "/x"});
  std::ofstream(root / "s.txt") << "0123456789";
  // Size 4 truncates the ten-byte file, permissions become 0600, and the times are atime 1000,
  // then mtime 2000.
  const Reply set = one(Type::Setstat, 3,
                        str("s.txt") + be32(sftp::kAttrSize | sftp::kAttrPermissions | sftp::kAttrTimes) + be64(4) +
                            be32(0600) + be32(1000) + be32(2000));
  EXPECT_EQ(set.status, static_cast<uint32_t>(Status::Ok)) << set.text;
  struct stat st {};
  ASSERT_EQ(::stat((root / "s.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  EXPECT_EQ(st.st_mtime, 2000);
}

TEST_F(SftpServerTest, ErrorsAndLimitsTable) {
  // This handle stays open through the table and counts toward the handle limit below.
  const std::string handle = openFile("x", sftp::kOpenWrite | sftp::kOpenCreate);
  const struct {
    const char* name;
    Type type;
    std::string fields;
    Status want;
  } cases[] = {
      {"missing file", Type::Stat, str("nope"), Status::NoSuchFile},
      {"open missing", Type::Open, str("nope") + be32(sftp::kOpenRead) + be32(0), Status::NoSuchFile},
      {"exclusive create of an existing file", Type::Open,
       str("x") + be32(sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenExclusive) + be32(0), Status::Failure},
      {"unknown handle", Type::Read, str("999") + be64(0) + be32(10), Status::Failure},
      {"file handle read as a directory", Type::Readdir, str(handle), Status::Failure},
      {"malformed", Type::Stat, be32(100), Status::BadMessage},
      {"extension", Type::Extended, str("statvfs@openssh.com") + str("/"), Status::OpUnsupported},
  };
  // All cases reuse id 7. The malformed case claims a 100-byte string with no bytes after it, and
  // it still gets a BadMessage status for its id.
  for (const auto& c : cases) {
    const Reply r = one(c.type, 7, c.fields);
    EXPECT_EQ(r.type, Type::Status) << c.name;
    EXPECT_EQ(r.status, static_cast<uint32_t>(c.want)) << c.name << ": " << r.text;
  }
  // Handles are bounded.
  for (std::size_t i = 1; i < sftp::kMaxOpenHandles; ++i) openFile("x", sftp::kOpenRead);
  // The handle from above plus kMaxOpenHandles - 1 more fill the table, so the next open of any
  // kind is refused. Closing one frees a slot for the directory.
  const Reply refused = one(Type::Opendir, 8, str("."));
  EXPECT_EQ(refused.status, static_cast<uint32_t>(Status::Failure));
  EXPECT_EQ(refused.text, "too many open handles");
  EXPECT_EQ(one(Type::Close, 9, str(handle)).status, static_cast<uint32_t>(Status::Ok));
  EXPECT_EQ(one(Type::Opendir, 10, str(".")).type, Type::Handle);
}

TEST(SftpServerStream, RefusesOversizedPacketsAndRequestsBeforeTheVersion) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"oversized", be32(sftp::kMaxPacketLength + 1)},
      {"request before init", packet(Type::Stat, 1, str("/"))},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh server that was never initialized. Feed must return true and write no
    // reply, both for a length over the limit and for a request sent before init.
    SftpServer server(NewSftpFileSystem("/"));
    sftp::ReplyBuffer replies;
    EXPECT_TRUE(server.Feed(bytes(c.bytes), replies)) << c.name;
    EXPECT_EQ(replies.Bytes(), "") << c.name;
  }
}

}  // namespace
}  // namespace corvane::ssh
