/*
 * Plays the agent side of a tunnel for tests. It runs its own io_context on a thread, dials a TLS
 * server on loopback, and wraps the connection in a yamux client session. In a session tunnel,
 * each stream the peer opens is echoed. In a persistent tunnel, a routing header is read first,
 * then the stream is web-proxied or echoed. Public methods run coroutines on the loop and wait for
 * them with a limit, and what the handlers record is kept in seen_ under its mutex.
 */
#include "fake_agent.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <future>
#include <sstream>
#include <vector>

#include "core/copy.h"
#include "core/format.h"
#include "core/socket_stream.h"
#include "core/tls_stream.h"
#include "testing/test_pki.h"
#include "yamux/config.h"

namespace corvane::devstack {

namespace {

using tcp = asio::ip::tcp;

constexpr std::string_view kWebProxyPrefix = "ptunnel-webproxy-";

// Echoes whatever a read returned before looking at its error, and stops once it has echoed a
// chunk containing '!', so a client can end the echo in-band.
Awaitable<void> echo(Stream& stream) {
  std::vector<char> buffer(32 * 1024);
  for (;;) {
    auto [readError, n] = co_await stream.async_read_some(asio::buffer(buffer), kUseAwaitableTuple);
    if (n > 0) {
      auto [writeError, written] =
          co_await asio::async_write(stream, asio::buffer(buffer.data(), n), kUseAwaitableTuple);
      if (writeError) break;
    }
    if (readError || std::string_view(buffer.data(), n).find('!') != std::string_view::npos) break;
  }
}

Awaitable<void> serveStream(Stream stream) {
  co_await echo(stream);
  stream.Close();
}

// Accepts until an Accept fails; each stream runs in the shared group so the destructor can wait
// for it.
Awaitable<void> acceptStreams(yamux::Session& session, TaskGroup& tasks) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await session.Accept();
    if (!stream.ok()) co_return;
    tasks.Spawn(executor, serveStream(std::move(*stream)));
  }
}

// On success only the send side is shut, so the peer sees EOF while the other direction keeps
// flowing; on failure both streams are closed.
Awaitable<void> copyThenHalfClose(Stream& dst, Stream& src) {
  const CopyResult copied = co_await Copy(dst, src);
  if (copied.ok()) {
    dst.ShutdownSend();
  } else {
    dst.Close();
    src.Close();
  }
}

Awaitable<std::string> readLine(Stream& stream) {
  std::string line;
  char byte = 0;
  // Reads one byte at a time so nothing after the newline is taken from the stream that is spliced
  // next; the line stops at 512 bytes or on error, and never includes the newline.
  while (line.size() < 512) {
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(&byte, 1), kUseAwaitableTuple);
    if (ec || byte == '\n') break;
    line.push_back(byte);
  }
  co_return line;
}

Awaitable<void> serveWebProxy(Stream& stream, FakeAgent::Seen& seen) {
  const std::string line = co_await readLine(stream);
  {
    std::lock_guard lock(seen.mu);
    seen.webProxyRequests.push_back(line);
  }
  std::istringstream fields(line);
  std::string host;
  std::string port;
  fields >> host >> port;
  // The refusal is the default answer, and it is sent unchanged for kRefusedHost, which is never
  // dialed.
  std::string answer = "ERROR " + std::string(kRefusalReason) + "\n";
  std::optional<Stream> target;
  if (host != kRefusedHost) {
    const std::string address = JoinHostPort(host, port);
    auto dialed = co_await DialTCP(address);
    if (dialed.ok()) {
      target.emplace(MakeTcpStream(std::move(*dialed)));
      answer = "OK\n";
    } else {
      answer = "ERROR " + dialed.error().Text() + "\n";
    }
  }
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(answer), kUseAwaitableTuple);
  if (ec || !target) co_return;
  const auto executor = co_await asio::this_coro::executor;
  // Both copies must end before target is closed and this frame, which they reference, goes away.
  TaskGroup copies;
  copies.Spawn(executor, copyThenHalfClose(*target, stream));
  copies.Spawn(executor, copyThenHalfClose(stream, *target));
  co_await copies.Wait();
  target->Close();
}

Awaitable<void> servePersistentStream(Stream stream, FakeAgent::Seen& seen) {
  std::array<unsigned char, 5> fixed{};
  auto [fixedError, fixedBytes] = co_await asio::async_read(stream, asio::buffer(fixed), kUseAwaitableTuple);
  // The fifth header byte gives the name's length. After a failed first read the length is 0, and
  // both errors are checked together below.
  std::string name(fixedError ? 0 : fixed[4], '\0');
  auto [nameError, nameBytes] = co_await asio::async_read(stream, asio::buffer(name), kUseAwaitableTuple);
  if (fixedError || nameError) {
    stream.Close();
    co_return;
  }
  const std::string header = std::string(fixed.begin(), fixed.end()) + name;
  {
    std::lock_guard lock(seen.mu);
    seen.headers.push_back(header);
  }
  if (name.starts_with(kWebProxyPrefix)) {
    co_await serveWebProxy(stream, seen);
  } else {
    // Other names get their full header echoed back before the plain echo starts.
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(header), kUseAwaitableTuple);
    if (!ec) co_await echo(stream);
  }
  stream.Close();
}

