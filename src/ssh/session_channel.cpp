#include "ssh/session_channel.h"

#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/format.h"
#include "logger/logger.h"
#include "ssh/request_rules.h"
#include "ssh/server.h"

extern char** environ;

namespace corvane::ssh {

using logger::LogDebugf;
using logger::LogErrorf;
using logger::LogInfof;
using logger::LogWarnf;

namespace {

constexpr int kReplySuccess = 0;
constexpr int kReplyFailure = -1;
constexpr std::size_t kOutputChunk = 16 * 1024;
constexpr int kInputWaitMs = 100;

// Writes all of data to fd (which may be non-blocking); false when the process is gone.
bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd wait{.fd = fd, .events = POLLOUT, .revents = 0};
      ::poll(&wait, 1, kInputWaitMs);
      continue;
    }
    return false;
  }
  return true;
}

std::string signalName(int signal) {
  const char* name = ::sigabbrev_np(signal);
  return name != nullptr ? name : "KILL";
}

SessionChannel* self(void* p) { return static_cast<SessionChannel*>(p); }

// Where relative SFTP paths start: this account's home directory, else the temporary
// directory.
std::string sftpRoot() {
  std::array<char, 4096> buffer{};
  passwd account{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &account, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  std::error_code ignored;
  return std::filesystem::temp_directory_path(ignored).string();
}

}  // namespace

SessionChannel::SessionChannel(Server& server, ssh_session session, ssh_event event, SessionInfo info)
    : server_(server),
      session_(session),
      event_(event),
      channel_(ssh_channel_new(session)),
      info_(std::move(info)),
      startTime_(server.TimeSource()->MonotonicNow()) {
  callbacks_.userdata = this;
  callbacks_.channel_data_function = onData;
  callbacks_.channel_eof_function = onEof;
  callbacks_.channel_close_function = onClose;
  callbacks_.channel_signal_function = onSignal;
  callbacks_.channel_pty_request_function = onPtyRequest;
  callbacks_.channel_shell_request_function = onShell;
  callbacks_.channel_exec_request_function = onExec;
  callbacks_.channel_env_request_function = onEnv;
  callbacks_.channel_subsystem_request_function = onSubsystem;
  callbacks_.channel_pty_window_change_function = onWindowChange;
  callbacks_.channel_auth_agent_req_function = onAgentRequest;
  ssh_callbacks_init(&callbacks_);
  if (channel_ != nullptr) ssh_set_channel_callbacks(channel_, &callbacks_);
}

SessionChannel::~SessionChannel() {
  unwatchOutput();
  process_.reset();  // ends a process still running, with what it started
  agent_.reset();
  if (channel_ != nullptr) ssh_channel_free(channel_);
}

bool SessionChannel::Finished() const { return channel_ == nullptr || ssh_channel_is_closed(channel_) != 0; }

void SessionChannel::CloseNow(std::string notice) {
  closeNotice_ = std::move(notice);
  closeRequested_ = true;
}

int SessionChannel::onData(ssh_session, ssh_channel, void* data, uint32_t len, int, void* p) {
  SessionChannel& s = *self(p);
  if (s.sftp_) {
    // Replies are sent from Service: a write here could wait for window space and take
    // in more data inside this very callback.
    if (!s.sftpError_) {
      s.sftpError_ = s.sftp_->Feed(std::span(static_cast<const uint8_t*>(data), len), s.sftpReplies_);
    }
    return static_cast<int>(len);
  }
  if (!s.process_ || s.process_->InputFd() < 0) return static_cast<int>(len);  // nobody to read it
  if (!writeAll(s.process_->InputFd(), static_cast<const char*>(data), len)) s.process_->CloseInput();
  return static_cast<int>(len);
}

void SessionChannel::onEof(ssh_session, ssh_channel, void* p) {
  SessionChannel& s = *self(p);
  s.sftpInputEnded_ = true;
  if (s.process_) s.process_->CloseInput();
}

