/*
 * Builds a connected pair of loopback TCP sockets and offers plain send, receive, shutdown, close
 * and non-blocking calls on such sockets, plus a way to hand one to asio as a stream.
 * NewSocketPair listens on an ephemeral loopback port, connects to it, and then accepts only the
 * connection whose peer address equals the connecting socket's own address, so another local
 * connection cannot take its place. OwnedSocket closes each socket on every error path. Only a
 * finished pair is released to the caller, who then owns both handles; AdoptSocket takes one of
 * them over.
 */
#include "ssh/local_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <climits>

#include "core/socket_stream.h"
#include "ssh/windows/socket_io.h"

namespace corvane::ssh {

namespace {

// Connections that are not ours are refused this many times before the pair is given
// up; each accept waits at most kAcceptWaitMs.
constexpr int kAcceptAttempts = 8;
// 2000 ms becomes a timeval of 2 seconds and 0 microseconds.
constexpr long kAcceptWaitMs = 2000;

// Must run right after the failing socket call, because the next Winsock call may overwrite
// WSAGetLastError.
Error socketError(std::string_view context) {
  return Error::Wrap(context, Error::FromCode(ErrorCode(::WSAGetLastError(), boost::system::system_category())));
}

// A socket closed on every way out unless released.
class OwnedSocket {
 public:
  explicit OwnedSocket(SOCKET socket = INVALID_SOCKET) : socket_(socket) {}
  ~OwnedSocket() {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
  }
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;
  SOCKET Get() const { return socket_; }
  // Hands the socket to the caller; the destructor then sees INVALID_SOCKET and closes nothing.
  SOCKET Release() { return std::exchange(socket_, INVALID_SOCKET); }

 private:
  SOCKET socket_;
};

// Ports and addresses are compared as stored in network byte order, so no conversion is needed.
bool sameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// The next connection on listener that comes from expected; others are closed.
Result<SOCKET> acceptFrom(SOCKET listener, const sockaddr_in& expected) {
  for (int attempt = 0; attempt < kAcceptAttempts; ++attempt) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(listener, &readable);
    timeval wait{.tv_sec = kAcceptWaitMs / 1000, .tv_usec = (kAcceptWaitMs % 1000) * 1000};
    // Winsock ignores the first argument of select. A timeout counts as a failure at once; the
    // attempts are used up only by connections from other endpoints.
    const int ready = ::select(0, &readable, nullptr, nullptr, &wait);
    if (ready == SOCKET_ERROR) return socketError("failed to wait for the socket pair");
    if (ready == 0) return Error::New("failed to create socket pair: no connection");
    sockaddr_in peer{};
    int peerSize = sizeof(peer);
    OwnedSocket accepted(::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerSize));
    if (accepted.Get() == INVALID_SOCKET) return socketError("failed to accept the socket pair");
    // A foreign connection is closed by OwnedSocket's destructor as the loop goes round, so up to
    // eight of them can be refused before giving up.
    if (!sameEndpoint(peer, expected)) continue;
    ::SetHandleInformation(reinterpret_cast<HANDLE>(accepted.Get()), HANDLE_FLAG_INHERIT, 0);
    // newSocket's no-inherit flag covers only sockets it creates, so inheritance is cleared here
    // on the accepted one.
    return accepted.Release();
  }
  return Error::New("failed to create socket pair: other programs kept connecting");
}

// Sockets are made without inheritance: a console process must not hold a connection's
// socket open.
SOCKET newSocket() {
  return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

void noDelay(SOCKET socket) {
  const BOOL on = TRUE;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
}

}  // namespace

// Leaving sin_port at 0 lets the system pick a free port; getsockname then writes that port back
// into address so that connect targets it. A backlog of 1 is enough for the single expected
// connection. The blocking connect completes once the loopback connection is queued, before accept
// runs. The listener is closed when the function returns, whether it succeeds or fails.
Result<SocketPair> NewSocketPair() {
  OwnedSocket listener(newSocket());
  if (listener.Get() == INVALID_SOCKET) return socketError("failed to create socket pair");
  // No other socket may bind the same port while the pair is made.
  const BOOL exclusive = TRUE;
  ::setsockopt(listener.Get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof(exclusive));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof(address);
  if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      ::listen(listener.Get(), 1) != 0) {
    return socketError("failed to create socket pair");
  }
  OwnedSocket connecting(newSocket());
  if (connecting.Get() == INVALID_SOCKET ||
      ::connect(connecting.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    return socketError("failed to connect the socket pair");
  }
  sockaddr_in own{};
  size = sizeof(own);
  // The connecting socket's own ephemeral address is what the accepted peer must match.
  if (::getsockname(connecting.Get(), reinterpret_cast<sockaddr*>(&own), &size) != 0) {
    return socketError("failed to create socket pair");
  }
  auto accepted = acceptFrom(listener.Get(), own);
  if (!accepted) return accepted.error();
  // Nagle's delay is turned off on both ends so that small writes go out at once.
  noDelay(connecting.Get());
  noDelay(*accepted);
  return SocketPair{.first = connecting.Release(), .second = *accepted};
}

Result<Stream> AdoptSocket(socket_t socket, asio::any_io_executor executor, TimeSourcePtr time) {
  asio::ip::tcp::socket tcp(executor);
  ErrorCode assignError;
  // On success asio owns the socket and closes it later; on failure it is closed here, so the
  // caller never keeps a handle it has given away.
  tcp.assign(asio::ip::tcp::v4(), socket, assignError);
  if (assignError) {
    ::closesocket(socket);
    return Errorf("failed to bridge SSH connection: {}", assignError.message());
  }
  return MakeTcpStream(std::move(tcp), std::move(time));
}

// Ends both directions without freeing the handle; CloseSocket still has to release it.
void ShutdownSocket(socket_t socket) { ::shutdown(socket, SD_BOTH); }

// Resets the caller's variable, so a second call is a no-op.
void CloseSocket(socket_t& socket) {
  if (socket != SSH_INVALID_SOCKET) ::closesocket(socket);
  socket = SSH_INVALID_SOCKET;
}

bool SendAll(socket_t socket, std::string_view data) {
  while (!data.empty()) {
    // send takes an int length, so larger data goes in INT_MAX-sized chunks.
    const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
    const int n = ::send(socket, data.data(), chunk, 0);
    // A return of 0 is treated as a failure so that the loop cannot spin without progress.
    if (n == SOCKET_ERROR || n == 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::size_t> ReceiveSome(socket_t socket, std::span<char> buffer) {
  const int n = ::recv(socket, buffer.data(), static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX)), 0);
  // recv returning 0 means the peer closed in order; it falls through to nullopt along with errors
  // other than WSAEWOULDBLOCK.
  if (n > 0) return static_cast<std::size_t>(n);
  if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) return std::size_t{0};
  return std::nullopt;
}

Error SetNonBlocking(socket_t socket) {
  u_long on = 1;
  // FIONBIO with a nonzero value turns on non-blocking mode; an empty Error means success.
  if (::ioctlsocket(socket, FIONBIO, &on) != 0) return socketError("failed to make a socket non-blocking");
  return {};
}

}  // namespace corvane::ssh
