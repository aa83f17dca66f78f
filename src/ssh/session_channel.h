#pragma once
// One accepted "session" channel of an SSH connection: its requests ("pty-req", "env",
// "shell", "exec", "subsystem", "window-change", "signal", "auth-agent-req@openssh.com")
// and the process or the SFTP server it runs.
// Lives on its connection's thread; libssh calls it through channel callbacks.

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/time_source.h"
#include "ssh/agent_forwarding.h"
#include "ssh/console.h"
#include "ssh/credentials.h"
#include "ssh/sftp_service.h"

namespace corvane::ssh {

class Server;

// What a channel knows of its connection.
struct SessionInfo {
  std::string ID;  // remote address text, "-", Unix seconds
  std::string TunnelSessionID;
  std::string HostUUID;
  std::string Username;
  std::string RemoteAddr;
  std::string ClientIP;
  std::string Email;
  std::string UserUuid;
};

class SessionChannel {
 public:
  SessionChannel(Server& server, ssh_session session, ssh_event event, SessionInfo info);
  ~SessionChannel();
  SessionChannel(const SessionChannel&) = delete;
  SessionChannel& operator=(const SessionChannel&) = delete;

  // The libssh channel this object serves (created here, freed with it).
  ssh_channel Channel() const { return channel_; }
  const SessionInfo& Info() const { return info_; }

  // Moves the process's output to the client and, once the process has ended and its
  // output is drained, sends its exit and closes the channel.
  void Service();
  // The channel is closed (by either side).
  bool Finished() const;
  // Closes the channel at the next Service, after writing notice (no process runs).
  void CloseNow(std::string notice = {});
  // Closes the channel for being over the server's limit: unlike a channel that has
  // served, it does not end its connection.
  void Reject() {
    rejected_ = true;
    CloseNow();
  }
  bool Rejected() const { return rejected_; }

 private:
  static int onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* self);
  static void onEof(ssh_session, ssh_channel, void* self);
  static void onClose(ssh_session, ssh_channel, void* self);
  static void onSignal(ssh_session, ssh_channel, const char* signal, void* self);
  static int onPtyRequest(ssh_session, ssh_channel, const char* term, int cols, int rows, int pxWidth, int pxHeight,
                          void* self);
  static int onShell(ssh_session, ssh_channel, void* self);
  static int onExec(ssh_session, ssh_channel, const char* command, void* self);
  static int onEnv(ssh_session, ssh_channel, const char* name, const char* value, void* self);
  static int onSubsystem(ssh_session, ssh_channel, const char* subsystem, void* self);
  static void onAgentRequest(ssh_session, ssh_channel, void* self);
  static int onWindowChange(ssh_session, ssh_channel, int cols, int rows, int pxWidth, int pxHeight, void* self);
  static int onProcessOutput(socket_t fd, int revents, void* self);

  // The command of "exec", or the shell (none).
  int startProcess(std::optional<std::string> command, bool terminal);
  // Reads what fd has now and sends it; false at its end.
  bool pumpOutput(socket_t fd);
  void watchOutput(socket_t fd);
  void unwatchOutput();
  void finishProcess(const ConsoleExit& exit);
  // Sends the SFTP server's replies; closes the channel once the client is done.
  void serviceSftp();
  void endSftp();

  Server& server_;
  ssh_session session_;
  ssh_event event_;
  ssh_channel channel_;
  ssh_channel_callbacks_struct callbacks_{};
  SessionInfo info_;
  MonotonicTime startTime_;

  std::string termType_;
  uint32_t ptyCols_ = 0;
  uint32_t ptyRows_ = 0;
  bool hasPty_ = false;
  std::map<std::string, std::string> envVars_;
  std::string command_;
  bool isShell_ = false;

  std::unique_ptr<ConsoleProcess> process_;
  std::unique_ptr<SftpService> sftp_;
  // Until the shell ends (or the channel goes, for a channel that never ran one).
  std::unique_ptr<AgentForwarding> agent_;
  sftp::ReplyBuffer sftpReplies_;  // filled by onData, sent by Service
  sftp::ReplyBuffer sftpSending_;  // what Service is writing; its storage is kept for the next
  Error sftpError_;
  bool sftpInputEnded_ = false;
  std::map<socket_t, bool> watched_;  // output handle → still open
  bool exitSent_ = false;
  bool closeRequested_ = false;
  bool rejected_ = false;
  std::string closeNotice_;
};

}  // namespace corvane::ssh
