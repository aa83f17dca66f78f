/*
 * Serves one SSH session channel on its connection's thread. The constructor registers static
 * callbacks with this object as their userdata. libssh calls them while polling, and they record
 * the pty size, terminal type and env vars, then start either a console process (shell or exec) or
 * the SFTP service, never both on one channel. Service, called outside the callbacks, does the
 * work that must not happen inside them: closing on request, sending SFTP replies, dropping ended
 * output handles, and, once the process exits, draining its output and sending its exit. Process
 * output reaches the client through fds added to the shared ssh_event.
 */
#include "ssh/session_channel.h"

#include <array>

#include "core/format.h"
#include "logger/logger.h"
#include "ssh/request_rules.h"
#include "ssh/server.h"

namespace corvane::ssh {

using logger::LogDebugf;
using logger::LogErrorf;
using logger::LogInfof;
using logger::LogWarnf;

namespace {

// Returned to libssh from the request callbacks: 0 accepts the request and -1 refuses it.
constexpr int kReplySuccess = 0;
constexpr int kReplyFailure = -1;
// Each read moves at most 16 KiB; pumpOutput keeps reading until the handle has nothing more
// ready.
constexpr std::size_t kOutputChunk = 16 * 1024;
// Turns the userdata pointer set in the constructor back into the channel object.
SessionChannel* self(void* p) { return static_cast<SessionChannel*>(p); }

}  // namespace

SessionChannel::SessionChannel(Server& server, ssh_session session, ssh_event event, SessionInfo info)
    : server_(server),
      session_(session),
      event_(event),
      channel_(ssh_channel_new(session)),
      info_(std::move(info)),
      startTime_(server.TimeSource()->MonotonicNow()) {
  // libssh keeps the address of callbacks_ and of this object. The class is neither copyable nor
  // movable, since its copy operations are deleted, so these addresses hold for its lifetime.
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
  // Fills in the struct's size field, which libssh reads along with the callback pointers.
  ssh_callbacks_init(&callbacks_);
  // If channel creation failed, no callbacks are set and Finished reports the channel as done.
  if (channel_ != nullptr) ssh_set_channel_callbacks(channel_, &callbacks_);
}

SessionChannel::~SessionChannel() {
  // Output fds are removed from the shared event before the process that owns them is destroyed.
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
      // Feed only appends replies to sftpReplies_. After an error, further data is still counted
      // as consumed but is not fed.
      s.sftpError_ = s.sftp_->Feed(std::span(static_cast<const uint8_t*>(data), len), s.sftpReplies_);
    }
    return static_cast<int>(len);
  }
  // What the process no longer takes is dropped.
  if (s.process_) s.process_->WriteInput(std::string_view(static_cast<const char*>(data), len));
  return static_cast<int>(len);
}

void SessionChannel::onEof(ssh_session, ssh_channel, void* p) {
  SessionChannel& s = *self(p);
  // Set even without SFTP; only serviceSftp reads it, while sftp_ is set. With a process, EOF
  // closes its input.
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
  // A null name becomes "", which maps to no signal.
  const std::string name = signal != nullptr ? signal : "";
  const std::optional<int> number = SignalNumber(name);
  if (!number) {
    LogDebugf("Unknown signal {} for session {}", name, s.info_.ID);
    return;
  }
  // A shell running with a pty gets no signal; only exec commands and shells without a pty receive
  // one.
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
  // Stored unclamped; startProcess clamps the size when it starts the process.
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
  // One channel runs one thing: a shell, exec or subsystem request after either a process or SFTP
  // has started is refused.
  if (s.process_ || s.sftp_) return kReplyFailure;
  s.isShell_ = true;
  // The shell gets a terminal only if a pty request came before it.
  return s.startProcess(std::nullopt, s.hasPty_);
}

int SessionChannel::onExec(ssh_session, ssh_channel, const char* command, void* p) {
  SessionChannel& s = *self(p);
  if (s.process_ || s.sftp_) return kReplyFailure;
  const std::string text = command != nullptr ? command : "";
  LogDebugf("SSH exec request: {} (session: {})", text, s.info_.ID);
  if (!IsCommandAllowed(s.server_.GetConfig().AllowedCommands, text)) {
    LogWarnf("Command not allowed: {}", text);
    s.CloseNow("Command not allowed\n");
    // A refused command is still answered with success. CloseNow then writes the notice and closes
    // the channel at the next Service, after the reply has gone out.
    return kReplySuccess;
  }
  s.command_ = text;
  // exec never gets a terminal, even after a pty request.
  return s.startProcess(text, false);
}

