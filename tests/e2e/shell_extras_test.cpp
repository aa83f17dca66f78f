// Shell-mode sessions end to end beyond the shell: files through the "sftp" subsystem
// (OpenSSH's sftp and scp, paramiko), other subsystems refused, and a real ssh-agent
// forwarded with ssh -A.

#include <filesystem>
#include <fstream>
#include <random>

#include "shell_session_fixture.h"

namespace corvane {
namespace {

// The server's temporary directory, where agent sockets go, is the test's own.
class E2EShellExtras : public E2EShellSessions {
 protected:
  // Skips E2EShellSessions::SetUp so devstack starts once, with TMPDIR set to a directory inside
  // the test's own dir; the server inherits it, so its ssh-agent-* directories land where
  // agentDirectories can list them.
  void SetUp() override {
    DevstackSessionTest::SetUp();  // NOLINT(bugprone-parent-virtual-call): another devstack start follows
    tmp = dir / "tmp";
    std::filesystem::create_directories(tmp);
    startDevstack({}, {"TMPDIR=" + tmp.string()});
  }

  // extra holds the tool's own arguments, appended after the common ones from
  // OpenSSHFileToolCommand; askpass supplies the one-shot password, and the result records
  // whatever WaitFor gives within 90 s, with both output streams.
  Outcome fileTool(const std::string& program, uint16_t port, std::vector<std::string> extra, const std::string& name) {
    std::vector<std::string> args = testing::OpenSSHFileToolCommand(program, port);
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<std::string> env = testing::AskpassEnv(dir, kShellPassword);
    env.insert(env.end(), {"HOME=" + dir.string(), "PATH=/usr/bin:/bin"});
    testing::Process tool(args, env, dir.string(), name);
    Outcome outcome{.code = tool.WaitFor(90s)};
    outcome.out = tool.Stdout();
    outcome.err = tool.Stderr();
    return outcome;
  }

  // Lists entries under tmp whose names start with ssh-agent-; the forwarding test expects this to
  // become empty once the ssh client has gone.
  std::vector<std::filesystem::path> agentDirectories() const {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
      if (entry.path().filename().string().starts_with("ssh-agent-")) found.push_back(entry.path());
    }
    return found;
  }

  std::filesystem::path tmp;
};

// The fixed seed 7 gives the same bytes on every run, so a failed comparison repeats; each byte is
// the low 8 bits of a 32-bit draw, so zero and high bytes occur.
std::string randomBytes(std::size_t size) {
  std::mt19937 generator(7);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(generator());
  return data;
}

TEST_F(E2EShellExtras, SftpScpAndParamikoMoveFilesThroughTheTunnel) {
  const uint16_t port = startShellSession("e2e-sftp");
  ASSERT_NE(port, 0) << jumpProxy.proxy->Stdout();
  // 4 MiB plus 5 is 4194309 bytes, an odd size, so the transfer cannot end on a power-of-two block
  // boundary.
  const std::string content = randomBytes(4 * 1024 * 1024 + 5);
  std::ofstream(dir / "local.bin", std::ios::binary) << content;
  const std::filesystem::path remote = dir / "remote";
  // The batch runs in order: make and enter the remote directory, upload, rename, list, download
  // to back.bin, delete; server and test share the host, so the checks below inspect remote
  // directly.
  std::ofstream(dir / "batch") << "mkdir " << remote.string() << "\ncd " << remote.string() << "\nput "
                               << (dir / "local.bin").string() << " up.bin\nrename up.bin moved.bin\nls\nget moved.bin "
                               << (dir / "back.bin").string() << "\nrm moved.bin\n";
  const Outcome batch =
      fileTool("/usr/bin/sftp", port, {"-b", (dir / "batch").string(), std::string(kShellUser) + "@127.0.0.1"}, "sftp");
  ASSERT_EQ(batch.code, 0) << batch.err << "\n--- log:\n" << log();
  // The listing must show the new name, so the rename reached the server before ls ran.
  EXPECT_NE(batch.out.find("moved.bin"), std::string::npos) << batch.out;
  EXPECT_EQ(testing::ReadFile((dir / "back.bin").string()), content);
  EXPECT_TRUE(std::filesystem::is_directory(remote));
  // The directory stays but moved.bin is gone, so rm ran.
  EXPECT_FALSE(std::filesystem::exists(remote / "moved.bin"));

  // scp copies local.bin up to scp.bin and back to scp-back.bin; each copy must match content byte
  // for byte.
  const std::string target = std::string(kShellUser) + "@127.0.0.1:" + (dir / "scp.bin").string();
  const Outcome up = fileTool("/usr/bin/scp", port, {(dir / "local.bin").string(), target}, "scp-up");
  ASSERT_EQ(up.code, 0) << up.err;
  EXPECT_EQ(testing::ReadFile((dir / "scp.bin").string()), content);
  const Outcome down = fileTool("/usr/bin/scp", port, {target, (dir / "scp-back.bin").string()}, "scp-down");
  ASSERT_EQ(down.code, 0) << down.err;
  EXPECT_EQ(testing::ReadFile((dir / "scp-back.bin").string()), content);

  // Password-only login (agent and key files off), then a listing of dir, two stats, and a request
  // for subsystem foo on a fresh channel that prints whether it was refused.
  std::ofstream(dir / "client.py") << R"(
import os, stat, paramiko
client = paramiko.SSHClient()
client.set_missing_host_key_policy(paramiko.AutoAddPolicy())
client.connect('127.0.0.1', port=int(os.environ['PORT']), username=os.environ['USER'],
               password=os.environ['PASSWORD'], allow_agent=False, look_for_keys=False, timeout=30)
sftp = client.open_sftp()
tree = os.environ['TREE']
print(sorted(sftp.listdir(tree)))
attrs = sftp.stat(tree + '/scp.bin')
print(attrs.st_size, stat.S_ISREG(attrs.st_mode), stat.S_ISDIR(sftp.stat(tree + '/remote').st_mode))
sftp.close()
channel = client.get_transport().open_session()
try:
    channel.invoke_subsystem('foo')
    print('foo: accepted')
except paramiko.SSHException:
    print('foo: refused')
)";
  testing::Process python({"/usr/bin/python3", (dir / "client.py").string()},
                          {"PORT=" + std::to_string(port), std::string("USER=") + kShellUser,
                           std::string("PASSWORD=") + kShellPassword, "TREE=" + dir.string(), "PATH=/usr/bin:/bin"},
                          dir.string(), "paramiko");
  ASSERT_EQ(python.WaitFor(90s), std::optional<int>(0)) << python.Stderr();
  const std::string listing = python.Stdout();
  // Python's sorted list has back.bin directly before batch; the check relies on no other entry of
  // dir sorting between them.
  EXPECT_NE(listing.find("'back.bin', 'batch'"), std::string::npos) << listing;
  // The stat line is the size of scp.bin, then regular-file and is-directory flags, e.g. "4194309
  // True True", followed by the refusal of foo.
  EXPECT_NE(listing.find("\n" + std::to_string(content.size()) + " True True\nfoo: refused\n"), std::string::npos)
      << listing;
  EXPECT_NE(log().find("Unknown subsystem foo for session "), std::string::npos);
}

