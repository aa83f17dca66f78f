/*
 * Serves one agent connection from the TLS handshake to the end of its multiplexed session.
 * ServeTunnel checks the certificate name, sets up listening per kind, builds a Tunnel with a
 * cancel scope under the proxy's stop, and records events as it goes. Session tunnels spawn
 * acceptOperators, which opens one stream per operator connection; persistent tunnels register
 * with PersistentRoutes and spawn readAgentStream for each stream the agent opens. A permanent
 * tunnel's stream is relayed on to its destination agent. Cancel registrations close the relayed
 * streams when the tunnel or the destination connection ends.
 */
#include "jump_proxy/tunnel_server.h"

#include <fmt/format.h>

#include "core/format.h"
#include "core/socket_stream.h"
#include "jump_proxy/api.h"
#include "jump_proxy/loopback.h"
#include "jump_proxy/permanent_tunnels_file.h"
#include "jump_proxy/print.h"
#include "jump_proxy/relay.h"
#include "jump_proxy/routing_header.h"
#include "jump_proxy/tls.h"
#include "jump_proxy/tunnel.h"
#include "yamux/session.h"

namespace corvane::devstack {

namespace {

using tcp = asio::ip::tcp;

// On expiry AcceptTls closes the socket and reports a timeout.
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
// The agent writes the routing header as soon as it opens a stream.
constexpr auto kAgentHeaderLimit = std::chrono::seconds(5);
// A persistent agent's certificate name; the remainder is its UUID.
constexpr std::string_view kPersistentPrefix = "agent:";
// Names of permanent tunnel streams; the remainder is the tunnel UUID, so "ptunnel-t1" gives "t1".
constexpr std::string_view kPermanentPrefix = "ptunnel-";
// Also begins with "ptunnel-", so it has to be excluded explicitly when routing permanent tunnel
// streams.
constexpr std::string_view kWebProxyPrefix = "ptunnel-webproxy-";

// Each operator connection gets a fresh stream the proxy opens on the session; an open failure is
// recorded with the error instead of byte counts.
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
  // Kept until the relay returns, so the end of the tunnel closes both streams during the relay.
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

// The loop ends when accept fails, which happens once ServeTunnel closes the listener after the
// session ends.
Awaitable<void> acceptOperators(TunnelContext& context, std::shared_ptr<Tunnel> tunnel) {
  for (;;) {
    auto [ec, socket] = co_await tunnel->operators.async_accept(kUseAwaitableTuple);
    if (ec) co_return;
    // Each task holds its own reference to the tunnel.
    context.tasks.Spawn(context.executor, relayOperator(context, tunnel, std::move(socket)));
  }
}

// Holds a session connection until it ends; the agent opens no streams on it.
Awaitable<void> holdSession(std::shared_ptr<Tunnel> tunnel) {
  for (;;) {
    // Accept fails once the session ends, which ends the hold.
    auto stream = co_await tunnel->session.Accept();
    if (!stream.ok()) co_return;
    PrintLine(fmt::format("tunnel {}: closing a stream the agent opened (not routed)", tunnel->name));
    stream->Close();
  }
}

// A permanent tunnel's stream from its source agent: carried to the tunnel's destination
// agent on that agent's current connection, under the same name, and relayed both ways.
Awaitable<void> routePermanentStream(TunnelContext& context, const std::string& sourceUUID, const std::string& name,
                                     Stream& source) {
  // The caller passes only names that start with the prefix, so the slice is the tunnel UUID.
  const std::string tunnelUUID = name.substr(kPermanentPrefix.size());
  boost::json::object event{{"agent_uuid", sourceUUID}, {"name", RecordedName(name)}};
  auto destination = PermanentTunnelDestination(context.permanentTunnelsPath, tunnelUUID);
  // Starts as an error, so a failed destination lookup leaves routed failed as well.
  Result<RoutedStream> routed = Error::New("no destination");
  // A tunnel whose destination is its own source is refused.
  if (destination.ok() && *destination == sourceUUID) destination = Error::New("the destination opened the stream");
  if (destination.ok()) {
    event["destination_agent_uuid"] = *destination;
    routed = co_await context.persistent.Open(*destination, name);
  }
  // The destination error takes precedence; when both are ok, a default Error means no failure.
  const Error failed = !destination.ok() ? destination.error() : (routed.ok() ? Error() : routed.error());
  if (failed) {
    source.Close();
    PrintLine(fmt::format("persistent agent:{} stream {} refused: {}", sourceUUID, Quote(name), failed));
    event["error"] = failed.Text();
    context.events.Record("agent_stream", std::move(event));
    co_return;
  }
  auto target = std::make_shared<Stream>(std::move(routed->stream));
  // source is moved into a shared stream so that the cancel callback can close it; the caller's
  // stream is left moved-from.
  auto from = std::make_shared<Stream>(std::move(source));
  // When the destination's connection ends, both sides of this relay are closed.
  const auto closeOnEnd = routed->ended->OnCancel([from, target] {
    from->Close();
    target->Close();
  });
  const RelayResult relayed = co_await Relay(*from, *target);
  // Relay's toAgent direction runs from source to destination here.
  event["to_destination_bytes"] = relayed.toAgent;
  event["to_source_bytes"] = relayed.toOperator;
  context.events.Record("agent_stream", std::move(event));
}

// A stream the agent opened on its persistent connection: its routing header is read
// and recorded. A permanent tunnel's stream is routed to the tunnel's destination
// agent; any other is closed.
Awaitable<void> readAgentStream(TunnelContext& context, std::string agentUUID, Stream stream) {
  // A header that does not arrive within 5 s fails the read.
  stream.SetReadDeadline(stream.After(kAgentHeaderLimit));
  auto name = co_await ReadRoutingHeader(stream);
  // Only "ptunnel-" names outside the web-proxy prefix are routed, so "ptunnel-webproxy-u1" is
  // closed as not routed.
  if (name.ok() && name->starts_with(kPermanentPrefix) && !name->starts_with(kWebProxyPrefix)) {
    // The deadline is cleared before the relay, which may stay idle far longer than the header
    // limit.
    stream.SetReadDeadline({});
    co_await routePermanentStream(context, agentUUID, *name, stream);
    co_return;
  }
  stream.Close();
  if (!name.ok()) {
    PrintLine(fmt::format("persistent agent:{} stream refused: {}", agentUUID, name.error()));
    context.events.Record("agent_stream", {{"agent_uuid", agentUUID}, {"error", name.error().Text()}});
    co_return;
  }
  PrintLine(fmt::format("persistent agent:{} stream {} closed: not routed", agentUUID, Quote(*name)));
  context.events.Record("agent_stream", {{"agent_uuid", agentUUID}, {"name", RecordedName(*name)}});
}

Awaitable<void> holdPersistent(TunnelContext& context, Tunnel& tunnel, const std::string& agentUUID) {
  for (;;) {
    auto stream = co_await tunnel.session.Accept();
    if (!stream.ok()) co_return;
    // Each stream's header is read in its own task, so a slow header does not hold up Accept.
    context.tasks.Spawn(context.executor, readAgentStream(context, agentUUID, std::move(*stream)));
  }
}

// Prints and records a refused connection; closing any stream is left to the caller.
void refuse(TunnelContext& context, const std::string& remote, const Error& why) {
  PrintLine(fmt::format("tunnel from {} refused: {}", remote, why));
  context.events.Record("tunnel_refused", {{"remote", remote}, {"error", why.Text()}});
}

}  // namespace

Awaitable<void> ServeTunnel(TunnelContext& context, tcp::socket socket) {
  ErrorCode ec;
  // Read before the socket moves into AcceptTls; the error is ignored.
  const std::string remote = EndpointText(socket.remote_endpoint(ec));
  auto accepted = co_await AcceptTls(std::move(socket), context.tls, kHandshakeLimit);
  if (!accepted.ok()) co_return refuse(context, remote, accepted.error());
  const std::string name = accepted->peerCommonName;
  const bool persistent = name.starts_with(kPersistentPrefix);
  // A name with the persistent prefix must carry a valid agent UUID; any other name must be a
  // valid session ID.
  const bool validName =
      persistent ? ValidAgentUUID(std::string_view(name).substr(kPersistentPrefix.size())) : ValidSessionID(name);
  if (!validName) {
    accepted->stream.Close();
    co_return refuse(context, remote, Errorf("unexpected certificate name {}", Quote(name)));
  }
  // "agent:u1" gives "u1"; session tunnels leave it empty.
  const std::string agentUUID = persistent ? name.substr(kPersistentPrefix.size()) : "";
  // Stays unopened for persistent tunnels, but Tunnel takes it in either case.
  tcp::acceptor operators(context.executor);
  PersistentPorts ports;
  if (persistent) {
    auto listening = context.persistent.Listen(agentUUID);
    if (!listening.ok()) {
      accepted->stream.Close();
      co_return refuse(context, remote, listening.error());
    }
    ports = *listening;
  } else {
    auto listening = ListenLoopback(context.executor);
    if (!listening.ok()) {
      accepted->stream.Close();
      co_return refuse(context, remote, Wrapf(listening.error(), "operator listener"));
    }
    operators = std::move(*listening);
  }
  // The two kinds of tunnel use different multiplexer settings.
  const auto config = persistent ? yamux::PersistentTunnelConfig() : yamux::SessionTunnelConfig();
  auto session = yamux::Session::Server(std::move(accepted->stream), config);
  if (!session.ok()) co_return refuse(context, remote, session.error());

  const std::string_view kind = persistent ? "persistent" : "session";
  // The id keys the later field updates and CloseTunnel.
  const uint64_t id = context.events.AddTunnel(name, kind, remote);
  // A child of the proxy's stop scope, so stopping the proxy ends this tunnel too.
  auto tunnel = std::make_shared<Tunnel>(std::move(*session), name, id, std::move(operators), context.stop->Child());
  boost::json::object opened{{"name", name}, {"kind", kind}, {"remote", remote}};
  if (persistent) {
    // From here on, routes to this agent can use this tunnel, until Ended below.
    context.persistent.Connected(agentUUID, tunnel);
    context.events.SetTunnelField(id, "streams_port", ports.streams);
    context.events.SetTunnelField(id, "webproxy_port", ports.webproxy);
    opened["streams_port"] = ports.streams;
    opened["webproxy_port"] = ports.webproxy;
    PrintLine(fmt::format("persistent {} connected", name));
    PrintLine(fmt::format("persistent {} streams={} webproxy={}", name, ports.streams, ports.webproxy));
  } else {
    const uint16_t port = tunnel->operators.local_endpoint(ec).port();
    context.events.SetTunnelField(id, "operator_port", port);
    opened["operator_port"] = port;
    PrintLine(fmt::format("session {} operator={}", name, port));
    // The accept loop holds a reference to the tunnel and runs until the listener is closed below.
    context.tasks.Spawn(context.executor, acceptOperators(context, tunnel));
  }
  context.events.Record("tunnel_opened", std::move(opened));

  // Cancelling the tunnel's scope, whether by a stop or by the cancel below, closes the session.
  const auto registration = tunnel->ended->OnCancel([tunnel] { tunnel->session.Close(); });
  if (persistent) {
    co_await holdPersistent(context, *tunnel, agentUUID);
    // Unregisters the tunnel once the session accepts no more streams.
    context.persistent.Ended(agentUUID, *tunnel);
  } else {
    co_await holdSession(tunnel);
  }
  // Cancelled here too, so relays on this tunnel are closed even when the session ended on its
  // own.
  tunnel->ended->Cancel();
  // Closing the listener ends acceptOperators.
  tunnel->operators.close(ec);
  // Read after the session has ended; an empty Error leaves the recorded reason blank.
  const Error reason = tunnel->session.EndReason();
  context.events.CloseTunnel(id);
  context.events.Record("tunnel_closed", {{"name", name}, {"reason", reason ? reason.Text() : ""}});
  PrintLine(fmt::format("{} {} closed: {}", kind, name, reason));
}

}  // namespace corvane::devstack
