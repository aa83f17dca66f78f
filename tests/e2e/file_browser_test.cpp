// The devstack's file browser end to end: devstack-files opens a file-transfer stream on
// a session's operator port, and the jump proxy carries it through the session's own
// mutual-TLS tunnel to the real binary's file service, whose drive C is a temporary
// folder. Also the operator-side records against the agent side's.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/time.h"
#include "devstack/jump_proxy_process.h"
#include "devstack_session_test.h"
#include "files/records.h"
#include "fileserver/protocol.h"
#include "testing/echo_service.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using fileserver::DriveInfo;
using fileserver::FileInfo;
using fileserver::FileMessage;
using fileserver::FileResponse;

// Same seed, same bytes: each character keeps the low 8 bits of one 32-bit draw from the
// generator, so files can be rebuilt and compared reproducibly.
std::string randomBytes(std::size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(gen());
  return bytes;
}

// Creates missing parent folders first. The stream opens in binary mode, and being a temporary it
// is flushed and closed before the function returns.
void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// One run of devstack-files.
struct FilesRun {
  // Empty when the client had not exited by the 45-second limit.
  std::optional<int> code;  // empty: still running at the limit
  std::string out;
  std::string err;
};

// One line of a listing: "MODE SIZE TIME  NAME".
struct ListedEntry {
  std::string mode;
  int64_t size = 0;
  std::string time;
  std::string name;
};

// Each line must be mode, one or more spaces, a decimal size, one space, a time, two spaces, then
// a name that may contain spaces. For example "drwxr-xr-x 4096 T  Empty dir/" gives the name
// "Empty dir/". A line that does not match adds a non-fatal failure and is skipped, and empty
// output gives an empty vector.
std::vector<ListedEntry> parseListing(const std::string& text) {
  static const std::regex line(R"(^(\S+) +(\d+) (\S+)  (.+)$)");
  std::vector<ListedEntry> entries;
  std::istringstream in(text);
  for (std::string s; std::getline(in, s);) {
    std::smatch m;
    if (!std::regex_match(s, m, line)) {
      ADD_FAILURE() << "not a listing line: " << s;
      continue;
    }
    entries.push_back({m[1], std::stoll(m[2]), m[3], m[4]});
  }
  return entries;
}

class E2EFileBrowser : public testing::DevstackSessionTest {
 protected:
  // The drive folder must exist and the drive setting must be passed before startDevstack, because
  // startDevstack builds the subprocess environment from it.
  void SetUp() override {
    DevstackSessionTest::SetUp();
    drive = dir / "drive-c";
    std::filesystem::create_directories(drive);
    startDevstack({"--connect-404s", "1"}, {"CORVANE_FILE_DRIVES=" + drivesSetting()});
  }

  // Virtual so that a subclass can supply a different drive table. This one maps letter C to the
  // temporary folder with "C=".
  virtual std::string drivesSetting() const { return "C=" + drive.string(); }

  // Opens a tcp session (its target is never reached: every stream here is a file
  // transfer) and keeps its operator port.
  void openSession(const std::string& id) {
    // Allows 60 seconds for the connected status. The target port is the echo service, but no
    // stream here goes to it.
    run(prepareSession(id, "tcp", target.Port()) + "expect tunnel_status 60\n");
    ASSERT_NE(got("tunnel_status").find(R"("status":"connected")"), std::string::npos) << out();
    // waitForOperatorPort returns 0 when the jump proxy never printed a port for the session.
    operatorPort = jumpProxy.waitForOperatorPort(id);
    ASSERT_NE(operatorPort, 0) << jumpProxy.proxy->Stdout();
  }

  // Runs the file client against the session's operator port with a minimal PATH. The runs counter
  // gives each process a distinct name (files-0, files-1, and so on), and the result keeps the
  // output even when the client times out.
  FilesRun files(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {DEVSTACK_FILES_BIN, "--port", std::to_string(operatorPort)};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::Process process(argv, {"PATH=/usr/bin:/bin"}, dir.string(), "files-" + std::to_string(runs++));
    FilesRun result;
    result.code = process.WaitFor(45s);
    result.out = process.Stdout();
    result.err = process.Stderr();
    return result;
  }

  // Stands as the session's target port only.
  testing::EchoService target;
  std::filesystem::path drive;
  // Stays 0 until openSession succeeds.
  uint16_t operatorPort = 0;
  int runs = 0;
};