TEST_F(E2EShellExtras, SshForwardsARealAgentThroughTheTunnel) {
  const uint16_t port = startShellSession("e2e-agent");
  ASSERT_NE(port, 0) << jumpProxy.proxy->Stdout();
  // -D keeps the agent in the foreground, so this Process owns it until the SIGTERM at the end.
  const std::string agentSocket = (dir / "operator-agent.sock").string();
  testing::Process agent({"/usr/bin/ssh-agent", "-D", "-a", agentSocket}, {"PATH=/usr/bin:/bin"}, dir.string(),
                         "ssh-agent");
  // ssh-add would fail to connect if it ran before the agent created its socket.
  ASSERT_TRUE(testing::Eventually([&] { return std::filesystem::exists(agentSocket); }, 10s));
  const std::string key = (dir / "id_operator").string();
  // An empty passphrase lets ssh-add load the key without a prompt; the comment e2e-forwarded is
  // what the remote ssh-add -l must print.
  testing::Process keygen({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "e2e-forwarded", "-f", key},
                          {"PATH=/usr/bin:/bin"}, dir.string(), "keygen");
  ASSERT_EQ(keygen.WaitFor(20s), std::optional<int>(0));
  testing::Process add({"/usr/bin/ssh-add", key}, {"PATH=/usr/bin:/bin", "SSH_AUTH_SOCK=" + agentSocket}, dir.string(),
                       "ssh-add");
  ASSERT_EQ(add.WaitFor(20s), std::optional<int>(0)) << add.Stderr();

  std::vector<std::string> args = sshCommand(port, kShellPassword);
  // The remote glob finds the forwarded agent directory under the server's TMPDIR, stat prints the
  // modes of it and its socket, and ssh-add lists keys through that socket.
  args.insert(args.end(), {"-A", "-o", "ForwardAgent=yes",
                           "d=$(echo \"$TMPDIR\"/ssh-agent-*); stat -c '%a' \"$d\" \"$d/agent.sock\"; "
                           "SSH_AUTH_SOCK=\"$d/agent.sock\" ssh-add -l"});
  testing::Process ssh(args, {"HOME=" + dir.string(), "PATH=/usr/bin:/bin", "SSH_AUTH_SOCK=" + agentSocket},
                       dir.string(), "ssh-agent-forwarded");
  ASSERT_EQ(ssh.WaitFor(60s), std::optional<int>(0)) << ssh.Stderr() << "\n--- log:\n" << log();
  const std::string out = ssh.Stdout();
  // The first 8 bytes are the directory's mode 700 then the socket's 600.
  EXPECT_EQ(out.substr(0, 8), "700\n600\n") << out;
  EXPECT_NE(out.find("e2e-forwarded (ED25519)"), std::string::npos) << out;
  // After the client exits, the server must remove the forwarded agent directory within 15 s.
  EXPECT_TRUE(testing::Eventually([&] { return agentDirectories().empty(); }, 15s));
  agent.Signal(SIGTERM);
  agent.WaitFor(10s);
}

}  // namespace
}  // namespace corvane