void SessionChannel::onClose(ssh_session, ssh_channel, void* p) {
  SessionChannel& s = *self(p);
  // The client is gone: so is the process (Terminate is bounded). Its output stays
  // watched until Service, outside the poll that runs this callback.
  if (s.process_) s.process_->Terminate();
}

void SessionChannel::onSignal(ssh_session, ssh_channel, const char* signal, void* p) {
  SessionChannel& s = *self(p);
  const std::string name = signal != nullptr ? signal : "";
  const std::optional<int> number = SignalNumber(name);
  if (!number) {
    LogDebugf("Unknown signal {} for session {}", name, s.info_.ID);
    return;
  }
  if (!s.process_ || (s.hasPty_ && s.isShell_)) {
    LogDebugf("No process to send signal {} for session {}", name, s.info_.ID);
    return;
  }
  if (Error err = s.process_->Signal(*number)) {
    LogWarnf("Failed to send signal {} to process for session {}: {}", name, s.info_.ID, err);
    return;
  }
  LogDebugf("Sent signal {} to process for session {}", name, s.info_.ID);
}

int SessionChannel::onPtyRequest(ssh_session, ssh_channel, const char* term, int cols, int rows, int, int, void* p) {
  SessionChannel& s = *self(p);
  s.termType_ = term != nullptr ? term : "";
  s.ptyCols_ = static_cast<uint32_t>(cols);
  s.ptyRows_ = static_cast<uint32_t>(rows);
  s.hasPty_ = true;
  // libssh 0.10 parses the request itself and keeps the encoded modes to itself.
  LogDebugf("PTY request for session {}: term={}, cols={}, rows={}, modes={}", s.info_.ID, s.termType_, s.ptyCols_,
            s.ptyRows_, 0);
  return kReplySuccess;
}

int SessionChannel::onShell(ssh_session, ssh_channel, void* p) {
  SessionChannel& s = *self(p);
  if (s.process_ || s.sftp_) return kReplyFailure;
  s.isShell_ = true;
  return s.startProcess(DefaultShell(), {}, s.hasPty_);
}

int SessionChannel::onExec(ssh_session, ssh_channel, const char* command, void* p) {
  SessionChannel& s = *self(p);
  if (s.process_ || s.sftp_) return kReplyFailure;
  const std::string text = command != nullptr ? command : "";
  LogDebugf("SSH exec request: {} (session: {})", text, s.info_.ID);
  if (!IsCommandAllowed(s.server_.GetConfig().AllowedCommands, text)) {
    LogWarnf("Command not allowed: {}", text);
    s.CloseNow("Command not allowed\n");
    return kReplySuccess;
  }
  s.command_ = text;
  return s.startProcess(DefaultShell(), {"-c", text}, false);
}

int SessionChannel::onEnv(ssh_session, ssh_channel, const char* name, const char* value, void* p) {
  SessionChannel& s = *self(p);
  if (name == nullptr || value == nullptr) return kReplyFailure;
  if (IsBlockedEnvName(name)) {
    LogDebugf("Ignoring security-sensitive env var {} for session {}", name, s.info_.ID);
    return kReplySuccess;
  }
  s.envVars_[name] = value;
  LogDebugf("Set env var {} for session {}", name, s.info_.ID);
  return kReplySuccess;
}

int SessionChannel::onSubsystem(ssh_session, ssh_channel, const char* subsystem, void* p) {
  SessionChannel& s = *self(p);
  const std::string name = subsystem != nullptr ? subsystem : "";
  LogDebugf("Subsystem request for {} on session {}", name, s.info_.ID);
  if (name != "sftp") {
    LogDebugf("Unknown subsystem {} for session {}", name, s.info_.ID);
    return kReplyFailure;
  }
  if (s.process_ || s.sftp_) return kReplyFailure;
  LogDebugf("Starting SFTP subsystem for session {}", s.info_.ID);
  s.sftp_ = std::make_unique<SftpServer>(sftpRoot());
  LogDebugf("SFTP server started for session {} (root: {})", s.info_.ID, s.sftp_->Root());
  return kReplySuccess;
}