Awaitable<void> acceptPersistentStreams(yamux::Session& session, TaskGroup& tasks, FakeAgent::Seen& seen) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await session.Accept();
    if (!stream.ok()) co_return;
    tasks.Spawn(executor, servePersistentStream(std::move(*stream), seen));
  }
}

}  // namespace

// The work guard keeps run() from returning while the loop has nothing queued.
FakeAgent::FakeAgent() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}

FakeAgent::~FakeAgent() {
  CloseSession();
  // Waits up to ten seconds for the spawned tasks. The result is not checked, and the loop is
  // stopped and joined either way.
  tasks_.WaitBlockingFor(std::chrono::seconds(10));
  work_.reset();
  io_.stop();
  thread_.join();
}

Error FakeAgent::Connect(uint16_t port, const std::string& certPem, const std::string& keyPem) {
  auto done = asio::co_spawn(io_, connect(port, certPem, keyPem, false), asio::use_future);
  // On timeout, the connect coroutine is left running on the loop.
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return Error::New("connect timed out");
  return done.get();
}

Error FakeAgent::ConnectPersistent(uint16_t port, const std::string& certPem, const std::string& keyPem) {
  auto done = asio::co_spawn(io_, connect(port, certPem, keyPem, true), asio::use_future);
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return Error::New("connect timed out");
  return done.get();
}

Awaitable<Error> FakeAgent::connect(uint16_t port, std::string certPem, std::string keyPem, bool persistent) {
  asio::ssl::context tls(asio::ssl::context::tls_client);
  ErrorCode ec;
  tls.add_certificate_authority(asio::buffer(testing::GetTestPki().caCert), ec);
  tls.set_verify_mode(asio::ssl::verify_peer, ec);
  // The server certificate must name the loopback address. Errors from this setup are not checked;
  // only those from the client certificate and key are, and an empty certPem presents no
  // certificate.
  tls.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"), ec);
  if (!certPem.empty()) {
    tls.use_certificate_chain(asio::buffer(certPem), ec);
    if (!ec) tls.use_private_key(asio::buffer(keyPem), asio::ssl::context::pem, ec);
    if (ec) co_return Error::FromCode(ec, "client certificate");
  }
  tcp::socket socket(io_);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  auto [connectError] = co_await socket.async_connect(endpoint, kUseAwaitableTuple);
  if (connectError) co_return Error::FromCode(connectError, "connect");
  TlsSocket stream(std::move(socket), tls);
  auto [handshakeError] = co_await stream.async_handshake(asio::ssl::stream_base::client, kUseAwaitableTuple);
  if (handshakeError) co_return Error::FromCode(handshakeError, "handshake");
  // The persistent flag picks both the yamux config and which accept loop serves the peer's
  // streams.
  const auto config = persistent ? yamux::PersistentTunnelConfig() : yamux::SessionTunnelConfig();
  auto session = yamux::Session::Client(MakeTlsStream(std::move(stream)), config);
  if (!session.ok()) co_return session.error();
  session_.emplace(std::move(*session));
  if (persistent) {
    tasks_.Spawn(io_.get_executor(), acceptPersistentStreams(*session_, tasks_, seen_));
  } else {
    tasks_.Spawn(io_.get_executor(), acceptStreams(*session_, tasks_));
  }
  co_return Error();
}

void FakeAgent::CloseSession() {
  asio::post(io_, [this] {
    // Posted so that session_ is touched only on the loop thread.
    if (session_) session_->Close();
  });
}

bool FakeAgent::SessionClosed() {
  std::promise<bool> closed;
  auto answer = closed.get_future();
  // The caller blocks until the loop runs this, so it must not be called from the loop thread.
  asio::post(io_, [&] { closed.set_value(!session_ || session_->IsClosed()); });
  return answer.get();
}

std::vector<std::string> FakeAgent::RoutingHeaders() {
  std::lock_guard lock(seen_.mu);
  // Returns a copy taken under the lock, because the handlers append from the loop thread.
  return seen_.headers;
}

std::vector<std::string> FakeAgent::WebProxyRequests() {
  std::lock_guard lock(seen_.mu);
  return seen_.webProxyRequests;
}

bool FakeAgent::OpenStreamUntilClosed(const std::string& bytes) {
  auto done = asio::co_spawn(io_, openStreamUntilClosed(bytes), asio::use_future);
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return false;
  return done.get();
}

// True only if the write succeeded and the peer then closed its side without sending a byte within
// 15 seconds.
Awaitable<bool> FakeAgent::openStreamUntilClosed(std::string bytes) {
  if (!session_) co_return false;
  auto opened = co_await session_->Open();
  if (!opened.ok()) co_return false;
  Stream stream = std::move(*opened);
  auto [writeError, written] = co_await asio::async_write(stream, asio::buffer(bytes), kUseAwaitableTuple);
  // Half-closing tells the peer that no more bytes follow, while its answer can still be read.
  stream.ShutdownSend();
  stream.SetReadDeadline(stream.After(std::chrono::seconds(15)));
  char byte = 0;
  auto [readError, n] = co_await stream.async_read_some(asio::buffer(&byte, 1), kUseAwaitableTuple);
  stream.Close();
  co_return !writeError && n == 0 && readError == asio::error::eof;
}

}  // namespace corvane::devstack