int SessionChannel::onEnv(ssh_session, ssh_channel, const char* name, const char* value, void* p) {
  SessionChannel& s = *self(p);
  if (name == nullptr || value == nullptr) return kReplyFailure;
  // Blocked names are accepted but not stored, so the client sees success.
  if (IsBlockedEnvName(name)) {
    LogDebugf("Ignoring security-sensitive env var {} for session {}", name, s.info_.ID);
    return kReplySuccess;
  }
  // A repeated name overwrites the earlier value.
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
  // Checked after the name, so an unknown subsystem is refused with or without a running process.
  if (s.process_ || s.sftp_) return kReplyFailure;
  LogDebugf("Starting SFTP subsystem for session {}", s.info_.ID);
  auto started = StartSftpService();
  if (!started) {
    LogErrorf("Failed to create SFTP server for session {}: {}", s.info_.ID, started.error());
    return kReplyFailure;
  }
  s.sftp_ = std::move(*started);
  LogDebugf("SFTP server started for session {} (root: {})", s.info_.ID, s.sftp_->Root());
  return kReplySuccess;
}

void SessionChannel::onAgentRequest(ssh_session, ssh_channel, void* p) {
  // libssh sends no reply to this request (OpenSSH never asks for one): the outcome is
  // in the log.
  SessionChannel& s = *self(p);
  // Created once per channel; a repeated request only calls Enable again.
  if (!s.agent_) s.agent_ = std::make_unique<AgentForwarding>(s.session_, s.event_, s.info_.ID);
  s.agent_->Enable();
}

int SessionChannel::onWindowChange(ssh_session, ssh_channel, int cols, int rows, int, int, void* p) {
  SessionChannel& s = *self(p);
  // Negative sizes become 0 before the cast and so take the default, e.g. -5 by 30 gives 80 by 30,
  // and 12000 columns gives 9999.
  const TerminalSize size =
      ClampWindowSize(static_cast<uint32_t>(std::max(cols, 0)), static_cast<uint32_t>(std::max(rows, 0)));
  s.ptyCols_ = size.cols;
  s.ptyRows_ = size.rows;
  // Only a running pty shell is resized; otherwise the size is just kept for startProcess.
  if (s.process_ && s.hasPty_ && s.isShell_) {
    if (Error err = s.process_->Resize(size.cols, size.rows)) {
      LogWarnf("Failed to resize PTY for session {}: {}", s.info_.ID, err);
    } else {
      LogDebugf("Resized PTY for session {}: cols={}, rows={}", s.info_.ID, size.cols, size.rows);
    }
  }
  return kReplySuccess;
}

int SessionChannel::startProcess(std::optional<std::string> command, bool terminal) {
  // pty-req values are stored raw, so they are clamped here; with no pty request both are 0 and
  // the process gets 80 by 24.
  const TerminalSize size = ClampWindowSize(ptyCols_, ptyRows_);
  auto started = StartConsole(ConsoleRequest{.command = std::move(command),
                                             .terminal = terminal,
                                             .cols = size.cols,
                                             .rows = size.rows,
                                             .termType = termType_,
                                             .envVars = envVars_,
                                             .username = info_.Username,
                                             .tunnelSessionID = info_.TunnelSessionID,
                                             .hostUUID = info_.HostUUID,
                                             .email = info_.Email,
                                             .userUuid = info_.UserUuid},
                              info_.ID);
  if (!started.ok()) {
    LogErrorf("Failed to start {} for session {}: {}", terminal ? "PTY" : "command", info_.ID, started.error());
    return kReplyFailure;
  }
  process_ = std::move(*started);
  // The handles are read by onProcessOutput during the connection's polls; the stderr handle is
  // watched only when the process has a separate one.
  watchOutput(process_->OutputHandle());
  if (process_->ErrorHandle() != SSH_INVALID_SOCKET) watchOutput(process_->ErrorHandle());
  return kReplySuccess;
}

void SessionChannel::watchOutput(socket_t fd) {
  // true marks the handle as open; onProcessOutput sets it to false at its end, and Service
  // removes it.
  watched_[fd] = true;
  ssh_event_add_fd(event_, fd, POLLIN, onProcessOutput, this);
}

void SessionChannel::unwatchOutput() {
  for (const auto& [fd, open] : watched_) ssh_event_remove_fd(event_, fd);
  watched_.clear();
}