void SessionChannel::onAgentRequest(ssh_session, ssh_channel, void* p) {
  // libssh sends no reply to this request (OpenSSH never asks for one): the outcome is
  // in the log.
  SessionChannel& s = *self(p);
  if (!s.agent_) s.agent_ = std::make_unique<AgentForwarding>(s.session_, s.event_, s.info_.ID);
  s.agent_->Enable();
}

int SessionChannel::onWindowChange(ssh_session, ssh_channel, int cols, int rows, int, int, void* p) {
  SessionChannel& s = *self(p);
  const TerminalSize size =
      ClampWindowSize(static_cast<uint32_t>(std::max(cols, 0)), static_cast<uint32_t>(std::max(rows, 0)));
  s.ptyCols_ = size.cols;
  s.ptyRows_ = size.rows;
  if (s.process_ && s.hasPty_ && s.isShell_) {
    if (Error err = s.process_->Resize(size.cols, size.rows)) {
      LogWarnf("Failed to resize PTY for session {}: {}", s.info_.ID, err);
    } else {
      LogDebugf("Resized PTY for session {}: cols={}, rows={}", s.info_.ID, size.cols, size.rows);
    }
  }
  return kReplySuccess;
}

std::vector<std::string> SessionChannel::buildEnv() const {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  for (const auto& [name, value] : envVars_) env.push_back(name + "=" + value);
  env.push_back("TERM=" + (termType_.empty() ? std::string("xterm-256color") : termType_));
  if (!info_.Username.empty()) {
    std::array<char, 4096> buffer{};
    passwd account{};
    passwd* found = nullptr;
    if (::getpwnam_r(info_.Username.c_str(), &account, buffer.data(), buffer.size(), &found) == 0 && found) {
      env.push_back(std::string("USER=") + found->pw_name);
      env.push_back(std::string("LOGNAME=") + found->pw_name);
      env.push_back(std::string("HOME=") + found->pw_dir);
    }
  }
  env.push_back("TAV_SESSION=" + info_.TunnelSessionID);
  env.push_back("SSH_TAV_HOST_UUID=" + info_.HostUUID);
  env.push_back("SSH_TAV_USER=" + info_.Email);
  env.push_back("SSH_TAV_USER_UUID=" + info_.UserUuid);
  return env;
}

int SessionChannel::startProcess(const std::string& program, std::vector<std::string> args, bool terminal) {
  const TerminalSize size = ClampWindowSize(ptyCols_, ptyRows_);
  auto started = StartConsole(ConsoleSpec{.program = program,
                                          .args = std::move(args),
                                          .env = buildEnv(),
                                          .terminal = terminal,
                                          .cols = size.cols,
                                          .rows = size.rows});
  if (!started.ok()) {
    LogErrorf("Failed to start {} for session {}: {}", terminal ? "PTY" : "command", info_.ID, started.error());
    return kReplyFailure;
  }
  process_ = std::move(*started);
  watchOutput(process_->OutputFd());
  if (process_->ErrorFd() >= 0) watchOutput(process_->ErrorFd());
  return kReplySuccess;
}

void SessionChannel::watchOutput(int fd) {
  watched_[fd] = true;
  ssh_event_add_fd(event_, fd, POLLIN, onProcessOutput, this);
}

void SessionChannel::unwatchOutput() {
  for (const auto& [fd, open] : watched_) ssh_event_remove_fd(event_, fd);
  watched_.clear();
}

int SessionChannel::onProcessOutput(int fd, int, void* p) {
  SessionChannel& s = *self(p);
  if (!s.pumpOutput(fd)) {
    // Removed after the poll returns: the event's fd list is being walked now.
    s.watched_[fd] = false;
  }
  return 0;
}