TEST_F(E2EFileBrowser, ListsADirectoryStatsAFileAndListsTheDrives) {
  writeFile(drive / "docs" / "b.txt", "abc");
  writeFile(drive / "docs" / "A.bin", randomBytes(1000, 1));
  std::filesystem::create_directories(drive / "docs" / "sub");
  std::filesystem::create_directories(drive / "docs" / "Empty dir");
  ASSERT_NO_FATAL_FAILURE(openSession("e2e-files-list"));

  const FilesRun list = files({"list", "C:/docs"});
  ASSERT_EQ(list.code, 0) << list.err;
  const auto entries = parseListing(list.out);
  // Two directories and two files.
  ASSERT_EQ(entries.size(), 4u) << list.out;
  // Directories first, then files, each by name without regard to case.
  const std::vector<std::string> names = {"Empty dir/", "sub/", "A.bin", "b.txt"};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].name, names[i]) << list.out;
    // Exactly the first two entries are directories.
    EXPECT_EQ(entries[i].mode[0] == 'd', i < 2) << list.out;
    // Every time column must parse as RFC 3339.
    EXPECT_TRUE(ParseRFC3339(entries[i].time).ok()) << entries[i].time;
  }
  EXPECT_EQ(entries[2].size, 1000);
  EXPECT_EQ(entries[3].size, 3);

  // A lowercase drive letter and backslashes are accepted, and the listed name is the normalised
  // path "C:/docs/A.bin".
  const FilesRun stat = files({"stat", "c:\\docs\\A.bin"});
  ASSERT_EQ(stat.code, 0) << stat.err;
  const auto statted = parseListing(stat.out);
  ASSERT_EQ(statted.size(), 1u) << stat.out;
  EXPECT_EQ(statted[0].name, "C:/docs/A.bin");  // the requested path once normalised
  EXPECT_EQ(statted[0].size, 1000);

  const FilesRun drives = files({"list-drives"});
  ASSERT_EQ(drives.code, 0) << drives.err;
  // One configured drive, listed with its root and its type.
  EXPECT_EQ(drives.out, "C:/  fixed\n");
}

TEST_F(E2EFileBrowser, DownloadsFilesByteExact) {
  struct Case {
    const char* name;
    std::size_t size;
  };
  // Around the read size of one request: one chunk and an empty one, one chunk and a
  // short one, and nothing at all.
  const Case cases[] = {{"exact.bin", 1 << 20}, {"longer.bin", (1 << 20) + 12345}, {"empty.bin", 0}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Seeds 10, 11 and 12 give each file different contents.
    writeFile(drive / "data" / cases[i].name, randomBytes(cases[i].size, static_cast<uint32_t>(i + 10)));
  }
  ASSERT_NO_FATAL_FAILURE(openSession("e2e-files-download"));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto local = dir / (std::string("local-") + c.name);
    const FilesRun run = files({"download", std::string("C:/data/") + c.name, local.string()});
    ASSERT_EQ(run.code, 0) << run.err;
    const std::string back = testing::ReadFile(local.string());
    EXPECT_EQ(back.size(), c.size);
    // The comparison uses == so that a failure prints a short note instead of both file contents.
    EXPECT_TRUE(back == testing::ReadFile((drive / "data" / c.name).string())) << "the bytes differ";
    // A finished download leaves no ".part" file beside the target.
    EXPECT_FALSE(std::filesystem::exists(local.string() + ".part"));
  }
}

TEST_F(E2EFileBrowser, UploadsAFileByteExactAndReplacesIt) {
  std::filesystem::create_directories(drive / "in");
  // (2 << 20) + 7 is 2097159 bytes, so the upload is much larger than the small file that replaces
  // it.
  const std::string large = randomBytes((2 << 20) + 7, 21);
  const std::string small = randomBytes(100, 22);
  writeFile(dir / "large.bin", large);
  writeFile(dir / "small.bin", small);
  ASSERT_NO_FATAL_FAILURE(openSession("e2e-files-upload"));

  const FilesRun first = files({"upload", (dir / "large.bin").string(), "C:/in/up.bin"});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_TRUE(testing::ReadFile((drive / "in" / "up.bin").string()) == large) << "the bytes differ";
  // A smaller file over it leaves nothing of the larger one.
  const FilesRun second = files({"upload", (dir / "small.bin").string(), "C:/in/up.bin"});
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_TRUE(testing::ReadFile((drive / "in" / "up.bin").string()) == small) << "the bytes differ";
}

