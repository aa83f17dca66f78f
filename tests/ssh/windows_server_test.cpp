// The server on Windows (under Wine here) against libssh's client (and its SFTP client)
// over loopback TCP (loopback_server.h). PowerShell is the test's stand-in (fake_pwsh.exe) placed where the
// server looks for PowerShell 7, so that commands and shells run the real command
// interpreter in pipes and in a pseudo-console.

#include <windows.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "loopback_server.h"
#include "platform/windows/pseudo_console.h"

namespace corvane::ssh {
namespace {

constexpr int kReadTimeoutMs = 30000;

// Returns the folder of the running executable, which fake_pwsh.exe is copied from;
// GetModuleFileNameW with a null module names the process's own image, and n is the number of
// characters written.
std::filesystem::path ownDirectory() {
  std::array<wchar_t, MAX_PATH> path{};
  const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  return std::filesystem::path(std::wstring(path.data(), n)).parent_path();
}

// A fresh folder that stands in for the folder an environment variable names while the
// test runs.
class StandInFolder {
 public:
  // Points variable at a new temporary folder named after name and the process ID, so that test
  // processes running at the same time do not share one. The old value is kept only when it is
  // non-empty and fits the buffer, because a larger result from GetEnvironmentVariableW is the
  // size it needs, not a copied value.
  StandInFolder(const wchar_t* variable, const std::string& name) : variable_(variable) {
    dir_ = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::GetCurrentProcessId()));
    std::filesystem::create_directories(dir_);
    std::array<wchar_t, 32768> old{};
    const DWORD n = ::GetEnvironmentVariableW(variable, old.data(), static_cast<DWORD>(old.size()));
    if (n > 0 && n < old.size()) old_ = std::wstring(old.data(), n);
    ::SetEnvironmentVariableW(variable, dir_.wstring().c_str());
  }
  // Restores the old value, or deletes the variable when none was kept, then removes the folder
  // with an error_code so that a failure there does not throw from the destructor.
  ~StandInFolder() {
    ::SetEnvironmentVariableW(variable_, old_ ? old_->c_str() : nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // Copying is deleted because two copies would each restore the variable and each remove the same
  // folder.
  StandInFolder(const StandInFolder&) = delete;
  StandInFolder& operator=(const StandInFolder&) = delete;
  const std::filesystem::path& Path() const { return dir_; }

 private:
  const wchar_t* variable_;
  std::filesystem::path dir_;
  std::optional<std::wstring> old_;
};

// "ProgramFiles" holding the stand-in as PowerShell 7.
class FakeProgramFiles {
 public:
  // folder_ is initialized before this body runs, so ProgramFiles already names the new folder
  // when pwsh.exe is copied into PowerShell\7 there; overwrite_existing replaces any copy left
  // over from an earlier run.
  FakeProgramFiles() {
    std::filesystem::create_directories(folder_.Path() / "PowerShell" / "7");
    std::filesystem::copy_file(ownDirectory() / "fake_pwsh.exe", folder_.Path() / "PowerShell" / "7" / "pwsh.exe",
                               std::filesystem::copy_options::overwrite_existing);
  }

 private:
  StandInFolder folder_{L"ProgramFiles", "corvane-pf"};
};

// One libssh client connection, blocking, on the test's thread.
class Client {
 public:
  // The port goes through an unsigned int and the timeout, in seconds, through a long because
  // libssh reads these options through pointers of those types; turning off config processing
  // keeps the user's own SSH configuration out of the test.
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
  // The channel is freed before its session is disconnected and freed.
  ~Client() {
    if (channel_ != nullptr) ssh_channel_free(channel_);
    ssh_disconnect(session_);
    ssh_free(session_);
  }

  // Connects and logs in; the failure's text otherwise.
  std::string Login(const char* password) {
    // An empty string means success, which lets the tests write ASSERT_EQ(Login(...), "").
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
  ssh_session Session() const { return session_; }
  std::string Error() const { return ssh_get_error(session_); }

  // Reads until text has arrived (or the output ends, or 30 s pass); all that was read.
  std::string ReadUntil(const std::string& text) {
    std::array<char, 4096> buffer{};
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // output_ builds up across calls, so a later ReadUntil or ReadAll returns everything read on
    // this channel, not only the new part. Each read waits at most 1000 ms, so the 30 s deadline
    // is checked regularly. A read error, or end of file with no data, ends the loop early. An
    // empty text never counts as found, so ReadAll reads until the output ends.
    while ((text.empty() || output_.find(text) == std::string::npos) && std::chrono::steady_clock::now() < deadline) {
      const int n = ssh_channel_read_timeout(channel_, buffer.data(), buffer.size(), 0, 1000);
      if (n > 0) output_.append(buffer.data(), static_cast<std::size_t>(n));
      if (n < 0 || (n == 0 && ssh_channel_is_eof(channel_) != 0)) break;
    }
    return output_;
  }
  std::string ReadAll() { return ReadUntil(""); }
  // A partial write counts as a failure.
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
  // The fixture, programFiles_ included, is constructed before SetUp runs, so ProgramFiles is
  // already redirected when the server starts and looks for pwsh.exe.
  void SetUp() override { startServer({}); }

  FakeProgramFiles programFiles_;
};

TEST_F(WindowsServerTest, ExecRunsACommandWithItsOutputAndExitStatus) {
  struct Case {
    std::string command;
    std::string output;
    int exit;
  };
  // Each case opens its own connection and session; "tunnel-1" is the value the test expects the
  // server to give TAV_SESSION, and exit -1 must come back as -1.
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
    // Besides the exit status, the server adds its own termination line, carrying the exit code,
    // to the output.
    EXPECT_NE(out.find("[Session terminated with exit code " + std::to_string(c.exit) + "]"), std::string::npos) << out;
    EXPECT_EQ(client.ExitStatus(), c.exit);
  }
}

TEST_F(WindowsServerTest, WrongPasswordIsRefused) {
  Client client(port_);
  EXPECT_NE(client.Login("Wr0ng-Secret-xyz"), "");

  // The failure must be audited with the user name and the reason, and the attempted password must
  // not appear anywhere in the log.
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
    // The pty and env requests are sent before the shell request so that the started shell sees
    // the 100 by 30 terminal and CORVANE_A=one.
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
  // Without a terminal the shell runs over pipes, and its echoed command line includes -NoExit.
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
  // Where pseudo-consoles are not available, the expected command line is the pipe read-eval-print
  // loop's, which lacks -NoExit.
  if (!platform::PseudoConsolesAvailable()) {
    // The pipe read-eval-print loop of PowerShell instead.
    EXPECT_NE(out.find("fake-pwsh -NoLogo -NoProfile -EncodedCommand <encoded>"), std::string::npos) << out;
    EXPECT_EQ(exit, 5);
    return;
  }
  EXPECT_NE(log_.Text().find("ConPTY started for session"), std::string::npos) << log_.Text();
  // Under Wine only the termination line, with whatever exit status came back, is checked before
  // the case is skipped.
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
  // ping -n 60 keeps the command alive for about a minute, so both signals reach a running
  // process; reading "started" first makes sure the process has started.
  ASSERT_EQ(ssh_channel_request_exec(client.Channel(), "cmd /c echo started& ping -n 60 127.0.0.1 >NUL"), SSH_OK);
  EXPECT_NE(client.ReadUntil("started").find("started"), std::string::npos);
  ASSERT_EQ(ssh_channel_request_send_signal(client.Channel(), "TERM"), SSH_OK);
  ASSERT_EQ(ssh_channel_request_send_signal(client.Channel(), "KILL"), SSH_OK);
  client.ReadAll();
  // TERM is refused and logged as a failure, KILL ends the process, and the exit status that
  // follows is 1.
  EXPECT_EQ(client.ExitStatus(), 1);
  const std::string log = log_.Text();
  EXPECT_NE(log.find("Failed to send signal TERM to process for session"), std::string::npos) << log;
  EXPECT_NE(log.find("Sent signal KILL to process for session"), std::string::npos) << log;
}

// The process ID the server logged for the last process it started.
std::optional<DWORD> startedProcessID(const std::string& log) {
  // rfind finds the last "(PID: " in the log, and stoul reads the digits after it and stops at the
  // closing parenthesis.
  const std::string marker = "(PID: ";
  const std::size_t at = log.rfind(marker);
  if (at == std::string::npos) return std::nullopt;
  return static_cast<DWORD>(std::stoul(log.substr(at + marker.size())));
}

bool processEndsWithin(DWORD processID, std::chrono::milliseconds limit) {
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, processID);
  // A process that cannot be opened is taken as already ended; otherwise only WAIT_OBJECT_0,
  // meaning the process was signalled, counts as ended, and a timeout returns false.
  if (process == nullptr) return true;  // already gone
  const DWORD waited = ::WaitForSingleObject(process, static_cast<DWORD>(limit.count()));
  ::CloseHandle(process);
  return waited == WAIT_OBJECT_0;
}

TEST_F(WindowsServerTest, ACommandEndsWhenItsClientLeavesOrTheServerStops) {
  // The client-leaves pass runs first because the server-stops pass leaves no server for a later
  // connection.
  for (const bool stopServer : {false, true}) {
    SCOPED_TRACE(stopServer ? "server stops" : "client leaves");
    auto client = std::make_unique<Client>(port_);
    ASSERT_EQ(client->Login(kPassword), "");
    ASSERT_TRUE(client->OpenSession()) << client->Error();
    // ping -n 120 runs far longer than the 10 s wait below, so the check passes only if the server
    // ends the process.
    ASSERT_EQ(ssh_channel_request_exec(client->Channel(), "cmd /c echo started& ping -n 120 127.0.0.1 >NUL"), SSH_OK);
    ASSERT_NE(client->ReadUntil("started").find("started"), std::string::npos);
    const std::optional<DWORD> processID = startedProcessID(log_.Text());
    ASSERT_TRUE(processID.has_value()) << log_.Text();
    if (stopServer) {
      // Stop is a coroutine run on the fixture's io_ context, and use_future lets this thread wait
      // up to 30 s for it to finish.
      auto stopped = asio::co_spawn(io_, server_->Stop(), asio::use_future);
      ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
    } else {
      // Destroying the client frees its channel and disconnects its session.
      client.reset();
    }
    EXPECT_TRUE(processEndsWithin(*processID, 10s));
  }
}

TEST_F(WindowsServerTest, AgentForwardingIsRefusedWithAReason) {
  Client client(port_);
  ASSERT_EQ(client.Login(kPassword), "");
  ASSERT_TRUE(client.OpenSession()) << client.Error();
  // Agent forwarding has no reply; the exec request after it has one, and requests are
  // served in order.
  EXPECT_EQ(ssh_channel_request_auth_agent(client.Channel()), SSH_OK) << client.Error();
  ASSERT_EQ(ssh_channel_request_exec(client.Channel(), "cmd /c echo done"), SSH_OK) << client.Error();
  client.ReadAll();
  const std::string log = log_.Text();
  EXPECT_NE(log.find("agent forwarding is not supported on this platform"), std::string::npos) << log;
}

// The "sftp" subsystem through libssh's SFTP client, relative paths under a stand-in
// profile folder.
class WindowsSftpTest : public WindowsServerTest {
 protected:
  void SetUp() override {
    // The base SetUp starts the server. profile_ is built with the fixture before SetUp, so
    // USERPROFILE already points at a new folder, and the relative paths below resolve into it.
    WindowsServerTest::SetUp();
    // client_ is an optional so that the client can be built only once port_ is known.
    client_.emplace(port_);
    ASSERT_EQ(client_->Login(kPassword), "");
    sftp_ = sftp_new(client_->Session());
    ASSERT_NE(sftp_, nullptr) << client_->Error();
    ASSERT_EQ(sftp_init(sftp_), SSH_OK) << client_->Error();
  }
  void TearDown() override {
    // The SFTP session is freed before the client disconnects, and both happen before the server
    // stops.
    if (sftp_ != nullptr) sftp_free(sftp_);
    client_.reset();
    WindowsServerTest::TearDown();
  }

