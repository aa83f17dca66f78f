#include "jump_proxy/tunnel_server.h"

#include <fmt/format.h>

#include "core/format.h"
#include "core/socket_stream.h"
#include "jump_proxy/api.h"
#include "jump_proxy/print.h"
#include "jump_proxy/relay.h"
#include "jump_proxy/tls.h"
#include "yamux/session.h"

namespace corvane::devstack {

namespace {

using tcp = asio::ip::tcp;

constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr std::string_view kPersistentPrefix = "agent:";

// One multiplexed session and what hangs off it.
struct Tunnel {
  Tunnel(yamux::Session s, std::string n, uint64_t i, tcp::acceptor a, CancelScopePtr e)
      : session(std::move(s)), name(std::move(n)), id(i), operators(std::move(a)), ended(std::move(e)) {}
  yamux::Session session;
  std::string name;
  uint64_t id;              // in the event log
  tcp::acceptor operators;  // not open for persistent tunnels
  // Cancelled when the session ends (or the jump proxy stops): closes the session and
  // every relayed operator connection. Streams of an ended session read as ended
  // cleanly, so the relays could not tell a session's end from a stream's.
  CancelScopePtr ended;
};

Awaitable<void> relayOperator(TunnelContext& context, std::shared_ptr<Tunnel> tunnel, tcp::socket socket) {
  ErrorCode ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto operatorConn = std::make_shared<Stream>(MakeTcpStream(std::move(socket)));
  const std::string remote = operatorConn->RemoteAddress();
  auto opened = co_await tunnel->session.Open();
  if (!opened.ok()) {
    operatorConn->Close();
    PrintLine(fmt::format("session {}: cannot open a stream for {}: {}", tunnel->name, remote, opened.error()));
    context.events.Record("operator_connection",
                          {{"session_id", tunnel->name}, {"remote", remote}, {"error", opened.error().Text()}});
    co_return;
  }
  auto agentStream = std::make_shared<Stream>(std::move(*opened));
  const auto registration = tunnel->ended->OnCancel([operatorConn, agentStream] {
    operatorConn->Close();
    agentStream->Close();
  });
  const RelayResult relayed = co_await Relay(*operatorConn, *agentStream);
  context.events.Record("operator_connection", {{"session_id", tunnel->name},
                                                {"remote", remote},
                                                {"to_agent_bytes", relayed.toAgent},
                                                {"to_operator_bytes", relayed.toOperator}});
}

Awaitable<void> acceptOperators(TunnelContext& context, std::shared_ptr<Tunnel> tunnel) {
  for (;;) {
    auto [ec, socket] = co_await tunnel->operators.async_accept(kUseAwaitableTuple);
    if (ec) co_return;
    context.tasks.Spawn(context.executor, relayOperator(context, tunnel, std::move(socket)));
  }
}

// Holds the session until it ends; the agent opens no streams that are routed yet.
Awaitable<void> holdSession(std::shared_ptr<Tunnel> tunnel) {
  for (;;) {
    auto stream = co_await tunnel->session.Accept();
    if (!stream.ok()) co_return;
    PrintLine(fmt::format("tunnel {}: closing a stream the agent opened (not routed)", tunnel->name));
    stream->Close();
  }
}

Result<tcp::acceptor> listenLoopback(const asio::any_io_executor& executor) {
  tcp::acceptor acceptor(executor);
  ErrorCode ec;
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.bind({asio::ip::address_v4::loopback(), 0}, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::FromCode(ec, "operator listener");
  return acceptor;
}

void refuse(TunnelContext& context, const std::string& remote, const Error& why) {
  PrintLine(fmt::format("tunnel from {} refused: {}", remote, why));
  context.events.Record("tunnel_refused", {{"remote", remote}, {"error", why.Text()}});
}

}  // namespace

Awaitable<void> ServeTunnel(TunnelContext& context, tcp::socket socket) {
  ErrorCode ec;
  const std::string remote = EndpointText(socket.remote_endpoint(ec));
  auto accepted = co_await AcceptTls(std::move(socket), context.tls, kHandshakeLimit);
  if (!accepted.ok()) co_return refuse(context, remote, accepted.error());
  const std::string name = accepted->peerCommonName;
  const bool persistent = name.starts_with(kPersistentPrefix);
  const bool validName = persistent ? ValidAgentUUID(std::string_view(name).substr(kPersistentPrefix.size()))
                                    : ValidSessionID(name);
  if (!validName) {
    accepted->stream.Close();
    co_return refuse(context, remote, Errorf("unexpected certificate name {}", Quote(name)));
  }
  tcp::acceptor operators(context.executor);
  if (!persistent) {
    auto listening = listenLoopback(context.executor);
    if (!listening.ok()) {
      accepted->stream.Close();
      co_return refuse(context, remote, listening.error());
    }
    operators = std::move(*listening);
  }
  const auto config = persistent ? yamux::PersistentTunnelConfig() : yamux::SessionTunnelConfig();
  auto session = yamux::Session::Server(std::move(accepted->stream), config);
  if (!session.ok()) co_return refuse(context, remote, session.error());

  const std::string_view kind = persistent ? "persistent" : "session";
  const uint64_t id = context.events.AddTunnel(name, kind, remote);
  auto tunnel =
      std::make_shared<Tunnel>(std::move(*session), name, id, std::move(operators), context.stop->Child());
  boost::json::object opened{{"name", name}, {"kind", kind}, {"remote", remote}};
  if (persistent) {
    PrintLine(fmt::format("persistent {} connected", name));
  } else {
    const uint16_t port = tunnel->operators.local_endpoint(ec).port();
    context.events.SetTunnelField(id, "operator_port", port);
    opened["operator_port"] = port;
    PrintLine(fmt::format("session {} operator={}", name, port));
    context.tasks.Spawn(context.executor, acceptOperators(context, tunnel));
  }
  context.events.Record("tunnel_opened", std::move(opened));

  const auto registration = tunnel->ended->OnCancel([tunnel] { tunnel->session.Close(); });
  co_await holdSession(tunnel);
  tunnel->ended->Cancel();
  tunnel->operators.close(ec);
  const Error reason = tunnel->session.EndReason();
  context.events.CloseTunnel(id);
  context.events.Record("tunnel_closed", {{"name", name}, {"reason", reason ? reason.Text() : ""}});
  PrintLine(fmt::format("{} {} closed: {}", kind, name, reason));
}

}  // namespace corvane::devstack
