#include "fake_agent.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <future>
#include <vector>

#include "core/tls_stream.h"
#include "testing/test_pki.h"
#include "yamux/config.h"

namespace corvane::devstack {

namespace {

using tcp = asio::ip::tcp;

Awaitable<void> serveStream(Stream stream) {
  std::vector<char> buffer(32 * 1024);
  for (;;) {
    auto [readError, n] = co_await stream.async_read_some(asio::buffer(buffer), kUseAwaitableTuple);
    if (n > 0) {
      auto [writeError, written] = co_await asio::async_write(stream, asio::buffer(buffer.data(), n), kUseAwaitableTuple);
      if (writeError) break;
    }
    if (readError || std::string_view(buffer.data(), n).find('!') != std::string_view::npos) break;
  }
  stream.Close();
}

Awaitable<void> acceptStreams(yamux::Session& session, TaskGroup& tasks) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await session.Accept();
    if (!stream.ok()) co_return;
    tasks.Spawn(executor, serveStream(std::move(*stream)));
  }
}

}  // namespace

FakeAgent::FakeAgent() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}

FakeAgent::~FakeAgent() {
  CloseSession();
  tasks_.WaitBlockingFor(std::chrono::seconds(10));
  work_.reset();
  io_.stop();
  thread_.join();
}

Error FakeAgent::Connect(uint16_t port, const std::string& certPem, const std::string& keyPem) {
  auto done = asio::co_spawn(io_, connect(port, certPem, keyPem), asio::use_future);
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return Error::New("connect timed out");
  return done.get();
}

Awaitable<Error> FakeAgent::connect(uint16_t port, std::string certPem, std::string keyPem) {
  asio::ssl::context tls(asio::ssl::context::tls_client);
  ErrorCode ec;
  tls.add_certificate_authority(asio::buffer(testing::GetTestPki().caCert), ec);
  tls.set_verify_mode(asio::ssl::verify_peer, ec);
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
  auto session = yamux::Session::Client(MakeTlsStream(std::move(stream)), yamux::SessionTunnelConfig());
  if (!session.ok()) co_return session.error();
  session_.emplace(std::move(*session));
  tasks_.Spawn(io_.get_executor(), acceptStreams(*session_, tasks_));
  co_return Error();
}

void FakeAgent::CloseSession() {
  asio::post(io_, [this] {
    if (session_) session_->Close();
  });
}

bool FakeAgent::SessionClosed() {
  std::promise<bool> closed;
  auto answer = closed.get_future();
  asio::post(io_, [&] { closed.set_value(!session_ || session_->IsClosed()); });
  return answer.get();
}

}  // namespace corvane::devstack