TEST_F(E2EFileBrowser, RefusalsEndWithTheServiceTextAndNoLocalFile) {
  writeFile(dir / "keep.txt", "keep");
  ASSERT_NO_FATAL_FAILURE(openSession("e2e-files-refused"));
  const std::string local = (dir / "keep.txt").string();
  struct Case {
    std::vector<std::string> args;
    // Compared as a prefix: the missing-file case continues with text from the system.
    std::string error;  // the start of standard error
  };
  // Traversal, UNC paths, writes to a drive root and sensitive system paths are refused by path
  // validation. The missing file is refused only when it is opened.
  const Case cases[] = {
      {{"list", "C:/../etc"}, "devstack-files: invalid path: directory traversal not allowed\n"},
      {{"list", "//server/share"}, "devstack-files: invalid path: UNC paths are not allowed\n"},
      {{"download", "C:/../etc/passwd", local}, "devstack-files: invalid path: directory traversal not allowed\n"},
      {{"download", "C:/missing.bin", local}, "devstack-files: failed to open file: "},
      {{"upload", local, "C:/"}, "devstack-files: invalid path: cannot modify drive root directly\n"},
      {{"stat", "C:/Windows/System32/config/SAM"},
       "devstack-files: invalid path: access to sensitive system path not allowed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const FilesRun run = files(c.args);
    EXPECT_EQ(run.code, 1);
    // If standard error is shorter than the expected text, substr returns all of it and the
    // comparison fails.
    EXPECT_EQ(run.err.substr(0, c.error.size()), c.error);
    EXPECT_EQ(run.out, "");
    // A failed download leaves the local file as it was.
    EXPECT_EQ(testing::ReadFile(local), "keep");
    // No partial download is left behind either.
    EXPECT_FALSE(std::filesystem::exists(local + ".part"));
  }
}

// A malformed drive table: file-transfer streams are still recognised, and each request
// is answered with the reason instead of reaching the session's target.
class E2EFileBrowserWithoutDrives : public E2EFileBrowser {
 protected:
  // "C:" instead of "C=" makes the only drive entry malformed.
  std::string drivesSetting() const override { return "C:" + drive.string(); }
};

TEST_F(E2EFileBrowserWithoutDrives, RequestsAreAnsweredWithTheReason) {
  writeFile(dir / "up.txt", "upload");
  ASSERT_NO_FATAL_FAILURE(openSession("e2e-files-no-drives"));
  // The expected text ends at the opening quote, because the rest of the entry is the temporary
  // path.
  const std::string error =
      "devstack-files: file transfer is not available: invalid CORVANE_FILE_DRIVES: invalid drive entry \"C:";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list-drives"}, {"list", "C:/"}, {"upload", (dir / "up.txt").string(), "C:/up.txt"}}) {
    SCOPED_TRACE(args[0]);
    const FilesRun run = files(args);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err.substr(0, error.size()), error);
    EXPECT_EQ(run.out, "");
  }
  // The refused upload wrote nothing into the folder.
  EXPECT_FALSE(std::filesystem::exists(drive / "up.txt"));
}

// The operator side's records against the agent side's encoder and decoder.

auto fields(const FileInfo& i) {
  // Ties every field, so one tuple comparison checks them all, and a mismatch shows both tuples.
  return std::tie(i.Name, i.Path, i.Size, i.Mode, i.ModeString, i.IsDir, i.ModTimeAt, i.User, i.Group, i.LinkTarget);
}
// The same for drives: letter, path, label and type.
auto fields(const DriveInfo& d) { return std::tie(d.Letter, d.Path, d.Label, d.Type); }

