// devstack-kkdcp: the operator side of the KDC proxy. An HTTPS endpoint on loopback for
// Kerberos clients (MIT kinit with "kdc = https://127.0.0.1:PORT/KdcProxy"): each client
// connection is carried to the agent as one auxiliary Kerberos stream of a session, by
// connecting to the session's operator port on the devstack jump proxy and sending the
// auxiliary stream header first. See README.md.

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/socket_stream.h"
#include "core/task_group.h"
#include "core/time_limit.h"
#include "forwarding/auxstream.h"
#include "jump_proxy/issuing_ca.h"
#include "jump_proxy/relay.h"
#include "jump_proxy/tls.h"

namespace {

using namespace corvane;
using namespace corvane::devstack;
using asio::ip::tcp;

constexpr const char* kUsage =
    "usage: devstack-kkdcp --ca-cert PEM --ca-key KEY --operator-port PORT [--port PORT] [--port-file FILE]\n"
    "  Serves KKDCP over HTTPS on 127.0.0.1:PORT (0: any free port, written to --port-file)\n"
    "  with a certificate for 127.0.0.1 from the given CA, and carries each connection as\n"
    "  an auxiliary Kerberos stream through the session's operator port.\n";

constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr auto kDialLimit = std::chrono::seconds(10);

struct Options {
  std::string caCert;
  std::string caKey;
  uint16_t operatorPort = 0;
  uint16_t port = 0;
  std::string portFile;
};

// Reads the arguments strictly as name-value pairs, so a trailing name without a value is an
// error, and a repeated option keeps its last value. atoi turns non-numeric text into 0, which
// --port accepts as "any free port" but --operator-port rejects.
Result<Options> parse(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i + 1 >= args.size()) return Errorf("{} needs a value", args[i]);
    const std::string& value = args[++i];
    const std::string& name = args[i - 1];
    if (name == "--ca-cert") {
      o.caCert = value;
    } else if (name == "--ca-key") {
      o.caKey = value;
    } else if (name == "--operator-port" || name == "--port") {
      const int n = std::atoi(value.c_str());
      if (n < 0 || n > 65535 || (n == 0 && name == "--operator-port")) return Errorf("bad {} {}", name, value);
      (name == "--port" ? o.port : o.operatorPort) = static_cast<uint16_t>(n);
    } else if (name == "--port-file") {
      o.portFile = value;
    } else {
      return Errorf("unknown option {}", name);
    }
  }
  if (o.caCert.empty() || o.caKey.empty() || o.operatorPort == 0) {
    return Error::New("--ca-cert, --ca-key and --operator-port are required");
  }
  return o;
}

// Serves one client end to end: a TLS handshake within 10 seconds, a loopback dial to the operator
// port within 10 seconds, the auxiliary stream header, then a two-way relay until it ends. Each
// failure is logged to stderr and closes whatever is open so far.
Awaitable<void> serveClient(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls, uint16_t operatorPort) {
  auto accepting = AcceptTls(std::move(socket), tls, kHandshakeLimit);
  auto client = co_await std::move(accepting);
  if (!client.ok()) {
    std::fprintf(stderr, "kkdcp: TLS handshake: %s\n", client.error().Text().c_str());
    co_return;
  }
  auto dialing = WithinLimit(kDialLimit, DialTCP("127.0.0.1:" + std::to_string(operatorPort)));
  auto dialed = co_await std::move(dialing);
  if (!dialed.ok()) {
    std::fprintf(stderr, "kkdcp: operator port: %s\n", dialed.error().Text().c_str());
    client->stream.Close();
    co_return;
  }
  Stream session = MakeTcpStream(std::move(*dialed));
  // The header goes out before any client byte, so the stream is known as KKDCP from its start;
  // the host is empty and the port is 88, the Kerberos port.
  const std::string header =
      forwarding::EncodeHeader({.StreamType = forwarding::kStreamTypeKKDCP, .Host = "", .Port = 88});
  auto [err, n] = co_await asio::async_write(session, asio::buffer(header), kUseAwaitableTuple);
  if (err) {
    std::fprintf(stderr, "kkdcp: auxiliary header: %s\n", err.message().c_str());
    session.Close();
    client->stream.Close();
    co_return;
  }
  auto relaying = Relay(client->stream, session);
  const RelayResult result = co_await std::move(relaying);
  std::printf("kkdcp: request of %llu bytes, reply of %llu bytes\n", static_cast<unsigned long long>(result.toAgent),
              static_cast<unsigned long long>(result.toOperator));
  std::fflush(stdout);
}

// Accepts until the acceptor fails, which the signal handler causes by closing it. Each connection
// runs as its own task in tasks, so a slow client does not hold up accepting.
Awaitable<void> acceptClients(tcp::acceptor& acceptor, TaskGroup& tasks, std::shared_ptr<asio::ssl::context> tls,
                              uint16_t operatorPort) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kUseAwaitableTuple);
    if (ec) co_return;
    const auto executor = socket.get_executor();
    tasks.Spawn(executor, serveClient(std::move(socket), tls, operatorPort));
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(std::vector<std::string>(argv + 1, argv + argc));
  if (!options.ok()) {
    std::fprintf(stderr, "devstack-kkdcp: %s\n%s", options.error().Text().c_str(), kUsage);
    return 2;
  }
  auto ca = IssuingCa::LoadFiles(options->caCert, options->caKey);
  if (!ca.ok()) {
    std::fprintf(stderr, "devstack-kkdcp: %s\n", ca.error().Text().c_str());
    return 1;
  }
  // A server certificate from the loaded CA, valid for 24 hours from now; it is issued once per
  // run.
  auto server = (*ca)->IssueServer(DefaultTimeSource()->Now(), std::chrono::hours(24));
  if (!server.ok()) {
    std::fprintf(stderr, "devstack-kkdcp: server certificate: %s\n", server.error().Text().c_str());
    return 1;
  }
  auto tls = MakeServerContext(*server, "", false);
  if (!tls.ok()) {
    std::fprintf(stderr, "devstack-kkdcp: %s\n", tls.error().Text().c_str());
    return 1;
  }

  asio::io_context io;
  ErrorCode ec;
  tcp::acceptor acceptor(io);
  // Binds to loopback only; port 0 lets the system pick, and the real port is read back below.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options->port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "devstack-kkdcp: listen on %u: %s\n", options->port, ec.message().c_str());
    return 1;
  }
  const uint16_t port = acceptor.local_endpoint().port();
  if (!options->portFile.empty()) {
    // The number is written to a temporary file first and then renamed, so the file appears under
    // its final name only after the number is in it.
    const std::string temporary = options->portFile + ".tmp";
    std::ofstream(temporary) << port;
    std::rename(temporary.c_str(), options->portFile.c_str());
  }
  std::printf("kkdcp: listening on https://127.0.0.1:%u/KdcProxy for operator port %u\n", port, options->operatorPort);
  std::fflush(stdout);

  TaskGroup tasks;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Any completion, even a cancelled wait, closes the acceptor; the pending accept then fails and
  // acceptClients returns. io.run() returns once no work is left, so running relays may finish.
  signals.async_wait([&](ErrorCode, int) { acceptor.close(); });
  // tls is a shared_ptr handed to each client task, which keeps the context alive while any
  // connection uses it.
  asio::co_spawn(io, acceptClients(acceptor, tasks, *tls, options->operatorPort), asio::detached);
  io.run();
  return 0;
}
