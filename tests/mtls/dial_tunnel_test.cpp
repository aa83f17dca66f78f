// The one tunnel dial: which step failed, bounded by its own limit, and the tuning of a
// plain TCP connection.

#include "mtls/dial_tunnel.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/async.h"

namespace corvane::mtls {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// A port on which nothing listens: bound, then closed.
uint16_t closedPort(asio::io_context& io) {
  // Binding to port zero lets the system choose a free port, and closing the acceptor leaves
  // nothing listening there.
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = acceptor.local_endpoint().port();
  acceptor.close();
  return port;
}

TEST(DialTunnel, NamesTheStepThatFailedAndBoundsEach) {
  asio::io_context io;
  // Accepts connections and never says a word: the handshake can only wait.
  tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::vector<tcp::socket> held;
  // Each accept re-arms the next one, and the sockets are kept in held so each peer stays open
  // without ever answering.
  std::function<void()> acceptNext = [&] {
    silent.async_accept([&](ErrorCode ec, tcp::socket socket) {
      if (ec) return;
      held.push_back(std::move(socket));
      acceptNext();
    });
  };
  acceptNext();

  struct Case {
    const char* name;
    uint16_t port;
    DialStep wantStep;
    bool wantTimeout;
    int wantTunings;
  };
  // Nothing listens on the closed port, so that case fails at the connect step before any tuning.
  // The silent peer accepts, so its socket is tuned once and the 300 ms handshake limit ends the
  // dial with a timeout.
  const Case cases[] = {
      {"nothing listens", closedPort(io), DialStep::Connect, false, 0},
      {"the peer never answers the handshake", silent.local_endpoint().port(), DialStep::Handshake, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int tunings = 0;
    std::optional<SocketTuning> tuning;
    TunnelDial dial{.address = "127.0.0.1:" + std::to_string(c.port),
                    .tls = {.serverName = "127.0.0.1"},
                    .connectLimit = 10s,
                    .handshakeLimit = 300ms,
                    .tuned =
                        [&](const SocketTuning& t) {
                          ++tunings;
                          tuning = t;
                        },
                    .throughProxy = [] { ADD_FAILURE() << "no proxy is configured"; }};
    EXPECT_FALSE(UsesProxy(dial));
    // RunCoroutine runs the dial on io, with 30 s as an outer bound above both dial limits.
    const DialedTunnel dialed = corvane::testing::RunCoroutine<DialedTunnel>(
        io, [&] { return DialTunnel(dial); }, 30s);
    EXPECT_FALSE(dialed.connection.has_value());
    EXPECT_EQ(dialed.failedStep, c.wantStep);
    EXPECT_EQ(IsTimeout(dialed.error), c.wantTimeout) << dialed.error;
    EXPECT_EQ(tunings, c.wantTunings);
    // Each tuning step reports its own error code, and all of them must be empty.
    if (tuning) {
      EXPECT_FALSE(tuning->noDelay) << tuning->noDelay.message();
      EXPECT_FALSE(tuning->keepAlive) << tuning->keepAlive.message();
      EXPECT_FALSE(tuning->keepAlivePeriod) << tuning->keepAlivePeriod.message();
    }
  }
}

TEST(DialTunnel, TuningTurnsNagleOffAndKeepAliveOn) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket socket(io);
  socket.connect(acceptor.local_endpoint());
  const SocketTuning tuning = TuneTunnelSocket(socket);
  // Empty error codes mean all three options were set; reading the options back from the socket
  // confirms two of them.
  EXPECT_FALSE(tuning.noDelay || tuning.keepAlive || tuning.keepAlivePeriod);
  tcp::no_delay noDelay;
  socket.get_option(noDelay);
  EXPECT_TRUE(noDelay.value());
  asio::socket_base::keep_alive keepAlive;
  socket.get_option(keepAlive);
  EXPECT_TRUE(keepAlive.value());
}

TEST(DialTunnel, AProxyWithAnEmptyURLIsNoProxy) {
  // A proxy config that is present but has an empty URL still counts as no proxy; only setting URL
  // turns the proxy on.
  TunnelDial dial{.address = "127.0.0.1:1", .proxy = netproxy::ProxyConfig{}};
  EXPECT_FALSE(UsesProxy(dial));
  dial.proxy->URL = "http://127.0.0.1:3128";
  EXPECT_TRUE(UsesProxy(dial));
}

}  // namespace
}  // namespace corvane::mtls