  // The folder's path as an SFTP client sees it: "/C:/..." with forward slashes.
  std::string clientForm(const std::filesystem::path& path) const {
    // For example, C:\Users\x becomes /C:/Users/x.
    std::string text = "/" + path.string();
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
  }

  // The attributes of path, or none with the client's error code in error.
  std::optional<sftp_attributes_struct> stat(const std::string& path, int& error) {
    // The error code is read whether or not the call worked, so after a success it is just the
    // session's last code.
    sftp_attributes attrs = sftp_stat(sftp_, path.c_str());
    error = sftp_get_error(sftp_);
    if (attrs == nullptr) return std::nullopt;
    // The copy keeps only plain values; each pointer member is nulled because it points into
    // memory that sftp_attributes_free releases.
    sftp_attributes_struct copy = *attrs;
    copy.name = copy.longname = copy.owner = copy.group = nullptr;
    copy.extended_type = copy.extended_data = copy.acl = nullptr;
    sftp_attributes_free(attrs);
    return copy;
  }

  bool writeFile(const std::string& path, const std::string& content) {
    sftp_file file = sftp_open(sftp_, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (file == nullptr) return false;
    bool written = true;
    // Writes go in 32 KiB pieces and stop at the first short one. The file is closed either way,
    // and an empty content still creates or truncates the file.
    for (std::size_t at = 0; written && at < content.size(); at += 32 * 1024) {
      const std::size_t n = std::min<std::size_t>(32 * 1024, content.size() - at);
      written = sftp_write(file, content.data() + at, n) == static_cast<ssize_t>(n);
    }
    return sftp_close(file) == SSH_NO_ERROR && written;
  }

  std::optional<std::string> readFile(const std::string& path) {
    sftp_file file = sftp_open(sftp_, path.c_str(), O_RDONLY, 0);
    if (file == nullptr) return std::nullopt;
    std::string content;
    std::array<char, 16 * 1024> buffer{};
    ssize_t n = 0;
    while ((n = sftp_read(file, buffer.data(), buffer.size())) > 0) content.append(buffer.data(), n);
    sftp_close(file);
    if (n < 0) return std::nullopt;
    return content;
  }

  // Each entry's name with its "ls -l" line.
  std::map<std::string, std::string> list(const std::string& path) {
    std::map<std::string, std::string> entries;
    sftp_dir dir = sftp_opendir(sftp_, path.c_str());
    if (dir == nullptr) return entries;
    // Entries are keyed by name, so a later duplicate replaces an earlier one. A missing long name
    // is stored as empty, and a directory that cannot be opened gives an empty map.
    while (sftp_attributes entry = sftp_readdir(sftp_, dir)) {
      entries[entry->name] = entry->longname != nullptr ? entry->longname : "";
      sftp_attributes_free(entry);
    }
    sftp_closedir(dir);
    return entries;
  }

  StandInFolder profile_{L"USERPROFILE", "corvane-home"};
  std::optional<Client> client_;
  sftp_session sftp_ = nullptr;
};

// Whether got holds exactly want; where they part when not (large contents are not printed).
::testing::AssertionResult sameBytes(const std::optional<std::string>& got, const std::string& want) {
  if (!got) return ::testing::AssertionFailure() << "nothing was read";
  if (*got == want) return ::testing::AssertionSuccess();
  // mismatch gives the first differing position, which is the shorter length when one content is a
  // prefix of the other.
  const auto [differs, ignored] = std::mismatch(got->begin(), got->end(), want.begin(), want.end());
  return ::testing::AssertionFailure() << got->size() << " bytes where " << want.size()
                                       << " were expected, first differing at " << (differs - got->begin());
}

TEST_F(WindowsSftpTest, PutListStatAndReadBackAFile) {
  // 300 KiB of bytes from a fixed seed is the same on every run and spans ten 32 KiB writes, the
  // last of them 12 KiB.
  std::string content(300 * 1024, '\0');
  std::mt19937 random(7);
  std::generate(content.begin(), content.end(), [&] { return static_cast<char>(random()); });
  ASSERT_TRUE(writeFile("upload.bin", content)) << ssh_get_error(client_->Session());

  // Relative paths land in the profile folder.
  std::ifstream onDisk(profile_.Path() / "upload.bin", std::ios::binary);
  EXPECT_TRUE(sameBytes(std::string(std::istreambuf_iterator<char>(onDisk), {}), content));

  const auto entries = list(".");
  ASSERT_TRUE(entries.contains("upload.bin"));
  const std::string& longName = entries.at("upload.bin");
  // rfind at position 0 tests for a prefix: the long name must begin with the regular-file
  // permissions.
  EXPECT_EQ(longName.rfind("-rw-r--r--", 0), 0U) << longName;
  EXPECT_NE(longName.find(" - "), std::string::npos) << longName;  // no uid on Windows
  EXPECT_NE(longName.find(std::to_string(content.size())), std::string::npos) << longName;

  // The same file is checked by its relative name and by its absolute /C:/... form.
  for (const std::string& path : {std::string("upload.bin"), clientForm(profile_.Path() / "upload.bin")}) {
    SCOPED_TRACE(path);
    int error = 0;
    const auto attrs = stat(path, error);
    ASSERT_TRUE(attrs.has_value()) << error;
    EXPECT_EQ(attrs->size, content.size());
    EXPECT_EQ(attrs->type, SSH_FILEXFER_TYPE_REGULAR);
    EXPECT_EQ(attrs->permissions & 07777, 0644U);
    EXPECT_TRUE(sameBytes(readFile(path), content));
  }

  // A file opened to append takes writes at its end, whatever offset the client sends.
  sftp_file appended = sftp_open(sftp_, "upload.bin", O_WRONLY | O_APPEND, 0);
  ASSERT_NE(appended, nullptr) << ssh_get_error(client_->Session());
  // Seeking to 0 before writing shows that a file opened to append ignores the client's offset and
  // puts "tail" after the 300 KiB.
  ASSERT_EQ(sftp_seek64(appended, 0), 0);
  EXPECT_EQ(sftp_write(appended, "tail", 4), 4);
  EXPECT_EQ(sftp_close(appended), SSH_NO_ERROR);
  EXPECT_TRUE(sameBytes(readFile("upload.bin"), content + "tail"));
}

TEST_F(WindowsSftpTest, PathsInTheFormsOfWindowsServers) {
  struct Case {
    std::string path;
    std::string real;
  };
  const std::string home = clientForm(profile_.Path());
  // "sub/../x.txt" resolves to home/x.txt although no sub folder exists, and home/.. reaches the
  // profile's parent.
  for (const Case& c : {Case{".", home}, Case{"", home}, Case{"sub/../x.txt", home + "/x.txt"},
                        Case{home + "/..", clientForm(profile_.Path().parent_path())}, Case{"/", "/"}}) {
    SCOPED_TRACE(c.path);
    char* real = sftp_canonicalize_path(sftp_, c.path.c_str());
    ASSERT_NE(real, nullptr) << ssh_get_error(client_->Session());
    EXPECT_EQ(std::string(real), c.real);
    ssh_string_free_char(real);
  }
  EXPECT_EQ(home.rfind("/C:/", 0), 0U) << home;

  // "/" lists the drives, as directories.
  const auto drives = list("/");
  ASSERT_TRUE(drives.contains("C:")) << drives.size();
  EXPECT_EQ(drives.at("C:").rfind("drwxr-xr-x", 0), 0U) << drives.at("C:");

  // Missing files, paths on no drive and stream names are reported as missing.
  for (const std::string path : {"missing.txt", "/C:/no-such-dir/x", "/etc/passwd", "upload.bin:stream"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(sftp_open(sftp_, path.c_str(), O_RDONLY, 0), nullptr);
    EXPECT_EQ(sftp_get_error(sftp_), SSH_FX_NO_SUCH_FILE);
    int error = 0;
    EXPECT_FALSE(stat(path, error).has_value());
    EXPECT_EQ(error, SSH_FX_NO_SUCH_FILE);
  }
}

TEST_F(WindowsSftpTest, RenameRemoveDirectoriesAndTheReadOnlyAttribute) {
  ASSERT_TRUE(writeFile("first.txt", "some text"));
  EXPECT_EQ(sftp_rename(sftp_, "first.txt", "second.txt"), 0) << ssh_get_error(client_->Session());
  int error = 0;
  EXPECT_FALSE(stat("first.txt", error).has_value());
  EXPECT_EQ(error, SSH_FX_NO_SUCH_FILE);
  EXPECT_EQ(readFile("second.txt"), "some text");

  // Read-only is the owner's write bit.
  ASSERT_EQ(sftp_chmod(sftp_, "second.txt", 0444), 0) << ssh_get_error(client_->Session());
  EXPECT_NE(::GetFileAttributesW((profile_.Path() / "second.txt").c_str()) & FILE_ATTRIBUTE_READONLY, 0U);
  EXPECT_EQ(stat("second.txt", error)->permissions & 07777, 0444U);
  ASSERT_EQ(sftp_chmod(sftp_, "second.txt", 0644), 0) << ssh_get_error(client_->Session());
  EXPECT_EQ(stat("second.txt", error)->permissions & 07777, 0644U);

  EXPECT_EQ(sftp_unlink(sftp_, "second.txt"), 0) << ssh_get_error(client_->Session());
  EXPECT_FALSE(std::filesystem::exists(profile_.Path() / "second.txt"));
  // Removing the file a second time must fail with SSH_FX_NO_SUCH_FILE.
  EXPECT_NE(sftp_unlink(sftp_, "second.txt"), 0);
  EXPECT_EQ(sftp_get_error(sftp_), SSH_FX_NO_SUCH_FILE);

  // A folder made with mode 0755 must report the directory type and 0755 as its permission bits.
  ASSERT_EQ(sftp_mkdir(sftp_, "folder", 0755), 0) << ssh_get_error(client_->Session());
  const auto folder = stat("folder", error);
  ASSERT_TRUE(folder.has_value()) << error;
  EXPECT_EQ(folder->type, SSH_FILEXFER_TYPE_DIRECTORY);
  EXPECT_EQ(folder->permissions & 07777, 0755U);
  EXPECT_TRUE(std::filesystem::is_directory(profile_.Path() / "folder"));
  EXPECT_EQ(sftp_rmdir(sftp_, "folder"), 0) << ssh_get_error(client_->Session());
  EXPECT_FALSE(std::filesystem::exists(profile_.Path() / "folder"));
}
}  // namespace
}  // namespace corvane::ssh
