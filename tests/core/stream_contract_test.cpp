// The stream contract over every kind of stream core makes.

#include <boost/asio/local/connect_pair.hpp>

#include "core/pipe_stream.h"
#include "core/prepend_stream.h"
#include "core/socket_stream.h"
#include "core/tls_stream.h"
#include "testing/stream_contract.h"
#include "testing/test_pki.h"

namespace corvane::testing {
namespace {

using asio::experimental::awaitable_operators::operator&&;

// Connects a loopback TCP client to a listener on an ephemeral port. The connect is awaited before
// accept, which works because the kernel completes the connection into the listen backlog. Both
// ends get the given time source so deadlines follow it.
Awaitable<StreamPair> MakeTcpPair(TimeSourcePtr time) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(ex);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  auto server = co_await acceptor.async_accept(asio::use_awaitable);
  co_return StreamPair{MakeTcpStream(std::move(client), time), MakeTcpStream(std::move(server), time)};
}

template <typename Tls>
Awaitable<ErrorCode> Handshake(Tls& socket, asio::ssl::stream_base::handshake_type type) {
  auto [ec] = co_await socket.async_handshake(type, kUseAwaitableTuple);
  co_return ec;
}

template <typename Tls>
Awaitable<void> HandshakeBoth(Tls& client, Tls& server) {
  // The two handshakes must run concurrently, because each side waits for the other's messages;
  // run one after the other, they would never complete.
  auto handshakes =
      Handshake(client, asio::ssl::stream_base::client) && Handshake(server, asio::ssl::stream_base::server);
  auto [clientResult, serverResult] = co_await std::move(handshakes);
  EXPECT_FALSE(clientResult) << clientResult.message();
  EXPECT_FALSE(serverResult) << serverResult.message();
}

// Mutual TLS over loopback TCP, both certificates signed by the in-test CA.
Awaitable<StreamPair> MakeTlsPair(TimeSourcePtr time) {
  // The contexts are static, so the test PKI is loaded once and the contexts outlive every stream
  // built on them; the flag selects the server or client side.
  static asio::ssl::context serverContext = MakeTlsContext(GetTestPki(), true);
  static asio::ssl::context clientContext = MakeTlsContext(GetTestPki(), false);
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket socket(ex);
  co_await socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  auto accepted = co_await acceptor.async_accept(asio::use_awaitable);
  TlsSocket client(std::move(socket), clientContext);
  TlsSocket server(std::move(accepted), serverContext);
  co_await HandshakeBoth(client, server);
  co_return StreamPair{MakeTlsStream(std::move(client), time), MakeTlsStream(std::move(server), time)};
}

// Mutual TLS over an in-memory pipe: TLS carried by another Stream, as through a TLS
// connection to an outbound proxy.
Awaitable<StreamPair> MakeTlsOverPipePair(TimeSourcePtr time) {
  static asio::ssl::context serverContext = MakeTlsContext(GetTestPki(), true);
  static asio::ssl::context clientContext = MakeTlsContext(GetTestPki(), false);
  auto ex = co_await asio::this_coro::executor;
  // TLS runs over a pipe here, so the time source goes to the pipe and MakeTlsStream is given
  // none.
  auto [a, b] = MakePipe(ex, PipeOptions{.time = time});
  TlsOverStream client(std::move(a), clientContext);
  TlsOverStream server(std::move(b), serverContext);
  co_await HandshakeBoth(client, server);
  co_return StreamPair{MakeTlsStream(std::move(client)), MakeTlsStream(std::move(server))};
}

#ifndef _WIN32
// connect_pair yields an already connected pair, so no listener or awaited connect is needed.
Awaitable<StreamPair> MakeUnixPair(TimeSourcePtr time) {
  auto ex = co_await asio::this_coro::executor;
  asio::local::stream_protocol::socket a(ex), b(ex);
  asio::local::connect_pair(a, b);
  co_return StreamPair{MakeUnixStream(std::move(a), time), MakeUnixStream(std::move(b), time)};
}
#endif

Awaitable<StreamPair> MakePipePair(TimeSourcePtr time) {
  auto ex = co_await asio::this_coro::executor;
  auto [a, b] = MakePipe(ex, PipeOptions{.time = time});
  co_return StreamPair{std::move(a), std::move(b)};
}

Awaitable<StreamPair> MakeShortChunkPipePair(TimeSourcePtr time) {
  auto ex = co_await asio::this_coro::executor;
  // A 64-byte buffer that passes at most 3 bytes per operation forces the contract's reads and
  // writes through many partial transfers.
  auto [a, b] = MakePipe(ex, PipeOptions{.capacity = 64, .maxChunk = 3, .time = time});
  co_return StreamPair{std::move(a), std::move(b)};
}

Awaitable<StreamPair> MakePrependedPair(TimeSourcePtr time) {
  auto ex = co_await asio::this_coro::executor;
  auto [a, b] = MakePipe(ex, PipeOptions{.time = time});
  // An empty prefix means the wrapper replays nothing, so this pair must behave exactly like a
  // plain pipe.
  co_return StreamPair{std::move(a), PrependConn(std::move(b), "")};
}

// Each entry names a factory the contract suite calls for a fresh connected pair; the two TLS
// kinds also set the two trailing StreamKind flags.
const StreamKind kKinds[] = {
    StreamKind{"Tcp", MakeTcpPair},
#ifndef _WIN32  // Windows has no socket pairs
    StreamKind{"Unix", MakeUnixPair},
#endif
    StreamKind{"Pipe", MakePipePair},
    StreamKind{"ShortChunkPipe", MakeShortChunkPipePair},
    StreamKind{"Prepended", MakePrependedPair},
    StreamKind{"Tls", MakeTlsPair, false, true},
    StreamKind{"TlsOverPipe", MakeTlsOverPipePair, false, true},
};
// Runs every contract test once per kind, with test names taken from StreamKindName.
INSTANTIATE_TEST_SUITE_P(Kinds, StreamContract, ::testing::ValuesIn(kKinds), StreamKindName);

}  // namespace
}  // namespace corvane::testing