bool SessionChannel::pumpOutput(int fd) {
  std::array<char, kOutputChunk> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      const bool isStderr = process_ && fd == process_->ErrorFd();
      const int written = isStderr ? ssh_channel_write_stderr(channel_, buffer.data(), static_cast<uint32_t>(n))
                                   : ssh_channel_write(channel_, buffer.data(), static_cast<uint32_t>(n));
      if (written == SSH_ERROR) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN: drained for now; 0 or EIO (a terminal whose last holder closed): the end.
    return n < 0 && errno == EAGAIN;
  }
}

void SessionChannel::Service() {
  if (agent_) agent_->Service();
  if (closeRequested_) {
    // After the callback that asked for it, so the open confirmation or the request's
    // reply goes first.
    closeRequested_ = false;
    if (ssh_channel_is_closed(channel_) == 0) {
      if (!closeNotice_.empty()) {
        ssh_channel_write(channel_, closeNotice_.data(), static_cast<uint32_t>(closeNotice_.size()));
      }
      ssh_channel_close(channel_);
    }
    return;
  }
  if (sftp_) {
    serviceSftp();
    return;
  }
  if (!process_ || exitSent_) return;
  std::erase_if(watched_, [this](const auto& entry) {
    if (entry.second) return false;
    ssh_event_remove_fd(event_, entry.first);
    return true;
  });
  const std::optional<ConsoleExit> exit = process_->Poll();
  if (!exit) return;
  // The process has ended: send what it wrote last, then its exit.
  for (const auto& [fd, open] : watched_) pumpOutput(fd);
  unwatchOutput();
  finishProcess(*exit);
}

void SessionChannel::serviceSftp() {
  if (!sftpReplies_.Empty() && ssh_channel_is_closed(channel_) == 0) {
    // Swapped out first: the write may run callbacks that add replies, which go out next.
    std::swap(sftpReplies_, sftpSending_);
    const std::string_view replies = sftpSending_.Bytes();
    if (ssh_channel_write(channel_, replies.data(), static_cast<uint32_t>(replies.size())) == SSH_ERROR) {
      sftpError_ = Error::New(ssh_get_error(session_));
    }
    sftpSending_.Clear();
  }
  if (sftpError_ || sftpInputEnded_ || ssh_channel_is_closed(channel_) != 0) endSftp();
}

void SessionChannel::endSftp() {
  if (sftpError_) LogWarnf("SFTP server error for session {}: {}", info_.ID, sftpError_);
  LogDebugf("SFTP subsystem ended for session {}", info_.ID);
  sftp_.reset();
  if (ssh_channel_is_closed(channel_) == 0) {
    // As OpenSSH's server reports its SFTP server's exit: scp (over SFTP) takes a
    // missing exit status for a failed copy.
    ssh_channel_request_send_exit_status(channel_, sftpError_ ? 1 : 0);
    ssh_channel_send_eof(channel_);
    ssh_channel_close(channel_);
  }
}

void SessionChannel::finishProcess(const ConsoleExit& exit) {
  exitSent_ = true;
  // Gone before the client learns of the end.
  if (isShell_ && agent_) agent_->Cleanup();
  if (ssh_channel_is_closed(channel_) == 0) {
    if (exit.signal) {
      ssh_channel_request_send_exit_signal(channel_, signalName(*exit.signal).c_str(), 0, "", "");
    } else {
      ssh_channel_request_send_exit_status(channel_, exit.code);
    }
    ssh_channel_send_eof(channel_);
    ssh_channel_close(channel_);
  }
  if (isShell_) {
    const std::string remote = info_.ClientIP.empty() ? info_.RemoteAddr : info_.ClientIP;
    const auto duration = std::chrono::round<std::chrono::seconds>(server_.TimeSource()->MonotonicNow() - startTime_);
    LogInfof("[AUDIT] Shell session ended: user={}, remote_ip={}, session={}, duration={}", info_.Username, remote,
             info_.ID, Dur(duration));
  }
}

}  // namespace corvane::ssh
