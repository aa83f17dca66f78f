// The server on Windows (under Wine here) against libssh's client over loopback TCP
// (loopback_server.h). PowerShell is the test's stand-in (fake_pwsh.exe) placed where the
// server looks for PowerShell 7, so that commands and shells run the real command
// interpreter in pipes and in a pseudo-console.

#include <windows.h>

#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "loopback_server.h"
#include "platform/windows/pseudo_console.h"

namespace corvane::ssh {
namespace {

constexpr int kReadTimeoutMs = 30000;

std::filesystem::path ownDirectory() {
  std::array<wchar_t, MAX_PATH> path{};
  const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  return std::filesystem::path(std::wstring(path.data(), n)).parent_path();
}

// A folder that stands in for "ProgramFiles" while the test runs, holding the stand-in
// as PowerShell 7.
class FakeProgramFiles {
 public:
  FakeProgramFiles() {
    dir_ = std::filesystem::temp_directory_path() / ("corvane-pf-" + std::to_string(::GetCurrentProcessId()));
    std::filesystem::create_directories(dir_ / "PowerShell" / "7");
    std::filesystem::copy_file(ownDirectory() / "fake_pwsh.exe", dir_ / "PowerShell" / "7" / "pwsh.exe",
                               std::filesystem::copy_options::overwrite_existing);
    std::array<wchar_t, 32768> old{};
    const DWORD n = ::GetEnvironmentVariableW(L"ProgramFiles", old.data(), static_cast<DWORD>(old.size()));
    if (n > 0 && n < old.size()) old_ = std::wstring(old.data(), n);
    ::SetEnvironmentVariableW(L"ProgramFiles", dir_.wstring().c_str());
  }
  ~FakeProgramFiles() {
    ::SetEnvironmentVariableW(L"ProgramFiles", old_ ? old_->c_str() : nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

 private:
  std::filesystem::path dir_;
  std::optional<std::wstring> old_;
};

// One libssh client connection, blocking, on the test's thread.
class Client {
 public:
  explicit Client(uint16_t port) : session_(ssh_new()) {
    const long timeout = 30;
    ssh_options_set(session_, SSH_OPTIONS_HOST, "127.0.0.1");
    const unsigned int p = port;
    ssh_options_set(session_, SSH_OPTIONS_PORT, &p);
    ssh_options_set(session_, SSH_OPTIONS_USER, kUser);
    ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
    bool noConfig = false;
    ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &noConfig);
  }
  ~Client() {
    if (channel_ != nullptr) ssh_channel_free(channel_);
    ssh_disconnect(session_);
    ssh_free(session_);
  }

  // Connects and logs in; the failure's text otherwise.
  std::string Login(const char* password) {
    if (ssh_connect(session_) != SSH_OK) return std::string("connect: ") + ssh_get_error(session_);
    if (ssh_userauth_password(session_, nullptr, password) != SSH_AUTH_SUCCESS) {
      return std::string("auth: ") + ssh_get_error(session_);
    }
    return {};
  }
  std::string ServerBanner() const {
    const char* banner = ssh_get_serverbanner(session_);
    return banner != nullptr ? banner : "";
  }

  bool OpenSession() {
    channel_ = ssh_channel_new(session_);
    return channel_ != nullptr && ssh_channel_open_session(channel_) == SSH_OK;
  }
  ssh_channel Channel() const { return channel_; }
  std::string Error() const { return ssh_get_error(session_); }

  // Reads until text has arrived (or the output ends, or 30 s pass); all that was read.
  std::string ReadUntil(const std::string& text) {
    std::array<char, 4096> buffer{};
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while ((text.empty() || output_.find(text) == std::string::npos) && std::chrono::steady_clock::now() < deadline) {
      const int n = ssh_channel_read_timeout(channel_, buffer.data(), buffer.size(), 0, 1000);
      if (n > 0) output_.append(buffer.data(), static_cast<std::size_t>(n));
      if (n < 0 || (n == 0 && ssh_channel_is_eof(channel_) != 0)) break;
    }
    return output_;
  }
  std::string ReadAll() { return ReadUntil(""); }
  bool Write(const std::string& text) {
    return ssh_channel_write(channel_, text.data(), static_cast<uint32_t>(text.size())) ==
           static_cast<int>(text.size());
  }
  int ExitStatus() { return ssh_channel_get_exit_status(channel_); }

 private:
  ssh_session session_;
  ssh_channel channel_ = nullptr;
  std::string output_;
};

class WindowsServerTest : public LoopbackServerTest {
 protected:
  void SetUp() override { startServer({}); }

