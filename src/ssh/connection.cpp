/*
 * Runs one SSH server connection on its own thread. run accepts the socket into libssh, performs
 * the key exchange and authenticates by password through a callback. It then polls the session and
 * services each session channel until one finishes or the session closes. The libssh callbacks
 * reach the thread's state through a ConnectionState passed as userdata. Other threads use
 * RequestStop, Join and HandshakeError: stop_, with socketOpen_ under wakeMu_, lets RequestStop
 * shut the socket down only while run still owns it, and result_ under resultMu_ carries a
 * handshake failure out.
 */
#include "ssh/connection.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <ctime>
#include <list>

#include "core/blocking.h"
#include "logger/logger.h"
#include "ssh/local_socket.h"
#include "ssh/server.h"
#include "ssh/session_channel.h"
#include "ssh/ssh_library.h"

namespace corvane::ssh {

using logger::LogDebugf;
using logger::LogErrorf;
using logger::LogWarnf;

namespace {

// Poll timeout; it bounds how long the loop takes to notice stop_, the handshake deadline or the
// end of the close grace.
constexpr int kPollMs = 100;
constexpr auto kCloseGrace = std::chrono::seconds(2);
constexpr char kRemoteAddress[] = "pipe";

// The state of one connection thread, reachable from libssh's callbacks.
struct ConnectionState {
  Server& server;
  const std::string& sessionID;
  ssh_session session = nullptr;
  ssh_event event = nullptr;
  std::optional<AuthResult> auth;
  std::list<std::unique_ptr<SessionChannel>> channels;
  // Counts only successful reservations, so the release loop at the end of run returns exactly
  // that many.
  int reservedChannels = 0;
};

int onPassword(ssh_session, const char* user, const char* password, void* p) {
  auto& state = *static_cast<ConnectionState*>(p);
  // A null user or password is passed on as an empty string; the remote address is always the
  // fixed text.
  auto checked = state.server.Credentials().AuthenticatePassword(user != nullptr ? user : "",
                                                                 password != nullptr ? password : "", kRemoteAddress);
  if (!checked.ok()) return SSH_AUTH_DENIED;
  state.auth = std::move(*checked);
  return SSH_AUTH_SUCCESS;
}

ssh_channel onSessionChannel(ssh_session, void* p) {
  auto& state = *static_cast<ConnectionState*>(p);
  // A session channel requested before authentication is refused by returning null.
  if (!state.auth) return nullptr;
  SessionInfo info{.ID = fmt::format("{}-{}", kRemoteAddress, std::time(nullptr)),
                   .TunnelSessionID = state.auth->sessionID,
                   .HostUUID = state.server.HostUUID(),
                   .Username = state.auth->username,
                   .RemoteAddr = kRemoteAddress,
                   .ClientIP = state.auth->clientIP,
                   .Email = state.auth->email,
                   .UserUuid = state.auth->userUuid};
  auto channel = std::make_unique<SessionChannel>(state.server, state.session, state.event, std::move(info));
  if (channel->Channel() == nullptr) {
    LogErrorf("Failed to accept channel: {}", ssh_get_error(state.session));
    return nullptr;
  }
  if (!state.server.ReserveSessionChannel()) {
    LogWarnf("Maximum sessions reached ({}), rejecting connection from {}", state.server.GetConfig().MaxSessions,
             kRemoteAddress);
    // Accepted, then closed at once by the loop: the channel must exist to be closed.
    channel->Reject();
  } else {
    ++state.reservedChannels;
    LogDebugf("SSH session started: {}", channel->Info().ID);
  }
  ssh_channel result = channel->Channel();
  // Rejected channels are kept as well, so the loop services and closes them along with the rest.
  state.channels.push_back(std::move(channel));
  return result;
}

bool sessionAlive(ssh_session session) {
  return ssh_is_connected(session) != 0 && (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
}

}  // namespace

Connection::Connection(std::shared_ptr<Server> server, socket_t socket, std::string sessionID)
    : server_(std::move(server)), socket_(socket), sessionID_(std::move(sessionID)) {}

Connection::~Connection() {
  // Requests the stop first so that run's loop sees stop_ and exits; otherwise the join would wait
  // for the connection to end by itself.
  RequestStop();
  Join();
}

void Connection::Start() {
  thread_ = std::thread([this] {
    run();
    EndBlockingWork();
  });
}

void Connection::RequestStop() {
  stop_ = true;
  const std::lock_guard lock(wakeMu_);
  // The socket is shut down only while run still owns it; releaseSocket clears the flag under the
  // same lock before the handles close the socket, so this cannot reach a reused socket number.
  if (socketOpen_) ShutdownSocket(socket_);
}

void Connection::releaseSocket() {
  const std::lock_guard lock(wakeMu_);
  socketOpen_ = false;
}

void Connection::Join() {
  // joinMu_ keeps concurrent callers from both joining the thread.
  const std::lock_guard lock(joinMu_);
  if (thread_.joinable()) thread_.join();
}

Error Connection::HandshakeError() const {
  const std::lock_guard lock(resultMu_);
  return result_;
}

void Connection::run() {
  auto fail = [this](const std::string& reason) {
    LogErrorf("SSH handshake failed for session {}: {}", sessionID_, reason);
    const std::lock_guard lock(resultMu_);
    result_ = Wrapf(Error::New(reason), "SSH handshake failed");
  };
  // The deadline starts before the accept and the key exchange, but it is checked only in the poll
  // loop, while the connection is unauthenticated.
  const MonotonicTime deadline = server_->TimeSource()->After(Server::kHandshakeTimeout);
  LibraryHandles handles;
  // Declared after the handles, so it runs before they close the socket: closing it
  // ends the bridge's copy, and a socket number may be reused once closed.
  struct SocketRelease {
    Connection& connection;
    ~SocketRelease() { connection.releaseSocket(); }
  } const release{*this};
  Error accepted = AcceptConnection(*server_, socket_, handles);
  if (accepted) {
    fail(accepted.Text());
    return;
  }
  ConnectionState state{.server = *server_, .sessionID = sessionID_, .session = handles.session};
  ssh_server_callbacks_struct callbacks{};
  callbacks.userdata = &state;
  callbacks.auth_password_function = onPassword;
  callbacks.channel_open_request_session_function = onSessionChannel;
  ssh_callbacks_init(&callbacks);
  ssh_set_server_callbacks(handles.session, &callbacks);
  ssh_set_auth_methods(handles.session, SSH_AUTH_METHOD_PASSWORD);

  if (ssh_handle_key_exchange(handles.session) != SSH_OK) {
    // When stop_ is set, the failure is reported as a server stop instead of libssh's error text.
    fail(stop_ ? "server stopped" : ssh_get_error(handles.session));
    return;
  }
  handles.event = ssh_event_new();
  state.event = handles.event;
  ssh_event_add_session(handles.event, handles.session);

  bool established = false;
  std::optional<MonotonicTime> closing;
  while (!stop_) {
    // A poll error ends the loop only when the session is also gone; otherwise the loop polls
    // again.
    if (ssh_event_dopoll(handles.event, kPollMs) == SSH_ERROR && !sessionAlive(handles.session)) break;
    if (!state.auth) {
      if (!sessionAlive(handles.session)) {
        fail("connection closed before authentication");
        break;
      }
      if (server_->TimeSource()->MonotonicNow() > deadline) {
        fail("authentication not completed within the handshake time");
        break;
      }
      // Channels are not serviced until a password has been accepted.
      continue;
    }
    if (!established) {
      established = true;
      LogDebugf("SSH direct connection established for session {}: {}", sessionID_, state.auth->username);
    }
    for (auto& channel : state.channels) channel->Service();
    for (auto& channel : state.channels) {
      // Rejected channels never start the close, and once closing is set no later channel restarts
      // the grace period.
      if (closing || channel->Rejected() || !channel->Finished()) continue;
      // One finished session channel ends its connection, once the client has had a
      // moment to read the exit and close its side.
      LogDebugf("Session {} ended, closing SSH connection from {}", channel->Info().ID, kRemoteAddress);
      closing = server_->TimeSource()->After(kCloseGrace);
    }
    if (!sessionAlive(handles.session)) break;
    if (closing && server_->TimeSource()->MonotonicNow() > *closing) break;
  }
  // Channels are destroyed before the reservations are returned and before the handles close the
  // session at scope exit.
  state.channels.clear();
  for (int i = 0; i < state.reservedChannels; ++i) server_->ReleaseSessionChannel();
  LogDebugf("SSH direct connection ended for session {}", sessionID_);
}

}  // namespace corvane::ssh
