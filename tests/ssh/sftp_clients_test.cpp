// The "sftp" subsystem against real clients: OpenSSH's sftp and scp (which speaks SFTP)
// through sshpass, and paramiko's SFTP client.

#include <pwd.h>

#include <random>

#include "server_fixture.h"

namespace corvane::ssh {
namespace {

// A fixed seed makes the content the same on every run. Each 32-bit draw is cut to one char, so
// any byte value can appear.
std::string randomBytes(std::size_t size) {
  std::mt19937 generator(42);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(generator());
  return data;
}

// Returns the effective user's home from the password database, or empty when the lookup finds no
// entry.
std::string accountHome() {
  const passwd* account = ::getpwuid(::geteuid());
  return account != nullptr ? account->pw_dir : "";
}

class SftpClientsTest : public ServerTest {
 protected:
  // Builds the tool's command for the server's port and supplies the password through the
  // variables AskpassEnv returns. It then adds the scratch HOME and a fixed PATH, and waits up to
  // 60 seconds.
  Outcome runFileTool(const char* program, std::vector<std::string> extra, const std::string& name) {
    std::vector<std::string> args = testing::OpenSSHFileToolCommand(program, port_);
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<std::string> env = testing::AskpassEnv(dir_, kPassword);
    env.insert(env.end(), {"HOME=" + dir_.string(), "PATH=/usr/bin:/bin"});
    testing::Process tool(args, env, dir_.string(), name);
    Outcome outcome{.exit = tool.WaitFor(60s)};
    outcome.out = tool.Stdout();
    outcome.err = tool.Stderr();
    return outcome;
  }
};

TEST_F(SftpClientsTest, OpenSSHSftpBatchMovesFilesByteExact) {
  // A size that is not a whole number of mebibytes leaves a partial final chunk to transfer.
  const std::string content = randomBytes(3 * 1024 * 1024 + 17);
  std::ofstream(dir_ / "local.bin", std::ios::binary) << content;
  const std::filesystem::path remote = dir_ / "remote";
  // The server works on this machine's filesystem, so remote paths are absolute paths in the
  // scratch folder and the results are checked directly on disk.
  const std::string batch = "mkdir " + remote.string() + "\n" + "cd " + remote.string() + "\n" + "put " +
                            (dir_ / "local.bin").string() + " up.bin\n" + "rename up.bin moved.bin\n" + "ls\n" +
                            "get moved.bin " + (dir_ / "back.bin").string() + "\n" + "rm moved.bin\n" + "ls -l\n";
  std::ofstream(dir_ / "batch") << batch;
  // In batch mode sftp stops at the first failing command, so exit 0 means every step succeeded.
  const Outcome outcome =
      runFileTool("/usr/bin/sftp", {"-b", (dir_ / "batch").string(), std::string(kUser) + "@127.0.0.1"}, "sftp");
  ASSERT_EQ(outcome.exit, std::optional<int>(0)) << outcome.err << "\n--- log:\n" << log_.Text();
  EXPECT_EQ(testing::ReadFile((dir_ / "back.bin").string()), content);
  EXPECT_FALSE(std::filesystem::exists(remote / "moved.bin"));
  EXPECT_TRUE(std::filesystem::is_directory(remote));
  // The listing after the rename names the moved file.
  EXPECT_NE(outcome.out.find("moved.bin"), std::string::npos) << outcome.out;
  // The log must show the subsystem request, the server's start and its end for the session.
  EXPECT_NE(log_.Text().find("Subsystem request for sftp on session pipe-"), std::string::npos);
  EXPECT_NE(log_.Text().find("SFTP server started for session pipe-"), std::string::npos);
  EXPECT_NE(log_.Text().find("SFTP subsystem ended for session pipe-"), std::string::npos);
}

TEST_F(SftpClientsTest, ScpCopiesBothWays) {
  const std::string content = randomBytes(1024 * 1024 + 3);
  std::ofstream(dir_ / "out.bin", std::ios::binary) << content;
  // The remote path names a file in the scratch folder, so scp-up writes it and scp-down reads it
  // back.
  const std::string remote = std::string(kUser) + "@127.0.0.1:" + (dir_ / "scp-remote.bin").string();
  const Outcome up = runFileTool("/usr/bin/scp", {(dir_ / "out.bin").string(), remote}, "scp-up");
  ASSERT_EQ(up.exit, std::optional<int>(0)) << up.err;
  EXPECT_EQ(testing::ReadFile((dir_ / "scp-remote.bin").string()), content);
  const Outcome down = runFileTool("/usr/bin/scp", {remote, (dir_ / "in.bin").string()}, "scp-down");
  ASSERT_EQ(down.exit, std::optional<int>(0)) << down.err;
  EXPECT_EQ(testing::ReadFile((dir_ / "in.bin").string()), content);
}

TEST_F(SftpClientsTest, ParamikoStatsAndListsAndStartsAtTheHomeDirectory) {
  std::filesystem::create_directories(dir_ / "tree" / "sub");
  std::ofstream(dir_ / "tree" / "a.txt") << "12345";
  // normalize('.') must match the account's home directory, not the client's HOME; realpath is
  // applied so a symlink in the home path does not matter. A missing path must raise
  // FileNotFoundError.
  const Outcome outcome = runPython(std::string(kPythonPrelude) + R"(
import stat
sftp = client.open_sftp()
tree = os.environ['TREE']
print(sorted(sftp.listdir(tree)))
attrs = sftp.stat(tree + '/a.txt')
print(attrs.st_size, stat.S_ISREG(attrs.st_mode))
print(stat.S_ISDIR(sftp.lstat(tree + '/sub').st_mode))
print(sftp.normalize('.') == os.path.realpath(os.environ['ACCOUNT_HOME']))
try:
    sftp.stat(tree + '/missing')
except FileNotFoundError:
    print('missing')
sftp.close()
)",
                                    {"TREE=" + (dir_ / "tree").string(), "ACCOUNT_HOME=" + accountHome()});
  ASSERT_EQ(outcome.exit, std::optional<int>(0)) << outcome.err;
  // The size comes from the file written above: a.txt holds five bytes.
  EXPECT_EQ(outcome.out, "['a.txt', 'sub']\n5 True\nTrue\nTrue\nmissing\n");
}

}  // namespace
}  // namespace corvane::ssh