int SessionChannel::onProcessOutput(socket_t fd, int, void* p) {
  SessionChannel& s = *self(p);
  if (!s.pumpOutput(fd)) {
    // Removed after the poll returns: the event's fd list is being walked now.
    s.watched_[fd] = false;
  }
  // Returns 0 in either case; the handle is taken off the event later, by Service.
  return 0;
}

bool SessionChannel::pumpOutput(socket_t fd) {
  std::array<char, kOutputChunk> buffer{};
  for (;;) {
    // An empty result ends the handle, 0 means nothing is ready now, and any other value is the
    // number of bytes read.
    const std::optional<std::size_t> n = process_->ReadOutput(fd, buffer);
    if (!n) return false;
    if (*n == 0) return true;
    const bool isStderr = fd == process_->ErrorHandle();
    const int written = isStderr ? ssh_channel_write_stderr(channel_, buffer.data(), static_cast<uint32_t>(*n))
                                 : ssh_channel_write(channel_, buffer.data(), static_cast<uint32_t>(*n));
    // A failed write counts as the end of that handle.
    if (written == SSH_ERROR) return false;
  }
}

void SessionChannel::Service() {
  // The agent is serviced on every call, before any other work.
  if (agent_) agent_->Service();
  if (closeRequested_) {
    // After the callback that asked for it, so the open confirmation or the request's
    // reply goes first.
    closeRequested_ = false;
    // If the client has already closed the channel, only the flag is cleared.
    if (ssh_channel_is_closed(channel_) == 0) {
      if (!closeNotice_.empty()) {
        ssh_channel_write(channel_, closeNotice_.data(), static_cast<uint32_t>(closeNotice_.size()));
      }
      ssh_channel_close(channel_);
    }
    // Nothing else is done this round, whether a process or SFTP is running.
    return;
  }
  if (sftp_) {
    serviceSftp();
    return;
  }
  // Once the exit has been sent nothing more is done; the channel is then closed, so Finished
  // reports true.
  if (!process_ || exitSent_) return;
  // Handles marked ended inside a callback are taken off the event here, outside the poll that
  // walks the fd list.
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
  // Written only while the channel is open; if it is closed, the replies are dropped along with
  // the service.
  if (!sftpReplies_.Empty() && ssh_channel_is_closed(channel_) == 0) {
    // Swapped out first: the write may run callbacks that add replies, which go out next.
    std::swap(sftpReplies_, sftpSending_);
    const std::string_view replies = sftpSending_.Bytes();
    if (ssh_channel_write(channel_, replies.data(), static_cast<uint32_t>(replies.size())) == SSH_ERROR) {
      sftpError_ = Error::New(ssh_get_error(session_));
    }
    // Cleared but kept as the spare buffer, so the next swap reuses its storage.
    sftpSending_.Clear();
  }
  // Ends on a feed or write error, on client EOF or on close. Replies built before EOF go out
  // first, because the write comes before this check.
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
  // Set first, so Service stops polling this process even when the channel is already closed.
  exitSent_ = true;
  // Gone before the client learns of the end.
  if (isShell_ && agent_) agent_->Cleanup();
  if (ssh_channel_is_closed(channel_) == 0) {
    if (!exit.notice.empty()) {
      ssh_channel_write(channel_, exit.notice.data(), static_cast<uint32_t>(exit.notice.size()));
    }
    if (!exit.signal.empty()) {
      // Sent as a signal exit without a core dump, with an empty message and language.
      ssh_channel_request_send_exit_signal(channel_, exit.signal.c_str(), 0, "", "");
    } else {
      ssh_channel_request_send_exit_status(channel_, exit.code);
    }
    ssh_channel_send_eof(channel_);
    ssh_channel_close(channel_);
  }
  if (isShell_) {
    // ClientIP is preferred; the connection's remote address is used when it is empty.
    const std::string remote = info_.ClientIP.empty() ? info_.RemoteAddr : info_.ClientIP;
    // Rounded to whole seconds of monotonic time since the channel was constructed, not since the
    // shell started.
    const auto duration = std::chrono::round<std::chrono::seconds>(server_.TimeSource()->MonotonicNow() - startTime_);
    LogInfof("[AUDIT] Shell session ended: user={}, remote_ip={}, session={}, duration={}", info_.Username, remote,
             info_.ID, Dur(duration));
  }
}

}  // namespace corvane::ssh