// The agent's encoder feeds the operator side's decoder through a JSON parse, so both sides must
// agree on every field name and type.
TEST(E2EFileBrowserRecords, AResponseDecodesAsTheAgentEncodedIt) {
  const FileInfo dirInfo{
      "sub", "C:/x/sub", 4096, fileserver::kModeDir | 0755, "drwxr-xr-x", true, "2024-05-01T10:00:00.5Z", "", "", ""};
  const FileInfo fileInfo{
      "a b.txt", "C:/x/a b.txt", int64_t{5} << 32, 0644, "-rw-r--r--", false, "2024-05-01T10:00:01Z", "u", "g", "C:/y"};
  FileResponse sent{.ID = "42",
                    .Success = true,
                    .Error = "",
                    .Data = "QUJD",
                    .Files = {dirInfo, fileInfo},
                    .Info = fileInfo,
                    .Drives = {{"C", "C:/", "System", "fixed"}, {"D", "D:/", "", "cdrom"}}};
  auto decoded = devstack::DecodeFileResponse(boost::json::parse(fileserver::EncodeFileResponse(sent)));
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->ID, "42");
  EXPECT_TRUE(decoded->Success);
  EXPECT_EQ(decoded->Data, "QUJD");
  ASSERT_EQ(decoded->Files.size(), 2u);
  EXPECT_EQ(fields(decoded->Files[0]), fields(dirInfo));
  EXPECT_EQ(fields(decoded->Files[1]), fields(fileInfo));
  ASSERT_TRUE(decoded->Info.has_value());
  EXPECT_EQ(fields(*decoded->Info), fields(fileInfo));
  ASSERT_EQ(decoded->Drives.size(), 2u);
  // The second drive has an empty label, which must decode as empty.
  EXPECT_EQ(fields(decoded->Drives[1]), fields(sent.Drives[1]));

  // A failed response carries no Info, so the decoded Info is empty.
  const FileResponse refused{.ID = "7", .Success = false, .Error = "invalid path: path cannot be empty"};
  auto failure = devstack::DecodeFileResponse(boost::json::parse(fileserver::EncodeFileResponse(refused)));
  ASSERT_TRUE(failure.ok()) << failure.error();
  EXPECT_FALSE(failure->Success);
  EXPECT_EQ(failure->Error, refused.Error);
  EXPECT_FALSE(failure->Info.has_value());
}

TEST(E2EFileBrowserRecords, ARequestDecodesAsTheOperatorEncodedIt) {
  // The opposite direction, operator encoder to agent decoder. The offset 1 << 40 is
  // 1099511627776, beyond 32 bits.
  const FileMessage sent{.ID = "3",
                         .Type = "write",
                         .Path = "C:/x",
                         .Data = "QQ==",
                         .Offset = int64_t{1} << 40,
                         .Length = 9,
                         .Mode = 0600,
                         .NewPath = "C:/y",
                         .Recursive = true,
                         .OSFamily = "windows"};
  const std::string text = devstack::EncodeFileMessage(sent);
  // Each encoded request ends with a newline.
  EXPECT_EQ(text.back(), '\n');
  auto decoded = fileserver::DecodeFileMessage(boost::json::parse(text));
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  // All ten fields are compared at once as tuples.
  EXPECT_EQ(std::tie(decoded->ID, decoded->Type, decoded->Path, decoded->Data, decoded->Offset, decoded->Length,
                     decoded->Mode, decoded->NewPath, decoded->Recursive, decoded->OSFamily),
            std::tie(sent.ID, sent.Type, sent.Path, sent.Data, sent.Offset, sent.Length, sent.Mode, sent.NewPath,
                     sent.Recursive, sent.OSFamily));
  // Empty fields stay off the wire.
  EXPECT_EQ(devstack::EncodeFileMessage(FileMessage{.ID = "1", .Type = "list_drives"}),
            "{\"id\":\"1\",\"type\":\"list_drives\",\"path\":\"\"}\n");
}

// Each case breaks one expected shape: an array at top level, a string for a boolean, an object or
// a non-object element where an array of objects is expected, a string size, an array for info, a
// mode one past the largest 32-bit unsigned value, and a numeric drive letter.
TEST(E2EFileBrowserRecords, ResponsesOfTheWrongShapeAreErrors) {
  const char* cases[] = {
      R"([])",
      R"({"success":"yes"})",
      R"({"files":{}})",
      R"({"files":[1]})",
      R"({"files":[{"size":"1"}]})",
      R"({"info":[]})",
      R"({"info":{"mode":4294967296}})",
      R"({"drives":[{"letter":1}]})",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(devstack::DecodeFileResponse(boost::json::parse(text)).ok()) << text;
  }
}

}  // namespace
}  // namespace corvane