  FakeProgramFiles programFiles_;
};

TEST_F(WindowsServerTest, ExecRunsACommandWithItsOutputAndExitStatus) {
  struct Case {
    std::string command;
    std::string output;
    int exit;
  };
  for (const Case& c : {Case{"cmd /c echo hello", "hello", 0}, Case{"cmd /c echo %TAV_SESSION%& exit 3", "tunnel-1", 3},
                        Case{"cmd /c exit -1", "", -1}}) {
    SCOPED_TRACE(c.command);
    Client client(port_);
    ASSERT_EQ(client.Login(kPassword), "");
    EXPECT_EQ(client.ServerBanner(), "SSH-2.0-Corvane-Agent");
    ASSERT_TRUE(client.OpenSession()) << client.Error();
    ASSERT_EQ(ssh_channel_request_exec(client.Channel(), c.command.c_str()), SSH_OK) << client.Error();
    const std::string out = client.ReadAll();
    EXPECT_NE(out.find(c.output), std::string::npos) << out;
    EXPECT_NE(out.find("[Session terminated with exit code " + std::to_string(c.exit) + "]"), std::string::npos) << out;
    EXPECT_EQ(client.ExitStatus(), c.exit);
  }
}

TEST_F(WindowsServerTest, WrongPasswordIsRefused) {
  Client client(port_);
  EXPECT_NE(client.Login("Wr0ng-Secret-xyz"), "");

  EXPECT_NE(log_.Text().find("[AUDIT] Shell mode auth failure: user=operator1, reason=invalid_credentials"),
            std::string::npos);
  EXPECT_EQ(log_.Text().find("Wr0ng-Secret-xyz"), std::string::npos);
}

// Starts a shell (with a terminal of 100 by 30 when terminal is set) with one "env"
// variable set, and types a command and the shell's exit into it.
void startShellAndType(Client& client, bool terminal) {
  ASSERT_EQ(client.Login(kPassword), "");
  ASSERT_TRUE(client.OpenSession()) << client.Error();
  if (terminal) {
    ASSERT_EQ(ssh_channel_request_pty_size(client.Channel(), "xterm", 100, 30), SSH_OK) << client.Error();
  }
  ASSERT_EQ(ssh_channel_request_env(client.Channel(), "CORVANE_A", "one"), SSH_OK) << client.Error();
  ASSERT_EQ(ssh_channel_request_shell(client.Channel()), SSH_OK) << client.Error();
  // A shell that has already ended takes no input: what it printed tells why.
  client.Write("echo marker-%CORVANE_A%-%TAV_SESSION%\r\nexit 5\r\n");
}

// Wine's own marker; the product never asks.
bool underWine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST_F(WindowsServerTest, ShellWithoutTerminalRunsPowerShellOverPipes) {
  Client client(port_);
  startShellAndType(client, false);
  const std::string out = client.ReadAll();
  EXPECT_NE(out.find("fake-pwsh -NoLogo -NoProfile -NoExit -EncodedCommand <encoded>"), std::string::npos) << out;
  EXPECT_NE(out.find("marker-one-tunnel-1"), std::string::npos) << out;
  EXPECT_NE(out.find("[Session terminated with exit code 5]"), std::string::npos) << out;
  EXPECT_EQ(client.ExitStatus(), 5);
}

TEST_F(WindowsServerTest, ShellWithATerminalRunsInAPseudoConsole) {
  Client client(port_);
  startShellAndType(client, true);
  const std::string out = client.ReadAll();
  const int exit = client.ExitStatus();
  if (!platform::PseudoConsolesAvailable()) {
    // The pipe read-eval-print loop of PowerShell instead.
    EXPECT_NE(out.find("fake-pwsh -NoLogo -NoProfile -EncodedCommand <encoded>"), std::string::npos) << out;
    EXPECT_EQ(exit, 5);
    return;
  }
  EXPECT_NE(log_.Text().find("ConPTY started for session"), std::string::npos) << log_.Text();
  if (underWine()) {
    // The console's own output arrives and the end is reported, but Wine connects a
    // pseudo-console's child to no standard handles of the console: the shell reads and
    // writes nothing there.
    EXPECT_NE(out.find("[Session terminated with exit code " + std::to_string(exit) + "]"), std::string::npos) << out;
    GTEST_SKIP() << "Wine gives a pseudo-console's child no standard handles on the console";
  }
  EXPECT_NE(out.find("fake-pwsh -NoLogo -NoProfile -NoExit -EncodedCommand <encoded>"), std::string::npos) << out;
  EXPECT_NE(out.find("marker-one-tunnel-1"), std::string::npos) << out;
  EXPECT_EQ(exit, 5);
}

TEST_F(WindowsServerTest, KillEndsACommandAndOtherSignalsAreRefused) {
  Client client(port_);
  ASSERT_EQ(client.Login(kPassword), "");
  ASSERT_TRUE(client.OpenSession()) << client.Error();
  ASSERT_EQ(ssh_channel_request_exec(client.Channel(), "cmd /c echo started& ping -n 60 127.0.0.1 >NUL"), SSH_OK);
  EXPECT_NE(client.ReadUntil("started").find("started"), std::string::npos);
  ASSERT_EQ(ssh_channel_request_send_signal(client.Channel(), "TERM"), SSH_OK);
  ASSERT_EQ(ssh_channel_request_send_signal(client.Channel(), "KILL"), SSH_OK);
  client.ReadAll();
  EXPECT_EQ(client.ExitStatus(), 1);
  const std::string log = log_.Text();
  EXPECT_NE(log.find("Failed to send signal TERM to process for session"), std::string::npos) << log;
  EXPECT_NE(log.find("Sent signal KILL to process for session"), std::string::npos) << log;
}

// The process ID the server logged for the last process it started.
std::optional<DWORD> startedProcessID(const std::string& log) {
  const std::string marker = "(PID: ";
  const std::size_t at = log.rfind(marker);
  if (at == std::string::npos) return std::nullopt;
  return static_cast<DWORD>(std::stoul(log.substr(at + marker.size())));
}

bool processEndsWithin(DWORD processID, std::chrono::milliseconds limit) {
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, processID);
  if (process == nullptr) return true;  // already gone
  const DWORD waited = ::WaitForSingleObject(process, static_cast<DWORD>(limit.count()));
  ::CloseHandle(process);
  return waited == WAIT_OBJECT_0;
}

TEST_F(WindowsServerTest, ACommandEndsWhenItsClientLeavesOrTheServerStops) {
  for (const bool stopServer : {false, true}) {
    SCOPED_TRACE(stopServer ? "server stops" : "client leaves");
    auto client = std::make_unique<Client>(port_);
    ASSERT_EQ(client->Login(kPassword), "");
    ASSERT_TRUE(client->OpenSession()) << client->Error();
    ASSERT_EQ(ssh_channel_request_exec(client->Channel(), "cmd /c echo started& ping -n 120 127.0.0.1 >NUL"), SSH_OK);
    ASSERT_NE(client->ReadUntil("started").find("started"), std::string::npos);
    const std::optional<DWORD> processID = startedProcessID(log_.Text());
    ASSERT_TRUE(processID.has_value()) << log_.Text();
    if (stopServer) {
      auto stopped = asio::co_spawn(io_, server_->Stop(), asio::use_future);
      ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
    } else {
      client.reset();
    }
    EXPECT_TRUE(processEndsWithin(*processID, 10s));
  }
}

TEST_F(WindowsServerTest, SftpAndAgentForwardingAreRefusedWithAReason) {
  Client client(port_);
  ASSERT_EQ(client.Login(kPassword), "");
  ASSERT_TRUE(client.OpenSession()) << client.Error();
  // Agent forwarding has no reply; the subsystem request after it has one, and requests
  // are served in order.
  EXPECT_EQ(ssh_channel_request_auth_agent(client.Channel()), SSH_OK) << client.Error();
  EXPECT_EQ(ssh_channel_request_sftp(client.Channel()), SSH_ERROR);
  const std::string log = log_.Text();
  EXPECT_NE(log.find("Failed to create SFTP server for session pipe-"), std::string::npos) << log;
  EXPECT_NE(log.find("the SFTP subsystem is not supported on this platform"), std::string::npos) << log;
  EXPECT_NE(log.find("agent forwarding is not supported on this platform"), std::string::npos) << log;
}

}  // namespace
}  // namespace corvane::ssh
