/*
 * Forwards the client's SSH agent through a Unix socket in a private temporary directory. Enable
 * creates and listens on the socket and registers it with the connection's libssh event. The
 * listener callback only records accepted connections; Service, called from the connection's loop,
 * opens an auth-agent channel for each and frees relays that are done, so channels are opened and
 * freed outside event callbacks. Each Relay copies local bytes to its channel and channel bytes to
 * its socket, tracking each direction's end.
 */
#include "ssh/agent_forwarding.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "logger/logger.h"
#include "ssh/request_rules.h"

namespace corvane::ssh {

using logger::LogDebugf;
using logger::LogWarnf;

namespace {

// At most 16 KiB per recv; OnLocalData loops until the socket is drained.
constexpr std::size_t kRelayChunk = 16 * 1024;
constexpr int kWriteWaitMs = 100;
constexpr int kWriteAttempts = 50;  // a local peer that reads nothing for 5 s is dropped

std::string errnoText(int err) { return std::strerror(err); }

// Writes all of data to a non-blocking socket, waiting a bounded time for room.
bool sendAll(int fd, const char* data, std::size_t size) {
  // waits counts only the rounds with no room, and progress never resets it, so the 5 s bound
  // covers the whole write. MSG_NOSIGNAL makes a closed peer return EPIPE rather than raise
  // SIGPIPE; that, a return of 0 or any other error gives false.
  for (int waits = 0; size > 0;) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && ++waits <= kWriteAttempts) {
      pollfd wait{.fd = fd, .events = POLLOUT, .revents = 0};
      ::poll(&wait, 1, kWriteWaitMs);
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

// One local connection and its channel to the client's agent.
struct AgentForwarding::Relay {
  int fd = -1;
  ssh_channel channel = nullptr;
  ssh_channel_callbacks_struct callbacks{};
  bool watched = false;      // fd is in the event
  bool localEnded = false;   // the local side is done sending (end sent on the channel)
  bool remoteEnded = false;  // the client's agent is done sending (local side shut for writing)
  // Once set, channel data is dropped and Service frees the relay.
  bool failed = false;       // either side broke, or the channel closed

  static int OnLocalData(int fd, int, void* p) {
    auto& relay = *static_cast<Relay*>(p);
    std::array<char, kRelayChunk> buffer{};
    for (;;) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n > 0) {
        if (ssh_channel_write(relay.channel, buffer.data(), static_cast<uint32_t>(n)) == SSH_ERROR) {
          relay.failed = true;
          return 0;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // Drained for now; the fd stays watched.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
      // End (or error) of the local side: the channel gets its end of data. The fd is
      // taken out of the event by Service, after this poll.
      relay.localEnded = true;
      if (n < 0) relay.failed = true;
      // No end of data is sent on a channel that is already closed.
      if (ssh_channel_is_closed(relay.channel) == 0) ssh_channel_send_eof(relay.channel);
      return 0;
    }
  }
  // Returns len even after a failure, so libssh counts the data as consumed while it is dropped.
  static int OnChannelData(ssh_session, ssh_channel, void* data, uint32_t len, int, void* p) {
    auto& relay = *static_cast<Relay*>(p);
    if (!relay.failed && !sendAll(relay.fd, static_cast<const char*>(data), len)) relay.failed = true;
    return static_cast<int>(len);
  }
  // Shuts only the write side, so the local client reads end of file but may still send.
  static void OnChannelEof(ssh_session, ssh_channel, void* p) {
    auto& relay = *static_cast<Relay*>(p);
    relay.remoteEnded = true;
    ::shutdown(relay.fd, SHUT_WR);
  }
  static void OnChannelClose(ssh_session, ssh_channel, void* p) { static_cast<Relay*>(p)->failed = true; }

  // One ended direction alone keeps the relay open; both must end, or one side must break.
  bool Done() const { return failed || (localEnded && remoteEnded); }
};

AgentForwarding::AgentForwarding(ssh_session session, ssh_event event, std::string sessionID)
    : session_(session), event_(event), sessionID_(std::move(sessionID)) {}

// Cleanup removes the listener first; accepted descriptors that never got a relay are closed
// directly.
AgentForwarding::~AgentForwarding() {
  Cleanup();
  for (const int fd : accepted_) ::close(fd);
  for (auto& relay : relays_) closeRelay(*relay);
}

bool AgentForwarding::Enable() {
  if (Enabled()) {
    LogDebugf("Agent forwarding already enabled for session {}", sessionID_);
    return true;
  }
  std::error_code tempError;
  // mkdtemp replaces the trailing XXXXXX in place and creates the directory.
  const std::filesystem::path temp = std::filesystem::temp_directory_path(tempError);
  std::string pattern = (temp / (AgentDirectoryPrefix(sessionID_) + "XXXXXX")).string();
  if (tempError || ::mkdtemp(pattern.data()) == nullptr) {
    LogWarnf("Failed to create temp dir for agent socket (session {}): {}", sessionID_,
             tempError ? tempError.message() : errnoText(errno));
    return false;
  }
  directory_ = pattern;
  // Any later failure removes the directory, and any socket in it, and clears directory_.
  auto fail = [this]() {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
    directory_.clear();
    return false;
  };
  if (::chmod(directory_.c_str(), 0700) != 0) {
    LogWarnf("Failed to set temp dir permissions for agent socket (session {}): {}", sessionID_, errnoText(errno));
    return fail();
  }
  const std::string path = directory_ + "/agent.sock";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // sun_path must also hold the terminating NUL, hence the >= test.
  if (path.size() >= sizeof(address.sun_path) || fd < 0) {
    LogWarnf("Failed to create agent socket (session {}): {}", sessionID_,
             fd < 0 ? errnoText(errno) : "socket path too long");
    if (fd >= 0) ::close(fd);
    return fail();
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    LogWarnf("Failed to create agent socket (session {}): {}", sessionID_, errnoText(errno));
    ::close(fd);
    return fail();
  }
  // Only the owner may use the socket file, inside a directory only the owner may enter.
  if (::chmod(path.c_str(), 0600) != 0) {
    LogWarnf("Failed to set agent socket permissions (session {}): {}", sessionID_, errnoText(errno));
    ::close(fd);
    return fail();
  }
  // Set only after every step succeeded, so Cleanup's listenFd_ < 0 test also covers a failed
  // Enable.
  listenFd_ = fd;
  socketPath_ = path;
  ssh_event_add_fd(event_, listenFd_, POLLIN, onListener, this);
  LogDebugf("Agent forwarding enabled for session {} (socket: {})", sessionID_, socketPath_);
  return true;
}

int AgentForwarding::onListener(int fd, int, void* p) {
  auto& self = *static_cast<AgentForwarding*>(p);
  for (;;) {
    // Accepts every pending connection; the new fds are non-blocking so relay reads can drain
    // them.
    const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client >= 0) {
      self.accepted_.push_back(client);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      LogDebugf("Agent socket accept error for session {}: {}", self.sessionID_, errnoText(errno));
    }
    return 0;
  }
}

void AgentForwarding::Service() {
  // std::exchange takes the list and leaves accepted_ empty for the next listener callbacks.
  for (const int fd : std::exchange(accepted_, {})) openRelay(fd);
  for (auto it = relays_.begin(); it != relays_.end();) {
    Relay& relay = **it;
    // An ended local fd leaves the event, or a socket readable at end of file would fire on every
    // poll.
    if (relay.watched && relay.localEnded) {
      ssh_event_remove_fd(event_, relay.fd);
      relay.watched = false;
    }
    if (!relay.Done()) {
      ++it;
      continue;
    }
    closeRelay(relay);
    it = relays_.erase(it);
  }
}

// On failure the local connection is closed at once. userdata points at the heap Relay, whose
// address stays fixed while relays_ grows.
void AgentForwarding::openRelay(int fd) {
  auto relay = std::make_unique<Relay>();
  relay->fd = fd;
  relay->channel = ssh_channel_new(session_);
  if (relay->channel == nullptr || ssh_channel_open_auth_agent(relay->channel) != SSH_OK) {
    LogDebugf("Failed to open agent channel for session {}: {}", sessionID_, ssh_get_error(session_));
    if (relay->channel != nullptr) ssh_channel_free(relay->channel);
    ::close(fd);
    return;
  }
  relay->callbacks.userdata = relay.get();
  relay->callbacks.channel_data_function = Relay::OnChannelData;
  relay->callbacks.channel_eof_function = Relay::OnChannelEof;
  relay->callbacks.channel_close_function = Relay::OnChannelClose;
  // Fills in the struct's size field, which must be set before ssh_set_channel_callbacks.
  ssh_callbacks_init(&relay->callbacks);
  ssh_set_channel_callbacks(relay->channel, &relay->callbacks);
  ssh_event_add_fd(event_, fd, POLLIN, Relay::OnLocalData, relay.get());
  relay->watched = true;
  LogDebugf("Agent channel opened for session {}", sessionID_);
  relays_.push_back(std::move(relay));
}

// The relay leaves the event and its callbacks are detached before the channel is closed and
// freed, so no callback reaches it during teardown.
void AgentForwarding::closeRelay(Relay& relay) {
  if (relay.watched) ssh_event_remove_fd(event_, relay.fd);
  relay.watched = false;
  LogDebugf("Agent channel closed for session {}", sessionID_);
  ssh_remove_channel_callbacks(relay.channel, &relay.callbacks);
  if (ssh_channel_is_closed(relay.channel) == 0) ssh_channel_close(relay.channel);
  ssh_channel_free(relay.channel);
  relay.channel = nullptr;
  ::close(relay.fd);
  relay.fd = -1;
}

// Calling it again does nothing. Relays already open keep running.
void AgentForwarding::Cleanup() {
  if (listenFd_ < 0) return;
  ssh_event_remove_fd(event_, listenFd_);
  ::close(listenFd_);
  listenFd_ = -1;
  if (!socketPath_.empty()) {
    ::unlink(socketPath_.c_str());
    socketPath_.clear();
  }
  // Never removes the current or root directory.
  if (directory_.empty() || directory_ == "." || directory_ == "/") return;
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
  directory_.clear();
}

}  // namespace corvane::ssh
