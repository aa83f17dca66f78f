/*
 * End-to-end tests of the file server through the fixture. Requests go in as concatenated JSON
 * text over the pipe; each test compares the response lines' error text, data and success flag,
 * then checks the temporary folder directly. The cases cover how the stream is split and ended,
 * the path rules and their error wrapping, symbolic links resolved before those rules, and each
 * operation from list to pwd. Most tests send all their cases in one conversation, so later cases
 * see what earlier ones did to the files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/time.h"
#include "fileserver/base64.h"
#include "fileserver/handlers.h"
#include "fileserver/protocol.h"
#include "server_fixture.h"

namespace corvane::fileserver::testing {
namespace {

std::string ErrorOf(const boost::json::object& r) {
  // Returns an empty string when there is no error or it is not a string, so a success matches an
  // expected empty error.
  const auto* e = r.if_contains("error");
  return e != nullptr && e->is_string() ? std::string(e->get_string()) : std::string();
}
// at throws if a response has no success member, failing the test loudly.
bool SuccessOf(const boost::json::object& r) { return r.at("success").as_bool(); }
std::string DataOf(const boost::json::object& r) {
  // Returns empty when data is absent; a data member that is not a string makes as_string throw.
  const auto* d = r.if_contains("data");
  return d != nullptr ? std::string(d->as_string()) : std::string();
}
std::string Decoded(const boost::json::object& r) {
  // Undecodable data fails the test but still returns empty, so the caller's comparison reports as
  // well.
  auto bytes = DecodeBase64(DataOf(r));
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::string();
}
uint32_t PermOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Masking with 07777 keeps the permission, set-ID and sticky bits and drops the file type bits
  // stat reports.
  return st.st_mode & 07777;
}

using FileServerTest = FileServerFixture;

// ---- The stream: consecutive requests, ids, decoding failures ----

TEST_F(FileServerTest, AnswersConsecutiveRequestsInOrder) {
  // Five bytes, checked below as size 5 and as the decoded content of the read.
  MakeFile("c/a.txt", "hello");
  // No separators but white space of any kind, keys in any case, unknown keys.
  const std::string requests = Text(Request("1", "stat", "C:/a.txt")) + Text(Request("2", "read", "C:\\a.txt")) +
                               "\n\t \r\n" + R"({"ID":"3","TYPE":"list_drives","Extra":{"x":[1,2,{"y":null}]}})" + " " +
                               Text(Request("4", "copy", "C:/a.txt"));
  // The same text is sent whole, one byte at a time, and in 7-byte pieces, so the responses must
  // not depend on where reads split a request.
  for (std::size_t chunk : {SIZE_MAX, std::size_t{1}, std::size_t{7}}) {
    Conversation c = Converse(requests, chunk);
    EXPECT_FALSE(c.result) << c.result.Text();
    EXPECT_TRUE(c.closed);
    ASSERT_EQ(c.responses.size(), 4u) << "chunk " << chunk;
    EXPECT_EQ(c.responses[0].at("id"), "1");
    EXPECT_EQ(c.responses[0].at("info").at("size"), 5);
    EXPECT_EQ(c.responses[1].at("id"), "2");
    EXPECT_EQ(Decoded(c.responses[1]), "hello");
    EXPECT_EQ(c.responses[2].at("id"), "3");
    EXPECT_TRUE(SuccessOf(c.responses[2]));
    EXPECT_EQ(c.responses[3].at("id"), "4");
    EXPECT_FALSE(SuccessOf(c.responses[3]));
    // An unknown type still gets a response carrying its id, and the requests around it are served
    // as usual.
    EXPECT_EQ(ErrorOf(c.responses[3]), "unknown command: copy");
  }
}

TEST_F(FileServerTest, EmptyStreamEndsCleanly) {
  // Whitespace alone holds no request: the stream ends with no error and no response.
  for (const std::string text : {"", "  \n\r\t "}) {
    Conversation c = Converse(text);
    EXPECT_FALSE(c.result) << c.result.Text();
    EXPECT_TRUE(c.closed);
    EXPECT_TRUE(c.responses.empty());
  }
}

std::string padding(std::string_view piece, std::size_t times) {
  // Repeats piece to build arrays far larger than any request needs.
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST_F(FileServerTest, UndecodableInputEndsTheStreamWithoutAResponse) {
  struct Case {
    std::string text;
    std::string errorPrefix;
    std::size_t answered;  // responses before the failure
  };
  const std::string ok = Text(Request("1", "pwd", ""));
  // Where answered is 1, the good request before the bad input is still answered, so a decoding
  // failure ends the stream only after earlier requests were served.
  const Case cases[] = {
      {ok + "{bad", "failed to decode message: ", 1},
      {ok + "}", "failed to decode message: ", 1},
      {ok + R"({"id":"2","type":"stat")", "failed to decode message: unexpected EOF", 1},
      {R"({"id":5,"type":"pwd"})",
       R"(failed to decode message: json: cannot unmarshal number into field "id" of type string)", 0},
      {R"({"type":"read","offset":"1"})",
       R"(failed to decode message: json: cannot unmarshal string into field "offset" of type int64)", 0},
      {ok + "[1,2]", "failed to decode message: json: cannot unmarshal array into a file request", 1},
      {ok + "12", "failed to decode message: json: cannot unmarshal number into a file request", 1},
      // More elements than a request holds (padding that costs many times its size as a
      // tree); short enough that the client has sent it all when the stream ends.
      {ok + R"({"id":"2","type":"pwd","pad":[)" + padding("0,", 5000) + "0]}",
       "failed to decode message: JSON value has too many elements (max 1024)", 1},
      {ok + R"({"id":"2","type":"pwd","pad":[)" + padding("{},", 5000) + "{}]}",
       "failed to decode message: JSON value has too many elements (max 1024)", 1},
  };
  for (const auto& c : cases) {
    Conversation conv = Converse(c.text);
    // A decoding failure becomes HandleStream's result rather than a response line, and the stream
    // is still closed.
    ASSERT_TRUE(conv.result) << c.text;
    EXPECT_TRUE(conv.result.Text().starts_with(c.errorPrefix)) << conv.result.Text();
    EXPECT_EQ(conv.responses.size(), c.answered) << c.text;
    EXPECT_TRUE(conv.closed);
  }
}

TEST_F(FileServerTest, NullRequestIsAnEmptyRequest) {
  // null decodes as a request with every field empty, so it is answered as an unknown command with
  // an empty id.
  Conversation c = Converse("null");
  ASSERT_EQ(c.responses.size(), 1u);
  EXPECT_EQ(c.responses[0].at("id"), "");
  EXPECT_EQ(ErrorOf(c.responses[0]), "unknown command: ");
}

// ---- The path rules through the service, with their wrapping ----

struct RuleCase {
  std::string type;
  std::string path;
  std::string error;  // empty: success
};

TEST_F(FileServerTest, PathRulesRefuseWithInvalidPath) {
  MakeDir("c/Program Files");
  MakeFile("c/Program Files/x.txt", "app");
  MakeDir("c/Windows/System32/config");
  MakeFile("c/Windows/System32/config/SAM", "secret");
  // "C:/" plus 4094 characters is 4097 in all, one over the 4096 named in the error.
  const std::string longPath = "C:/" + std::string(4094, 'a');
  const RuleCase cases[] = {
      {"stat", "", "invalid path: path cannot be empty"},
      {"stat", std::string("C:/a\0b", 6), "invalid path: invalid path: contains null byte"},
      {"stat", longPath, "invalid path: path too long (max 4096 characters)"},
      {"list", "\\\\server\\share", "invalid path: UNC paths are not allowed"},
      {"list", "//server/share/x", "invalid path: UNC paths are not allowed"},
      {"read", "C:/x/../Windows/System32/config/SAM", "invalid path: directory traversal not allowed"},
      {"read", "C:\\x\\..\\y", "invalid path: directory traversal not allowed"},
      {"read", "C:/x\\../y", "invalid path: directory traversal not allowed"},
      {"read", "C:/a..b", "invalid path: directory traversal not allowed"},
      {"stat", "/etc/passwd", "invalid path: invalid path format for Windows agent"},
      {"stat", "C:/x:y", "invalid path: path contains invalid characters"},
      {"read", "D:/windows/system32/CONFIG/SAM", "invalid path: access to sensitive system path not allowed"},
      {"read", "C:/Windows/System32/config/SAM", "invalid path: access to sensitive system path not allowed"},
      {"stat", "E:/x", "invalid path: drive E: is not available"},
      {"mkdir", "C:/", "invalid path: cannot modify drive root directly"},
      {"mkdir", "c:", "invalid path: cannot modify drive root directly"},
      {"write", "C:/Program Files/x.txt", "invalid path: cannot modify Windows system path: /Program Files"},
      {"upload", "C:/program files/y.txt", "invalid path: cannot modify Windows system path: /Program Files"},
      {"rm", "C:/Windows/x", "invalid path: cannot modify Windows system path: /Windows"},
      {"rmdir", "C:/EFI", "invalid path: cannot modify Windows system path: /EFI"},
      {"chmod", "C:/Boot/bcd", "invalid path: cannot modify Windows system path: /Boot"},
      {"read", "C:/Program Files/x.txt", ""},  // protected directories stay readable
      {"stat", "C:/%2e%2e", "failed to stat file: stat C:/%2e%2e: no such file or directory"},  // a plain name
  };
  std::string requests;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Every request carries mode 0644, so the chmod case fails on its path and not on a missing
    // mode.
    requests += Text(Request(std::to_string(i), cases[i].type, cases[i].path, {{"mode", 0644}}));
  }
  Conversation c = Converse(requests);
  // All cases share one conversation; responses come back one per request, in order, with the case
  // index as id.
  ASSERT_EQ(c.responses.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(std::string(c.responses[i].at("id").as_string()), std::to_string(i));
    EXPECT_EQ(ErrorOf(c.responses[i]), cases[i].error) << cases[i].type << " " << cases[i].path.substr(0, 60);
    EXPECT_EQ(SuccessOf(c.responses[i]), cases[i].error.empty()) << cases[i].path.substr(0, 60);
  }
  // The refused write left the protected file's content as it was.
  EXPECT_EQ(ReadNative("c/Program Files/x.txt"), "app");
}

TEST_F(FileServerTest, SymbolicLinksAreResolvedBeforeTheRules) {
  MakeDir("c/Windows/System32/config");
  MakeFile("c/Windows/notepad.exe", "exe");
  MakeFile("c/Windows/System32/config/SAM", "secret");
  MakeFile("outside/secret.txt", "host secret");
  MakeDir("c/home");
  Link(Native("c/Windows").string(), "c/home/win");                   // a directory link into C:/Windows
  Link(Native("c/Windows/notepad.exe").string(), "c/home/note");      // a file link into C:/Windows
  Link(Native("c/Windows/System32/config").string(), "c/home/conf");  // into a sensitive location
  Link(Native("outside").string(), "c/home/out");                     // out of every drive
  Link(Native("outside/secret.txt").string(), "c/home/out-file");
  Link(Native("outside/missing").string(), "c/home/dangling");
  Link("../Windows", "c/home/relative-win");  // relative targets resolve too
  Link(Native("c/Windows").string(), "d/w");  // another drive's link into C:/Windows
  const std::string outside = "invalid path: path resolves outside every drive";
  // Recorded before the requests, so the refused chmod through a link can be shown to have changed
  // nothing.
  const uint32_t notepadPerm = PermOf(Native("c/Windows/notepad.exe"));
  const RuleCase cases[] = {
      {"write", "C:/home/win/x.txt", "invalid path: cannot modify Windows system path: /Windows"},
      {"write", "C:/home/relative-win/x.txt", "invalid path: cannot modify Windows system path: /Windows"},
      {"mkdir", "C:/home/win/sub", "invalid path: cannot modify Windows system path: /Windows"},
      {"write", "D:/w/x.txt", "invalid path: cannot modify Windows system path: /Windows"},
      {"write", "C:/home/note", "invalid path: cannot modify Windows system path: /Windows"},
      {"chmod", "C:/home/note", "invalid path: cannot modify Windows system path: /Windows"},
      {"read", "C:/home/conf/SAM", "invalid path: access to sensitive system path not allowed"},
      {"list", "C:/home/conf", "invalid path: access to sensitive system path not allowed"},
      {"read", "C:/home/out/secret.txt", outside},
      {"read", "C:/home/out-file", outside},
      {"list", "C:/home/out", outside},
      {"stat", "C:/home/out", outside},
      {"realpath", "C:/home/out", outside},
      {"readlink", "C:/home/out", outside},
      {"write", "C:/home/out/x.txt", outside},
      {"write", "C:/home/out-file", outside},
      {"mkdir", "C:/home/out/new", outside},
      {"write", "C:/home/dangling",
       "invalid path: failed to resolve symlink target: lstat C:/home/dangling: no such file or directory"},
      {"write", "C:/nodir/x.txt",
       "invalid path: failed to resolve parent path: lstat C:/nodir: no such file or directory"},
      {"read", "C:/home/win/notepad.exe", ""},  // reading through a link into a protected folder is allowed
      // Removing or renaming the link itself changes only the link's folder.
      {"rm", "C:/home/note", ""},
  };
  std::string requests;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Every request carries data and mode 0600, so writes and chmods get as far as the path rules
    // instead of failing on missing fields.
    requests += Text(Request(std::to_string(i), cases[i].type, cases[i].path, {{"data", "eA=="}, {"mode", 0600}}));
  }
  Conversation c = Converse(requests);
  ASSERT_EQ(c.responses.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(ErrorOf(c.responses[i]), cases[i].error) << cases[i].type << " " << cases[i].path;
  }
  // No refused write or mkdir created anything, inside or outside the drives, including through
  // the dangling link.
  EXPECT_FALSE(std::filesystem::exists(Native("c/Windows/x.txt")));
  EXPECT_FALSE(std::filesystem::exists(Native("outside/x.txt")));
  EXPECT_FALSE(std::filesystem::exists(Native("outside/missing")));
  EXPECT_FALSE(std::filesystem::exists(Native("c/nodir")));
  EXPECT_EQ(ReadNative("c/Windows/notepad.exe"), "exe");
  EXPECT_EQ(PermOf(Native("c/Windows/notepad.exe")), notepadPerm);
  // symlink_status looks at the link itself, so this shows rm removed C:/home/note while
  // notepad.exe kept its content, as checked above.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(Native("c/home/note"))));
}

TEST_F(FileServerTest, SymlinkAndRenameCheckNewPath) {
  MakeFile("c/t.txt", "t");
  MakeDir("c/Windows");
  const RuleCase cases[] = {
      {"rename", "C:/t.txt", "invalid new_path: path cannot be empty"},
      {"mv", "C:/t.txt", "invalid new_path: cannot modify Windows system path: /Windows"},
      {"symlink", "C:/t.txt", "invalid new_path: cannot modify Windows system path: /Windows"},
      {"symlink", "C:/Windows/System32/config/SAM", "invalid path: access to sensitive system path not allowed"},
  };
  // new_path for each case, by index. The first is empty and left out of its request, which gives
  // the empty-path error.
  const std::string newPaths[] = {"", "C:/Windows/t.txt", "C:/Windows/l", "C:/l"};
  std::string requests;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    boost::json::object extra;
    if (!newPaths[i].empty()) extra["new_path"] = newPaths[i];
    requests += Text(Request(std::to_string(i), cases[i].type, cases[i].path, extra));
  }
  Conversation c = Converse(requests);
  ASSERT_EQ(c.responses.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(ErrorOf(c.responses[i]), cases[i].error) << i;
  // The refused rename left the source in place, and the refused symlink never created C:/l.
  EXPECT_TRUE(std::filesystem::exists(Native("c/t.txt")));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(Native("c/l"))));
}

// ---- Operations ----

TEST_F(FileServerTest, ListSortsDirectoriesFirstThenByName) {
  MakeDir("c/dir/beta");
  MakeDir("c/dir/Alpha");
  MakeFile("c/dir/zeta.txt", "zz");
  MakeFile("c/dir/Apple.txt", "a");
  MakeFile("c/dir/banana.txt", "bbb");
  // A relative target, resolved against c/dir, pointing at zeta.txt.
  Link("zeta.txt", "c/dir/Link");
  // One minute of slack below the current time for the modification-time check.
  const auto before = std::chrono::system_clock::now() - std::chrono::minutes(1);
  for (const std::string type : {"list", "ls"}) {
    auto r = Ask(Request("L", type, "c:\\dir\\"));
    ASSERT_TRUE(SuccessOf(r)) << ErrorOf(r);
    const auto& files = r.at("files").as_array();
    std::vector<std::string> names;
    for (const auto& f : files) names.emplace_back(f.at("name").as_string());
    // Directories come first, then the rest, each group ordered by name without regard to case.
    // The link sorts among the files by its own name.
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "Apple.txt", "banana.txt", "Link", "zeta.txt"}));
    const auto& alpha = files[0].as_object();
    EXPECT_EQ(alpha.at("path"), "C:/dir/Alpha");
    EXPECT_EQ(alpha.at("is_dir"), true);
    EXPECT_TRUE(alpha.at("mode").as_int64() & kModeDir);
    EXPECT_TRUE(std::string(alpha.at("mode_string").as_string()).starts_with("drwx"));
    const auto& banana = files[3].as_object();
    EXPECT_EQ(banana.at("size"), 3);
    EXPECT_EQ(banana.at("is_dir"), false);
    EXPECT_FALSE(banana.contains("user"));
    EXPECT_FALSE(banana.contains("link_target"));
    // mod_time_at is RFC 3339 text; parsing it shows the format, and the comparison shows it is
    // the file's recent write time.
    auto modTime = ParseRFC3339(std::string(banana.at("mod_time_at").as_string()));
    ASSERT_TRUE(modTime);
    EXPECT_GT(modTime->ToSystem(), before);
    const auto& link = files[4].as_object();  // listed as the link, not its target
    EXPECT_TRUE(link.at("mode").as_int64() & kModeSymlink);
    EXPECT_TRUE(std::string(link.at("mode_string").as_string()).starts_with("L"));
  }
}

// Names compare with case folded by Unicode's rules, not only ASCII's.
TEST_F(FileServerTest, ListSortsNonASCIINamesWithoutRegardToCase) {
  MakeDir("c/intl");
  for (const std::string name : {"\u00c9z", "\u00e9a", "zebra", "\u0416b", "\u0436a", "\u00c9B", "Apple"}) {
    MakeFile("c/intl/" + name, "");
  }
  auto r = Ask(Request("U", "list", "C:/intl"));
  ASSERT_TRUE(SuccessOf(r)) << ErrorOf(r);
  std::vector<std::string> names;
  for (const auto& f : r.at("files").as_array()) names.emplace_back(f.at("name").as_string());
  // The expected order puts ASCII names first. É and é fold together, so éa, ÉB and Éz order by
  // their second letters, and the Cyrillic pair follows the same way.
  EXPECT_EQ(names, (std::vector<std::string>{"Apple", "zebra", "\u00e9a", "\u00c9B", "\u00c9z", "\u0436a", "\u0416b"}));
}

TEST_F(FileServerTest, ListOfTheDriveRootAndEdgeCases) {
  MakeFile("c/top.txt", "");
  MakeDir("c/empty");
  // c: with no slash names the drive root; listed paths come back as C:/ followed by the name.
  auto root = Ask(Request("1", "ls", "c:"));
  ASSERT_TRUE(SuccessOf(root));
  bool found = false;
  for (const auto& f : root.at("files").as_array()) found |= f.at("path") == "C:/top.txt";
  EXPECT_TRUE(found);
  auto empty = Ask(Request("2", "list", "C:/empty"));
  EXPECT_TRUE(SuccessOf(empty));
  // An empty directory lists successfully, with the files member left out as empty fields are.
  EXPECT_FALSE(empty.contains("files"));
  EXPECT_EQ(ErrorOf(Ask(Request("3", "list", "C:/nope"))),
            "failed to list directory: open C:/nope: no such file or directory");
  EXPECT_EQ(ErrorOf(Ask(Request("4", "list", "C:/top.txt"))),
            "failed to list directory: open C:/top.txt: not a directory");
}

TEST_F(FileServerTest, StatFollowsLinksAndEchoesThePath) {
  MakeFile("c/f.txt", "12345");
  Link("f.txt", "c/l");
  // Stat follows the link to f.txt for the size of 5, but echoes the path as requested (forward
  // slashes) and the link's own name.
  auto r = Ask(Request("s", "stat", "C:\\l"));
  ASSERT_TRUE(SuccessOf(r)) << ErrorOf(r);
  const auto& info = r.at("info").as_object();
  EXPECT_EQ(info.at("path"), "C:/l");
  EXPECT_EQ(info.at("name"), "l");
  EXPECT_EQ(info.at("size"), 5);
  EXPECT_EQ(info.at("is_dir"), false);
  // C: alone is the drive root and is echoed as C:/.
  auto root = Ask(Request("r", "stat", "C:"));
  EXPECT_EQ(root.at("info").at("is_dir"), true);
  EXPECT_EQ(root.at("info").at("path"), "C:/");
  EXPECT_EQ(ErrorOf(Ask(Request("m", "stat", "C:/missing"))),
            "failed to stat file: stat C:/missing: no such file or directory");
}

TEST_F(FileServerTest, ReadReturnsOneChunk) {
  // Ten bytes over the default read size, so a read without a length returns only the first
  // kDefaultReadBytes.
  std::string big(kDefaultReadBytes + 10, '\0');
  // Multiplying by 7 walks through all 256 byte values, zero included, so the base64 round trip
  // covers arbitrary bytes.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  MakeFile("c/big.bin", big);
  MakeFile("c/small.txt", "0123456789");
  MakeDir("c/dir");
  struct Case {
    std::string type;
    std::string path;
    boost::json::object extra;
    std::string error;
    std::string data;
  };
  // A negative length reads to the end: offset 8 of ten bytes gives 89. An offset at or past the
  // end succeeds with no data. The offset check comes before the path check, as the empty-path
  // case shows.
  const Case cases[] = {
      {"read", "C:/small.txt", {}, "", "0123456789"},
      {"download", "C:/small.txt", {{"offset", 3}, {"length", 4}}, "", "3456"},
      {"read", "C:/small.txt", {{"offset", 8}, {"length", -5}}, "", "89"},
      {"read", "C:/small.txt", {{"offset", 10}}, "", ""},  // at the end: success, no data
      {"read", "C:/small.txt", {{"offset", 99}}, "", ""},
      {"read", "C:/small.txt", {{"offset", -1}}, "offset must be non-negative", ""},
      {"read", "", {{"offset", -1}}, "offset must be non-negative", ""},  // before the path check
      {"read", "C:/small.txt", {{"length", kMaxChunkBytes + 1}}, "requested length too large (max 4194304 bytes)", ""},
      {"read", "C:/dir", {}, "cannot read a directory", ""},
      {"read", "C:/none", {}, "failed to open file: open C:/none: no such file or directory", ""},
  };
  std::string requests;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    requests += Text(Request(std::to_string(i), cases[i].type, cases[i].path, cases[i].extra));
  }
  // Without a length, the read stops at kDefaultReadBytes; with kMaxChunkBytes, the test expects
  // the whole file back.
  requests += Text(Request("big", "read", "C:/big.bin"));
  requests += Text(Request("max", "read", "C:/big.bin", {{"length", kMaxChunkBytes}}));
  Conversation c = Converse(requests);
  ASSERT_EQ(c.responses.size(), std::size(cases) + 2);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(ErrorOf(c.responses[i]), cases[i].error) << i;
    EXPECT_EQ(Decoded(c.responses[i]), cases[i].data) << i;
    // Empty data must mean no data member at all, not an empty string.
    if (cases[i].data.empty()) {
      EXPECT_FALSE(c.responses[i].contains("data")) << i;
    }
  }
  EXPECT_EQ(Decoded(c.responses[std::size(cases)]), big.substr(0, kDefaultReadBytes));
  EXPECT_EQ(Decoded(c.responses[std::size(cases) + 1]), big);
}

TEST_F(FileServerTest, WriteUploadsInChunks) {
  MakeDir("c/up");
  // The first write makes hello world with mode 0600. W at offset 6 replaces the w, and ! at
  // offset 11 lands just past the end, giving "hello World!".
  std::string requests =
      Text(Request("1", "write", "C:/up/f.bin", {{"data", EncodeBase64("hello world")}, {"mode", 0600}})) +
      Text(Request("2", "upload", "C:/up/f.bin", {{"data", EncodeBase64("W")}, {"offset", 6}})) +
      Text(Request("3", "write", "C:/up/f.bin", {{"data", EncodeBase64("!")}, {"offset", 11}})) +
      Text(Request("4", "write", "C:/up/new.txt", {{"data", ""}})) +
      Text(Request("5", "write", "C:/up/f.bin", {{"offset", -2}}));
  Conversation c = Converse(requests);
  ASSERT_EQ(c.responses.size(), 5u);
  // The first four succeed, including a write with empty data that creates an empty file; the
  // fifth fails on its offset.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(SuccessOf(c.responses[i])) << i << ErrorOf(c.responses[i]);
  EXPECT_EQ(ErrorOf(c.responses[4]), "offset must be non-negative");
  EXPECT_EQ(ReadNative("c/up/f.bin"), "hello World!");
  // The mode from the first write is kept by the later writes that give none.
  EXPECT_EQ(PermOf(Native("c/up/f.bin")), 0600u);
  EXPECT_EQ(ReadNative("c/up/new.txt"), "");

  // A write at offset 0 truncates.
  auto r = Ask(Request("6", "write", "C:/up/f.bin", {{"data", EncodeBase64("x")}}));
  // Offset 0 truncates before writing, so "x" replaces all twelve bytes rather than overwriting
  // the first.
  EXPECT_TRUE(SuccessOf(r));
  EXPECT_EQ(ReadNative("c/up/f.bin"), "x");
}

TEST_F(FileServerTest, WriteLimitsAndDecoding) {
  MakeDir("c/up");
  // Exactly kMaxChunkBytes decoded is accepted; one byte more is refused.
  const std::string exactly4MiB = EncodeBase64(std::string(kMaxChunkBytes, 'q'));
  const std::string over4MiB = EncodeBase64(std::string(kMaxChunkBytes + 1, 'q'));
  struct Case {
    std::string data;
    std::string error;
  };
  // Each case is checked separately: raw length over kMaxDataChars, decoded size over the limit,
  // characters outside base64, and eA without its padding.
  const Case cases[] = {
      {std::string(kMaxDataChars + 1, 'A'), "data chunk too large"},
      {over4MiB, "decoded data chunk too large"},
      {"@@@@", "failed to decode data: illegal base64 data at input byte 0"},
      {"eA", "failed to decode data: illegal base64 data at input byte 0"},
      {exactly4MiB, ""},
  };
  for (const auto& c : cases) {
    auto r = Ask(Request("w", "write", "C:/up/limit.bin", {{"data", c.data}}));
    EXPECT_EQ(ErrorOf(r), c.error);
    // A refused chunk must not leave a file behind.
    if (!c.error.empty()) {
      EXPECT_FALSE(std::filesystem::exists(Native("c/up/limit.bin")));
    }
  }
  // Only the last case, exactly kMaxChunkBytes of data, wrote the file.
  EXPECT_EQ(std::filesystem::file_size(Native("c/up/limit.bin")), static_cast<uintmax_t>(kMaxChunkBytes));
}

TEST_F(FileServerTest, MkdirRmdirRemove) {
  MakeFile("c/file.txt", "x");
  MakeDir("c/full/inner");
  struct Case {
    boost::json::object request;
    std::string error;
  };
  // Cases run in order. Case 3 succeeds on the directory case 1 made because recursive allows an
  // existing one, and case 5 creates the parents whose absence failed case 4.
  const Case cases[] = {
      {Request("1", "mkdir", "C:/new"), ""},
      {Request("2", "mkdir", "C:/new"), "failed to create directory: mkdir C:/new: file exists"},
      {Request("3", "mkdir", "C:/new", {{"recursive", true}}), ""},
      {Request("4", "mkdir", "C:/a/b/c"),
       "invalid path: failed to resolve parent path: lstat C:/a/b: no such file or directory"},
      {Request("5", "mkdir", "C:/a/b/c", {{"recursive", true}}), ""},
      {Request("6", "mkdir", "C:/file.txt/x", {{"recursive", true}}),
       "failed to create directory: mkdir C:/file.txt: not a directory"},
      {Request("7", "rmdir", "C:/full"), "failed to remove directory: remove C:/full: directory not empty"},
      {Request("8", "rmdir", "C:/file.txt"), "path is not a directory"},
      {Request("9", "rmdir", "C:/gone"), "failed to stat path: stat C:/gone: no such file or directory"},
      {Request("10", "rmdir", "C:/full/inner"), ""},
      {Request("11", "remove", "C:/full"), "path is a directory"},
      {Request("12", "rm", "C:/gone"), "failed to stat path: stat C:/gone: no such file or directory"},
      {Request("13", "remove", "C:/file.txt"), ""},
  };
  std::string requests;
  for (const auto& c : cases) requests += Text(c.request);
  Conversation conv = Converse(requests);
  ASSERT_EQ(conv.responses.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(ErrorOf(conv.responses[i]), cases[i].error) << i;
  EXPECT_TRUE(std::filesystem::is_directory(Native("c/new")));
  // Only the owner bits are checked, since the process umask can clear the others.
  EXPECT_EQ(PermOf(Native("c/new")) & 0700, 0700u);
  EXPECT_TRUE(std::filesystem::is_directory(Native("c/a/b/c")));
  EXPECT_FALSE(std::filesystem::exists(Native("c/full/inner")));
  EXPECT_FALSE(std::filesystem::exists(Native("c/file.txt")));
}

TEST_F(FileServerTest, RenameAndChmod) {
  MakeFile("c/a.txt", "a");
  MakeFile("d/b.txt", "b");
  struct Case {
    boost::json::object request;
    std::string error;
  };
  // The set-user-ID bit together with 0755.
  const uint32_t setuidWord = kModeSetuid | 0755;
  // Cases 1 and 2 chain: the file is renamed to a2.txt and then moved to a backslash path. Case 5
  // then changes the moved file's mode.
  const Case cases[] = {
      {Request("1", "rename", "C:/a.txt", {{"new_path", "C:/a2.txt"}}), ""},
      {Request("2", "mv", "C:/a2.txt", {{"new_path", "c:\\moved.txt"}}), ""},
      {Request("3", "rename", "C:/none", {{"new_path", "C:/x"}}),
       "failed to rename: rename C:/none C:/x: no such file or directory"},
      {Request("4", "chmod", "C:/moved.txt"), "mode is required for chmod"},
      {Request("5", "chmod", "C:/moved.txt", {{"mode", 0640}}), ""},
      {Request("6", "chmod", "D:/b.txt", {{"mode", setuidWord}}), ""},
      {Request("7", "chmod", "C:/none", {{"mode", 0600}}), "failed to chmod: chmod C:/none: no such file or directory"},
  };
  std::string requests;
  for (const auto& c : cases) requests += Text(c.request);
  Conversation conv = Converse(requests);
  ASSERT_EQ(conv.responses.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(ErrorOf(conv.responses[i]), cases[i].error) << i;
  EXPECT_EQ(ReadNative("c/moved.txt"), "a");
  EXPECT_EQ(PermOf(Native("c/moved.txt")), 0640u);
  EXPECT_EQ(PermOf(Native("d/b.txt")), 0755u);  // permission bits only: no set-user-ID from a remote request
}

TEST_F(FileServerTest, SymlinkReadlinkRealpath) {
  MakeDir("c/real");
  MakeFile("c/real/f.txt", "f");
  Link("f.txt", "c/real/rel");
  Link(Native("c/real").string(), "c/alias");
  MakeFile("c/plain.txt", "");
  struct Case {
    boost::json::object request;
    std::string error;
    std::string data;
  };
  // Case 2 reads back the drive path that case 1 stored as the link target, while case 3 returns a
  // relative target as written. When realpath cannot resolve a path, it returns it as given in C:/
  // form, without resolving the alias link in front.
  const Case cases[] = {
      {Request("1", "symlink", "C:\\real\\f.txt", {{"new_path", "C:/made"}}), "", ""},
      {Request("2", "readlink", "C:/made"), "", "C:/real/f.txt"},
      {Request("3", "readlink", "C:/real/rel"), "", "f.txt"},
      {Request("4", "readlink", "C:/plain.txt"), "failed to read link: readlink C:/plain.txt: invalid argument", ""},
      {Request("5", "symlink", "C:/real/f.txt", {{"new_path", "C:/made"}}),
       "failed to create symlink: symlink C:/real/f.txt C:/made: file exists", ""},
      {Request("6", "realpath", "C:/alias/rel"), "", "C:/real/f.txt"},
      {Request("7", "realpath", "c:\\alias\\missing\\x"), "", "C:/alias/missing/x"},  // unresolvable: kept as given
      {Request("8", "realpath", "C:/nowhere/x"), "", "C:/nowhere/x"},
      {Request("9", "read", "C:/made"), "", EncodeBase64("f")},
  };
  std::string requests;
  for (const auto& c : cases) requests += Text(c.request);
  Conversation conv = Converse(requests);
  ASSERT_EQ(conv.responses.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(ErrorOf(conv.responses[i]), cases[i].error) << i;
    // DataOf gives the raw data text. Readlink and realpath put paths there, while read carries
    // base64.
    EXPECT_EQ(DataOf(conv.responses[i]), cases[i].data) << i;
  }
}

TEST_F(FileServerTest, ListDrivesAndPwd) {
  auto drives = Ask(Request("d", "list_drives", ""));
  ASSERT_TRUE(SuccessOf(drives));
  EXPECT_EQ(drives.at("id"), "d");
  // The expected list has one entry per configured drive, in letter order, each with an empty
  // label and type fixed.
  EXPECT_EQ(
      boost::json::serialize(drives.at("drives")),
      R"([{"letter":"C","path":"C:/","label":"","type":"fixed"},{"letter":"D","path":"D:/","label":"","type":"fixed"}])");

  // The test's working directory lies outside the temporary drives.
  EXPECT_EQ(ErrorOf(Ask(Request("p", "pwd", ""))),
            "failed to get working directory: path resolves outside every drive");
  // Mapping C onto the whole tree puts the working directory on drive C. pwd then returns C:
  // followed by its absolute path, and ignores the path in the request.
  auto wholeTree = RootedDriveTable::Parse("C=/");
  ASSERT_TRUE(wholeTree);
  Conversation c = Converse(Text(Request("p", "pwd", "ignored")), SIZE_MAX, *wholeTree);
  ASSERT_EQ(c.responses.size(), 1u);
  EXPECT_EQ(DataOf(c.responses[0]), "C:" + std::filesystem::current_path().string());
}

}  // namespace
}  // namespace corvane::fileserver::testing
