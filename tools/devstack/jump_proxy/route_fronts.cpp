/*
 * Serves each local connection accepted on a front. The accept loop spawns one task per
 * connection, which picks the protocol from the front's Via, opens a route to the agent through
 * PersistentRoutes and relays bytes both ways. A per-connection Local carries the shared
 * connection, its remote address and a JSON outcome that each step adds to, and serveLocal records
 * that outcome as one event at the end. Two cancel registrations tie the connection to the proxy's
 * stop and to the end of the agent connection the route rides on, and each closes the streams it
 * holds.
 */
#include "jump_proxy/route_fronts.h"

#include <fmt/format.h>

#include <boost/asio/write.hpp>

#include <chrono>
#include <optional>

#include "core/format.h"
#include "core/socket_stream.h"
#include "jump_proxy/head_reader.h"
#include "jump_proxy/persistent_routes.h"
#include "jump_proxy/print.h"
#include "jump_proxy/relay.h"
#include "jump_proxy/routing_header.h"
#include "jump_proxy/web_proxy_request.h"

namespace corvane::devstack {

namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The limit counts the line feed, so a 299-byte route name plus its "\n" is the longest line
// accepted.
constexpr std::size_t kRouteLineLimit = 300;
// Bounds the CONNECT request head, which ends at the blank line "\r\n\r\n".
constexpr std::size_t kProxyHeadLimit = 8 * 1024;
// The agent answers with one short line, "OK" or "ERROR reason".
constexpr std::size_t kAgentAnswerLimit = 512;
// Local clients send their line or head at once; a silent one is not held for ever.
constexpr auto kLocalHeadWait = 30s;
// The agent connects to the target (its own limit is 30 s) before it answers.
constexpr auto kAgentAnswerWait = 45s;

// One local connection on its way to the agent, and what its event will say.
struct Local {
  // Shared so that the cancel callbacks registered for this connection can capture it and close
  // it.
  std::shared_ptr<Stream> conn;
  std::string remote;
  // Grows as the connection advances, and is recorded as the routed_stream event when serveLocal
  // finishes.
  boost::json::object outcome;
};

// Returns false on any write error; an empty buffer writes nothing and counts as success.
Awaitable<bool> writeAll(Stream& stream, std::string_view bytes) {
  if (bytes.empty()) co_return true;
  auto [ec, written] = co_await asio::async_write(stream, asio::buffer(bytes), kUseAwaitableTuple);
  co_return !ec;
}

// Records the reason in the outcome and prints it; closing the connection is left to the caller.
void fail(Local& local, const Front& front, const Error& why) {
  local.outcome["error"] = why.Text();
  PrintLine(fmt::format("persistent agent:{}: {} connection from {} not routed: {}", front.agentUUID,
                        ViaName(front.via), local.remote, why));
}

// Relays local and agent until both directions ended; toAgent and toLocal are payload
// bytes that arrived ahead of the relay and go first.
Awaitable<void> relay(Local& local, Stream& agent, std::string_view toAgent, std::string_view toLocal) {
  // Stays zero when an early write fails, so the event then shows 0 bytes both ways.
  RelayResult relayed;
  // Leftover bytes are written before the relay starts, so they stay ahead of any later payload.
  bool early = co_await writeAll(agent, toAgent);
  if (early) early = co_await writeAll(*local.conn, toLocal);
  if (early) {
    relayed = co_await Relay(*local.conn, agent);
    // Early bytes are added to the relay's counts; a route line read as "foo\nABC" adds 3 to
    // to_agent_bytes.
    relayed.toAgent += toAgent.size();
    relayed.toOperator += toLocal.size();
  }
  // Closed here as well, because Relay, which would close it, is skipped when an early write
  // fails.
  agent.Close();
  local.outcome["to_agent_bytes"] = relayed.toAgent;
  local.outcome["to_operator_bytes"] = relayed.toOperator;
}

// Opens the route; empty (with the failure recorded) when it cannot. closeOnEnd closes
// both sides when the connection the route rides on ends (a drop, the proxy's stop).
Awaitable<std::shared_ptr<Stream>> route(FrontServices& services, Local& local, const Front& front,
                                         const std::string& name, CancelScope::Registration& closeOnEnd) {
  // Recorded before the route is opened, so a failed route still names what was asked for.
  local.outcome["name"] = RecordedName(name);
  auto routed = co_await services.routes.Open(front.agentUUID, name);
  if (!routed.ok()) {
    fail(local, front, routed.error());
    co_return nullptr;
  }
  auto agent = std::make_shared<Stream>(std::move(routed->stream));
  // The registration lives in the caller's frame, so the callback stays in force while the caller
  // relays.
  closeOnEnd = routed->ended->OnCancel([conn = local.conn, agent] {
    conn->Close();
    agent->Close();
  });
  co_return agent;
}

Awaitable<void> serveStreams(FrontServices& services, Local& local, const Front& front) {
  // The line's text is the route name; bytes read past the line feed come back as rest.
  auto line = co_await ReadHead(*local.conn, "\n", kRouteLineLimit, kLocalHeadWait);
  if (!line.ok()) {
    fail(local, front, Wrapf(line.error(), "route line"));
    co_return;
  }
  CancelScope::Registration closeOnEnd;
  const std::shared_ptr<Stream> agent = co_await route(services, local, front, line->text, closeOnEnd);
  // rest is sent to the agent ahead of the relay; nothing arrived early for the local side.
  if (agent) co_await relay(local, *agent, line->rest, "");
}

// Why a web-proxy client gets a closing answer instead of the relay.
struct Refusal {
  // The status line text, the error for the event log and the body sent to the client.
  std::string_view status;
  Error why;
  std::string body;
};

// The error's text also serves as the response body.
Refusal badRequest(const Error& why) { return {"400 Bad Request", why, why.Text()}; }
Refusal badGateway(const Error& why) { return {"502 Bad Gateway", why, why.Text()}; }

// The CONNECT exchange, then the relay; a refusal when it does not get that far.
Awaitable<std::optional<Refusal>> connectThrough(FrontServices& services, Local& local, const Front& front) {
  // Bytes read past the blank line are the tunnel's first payload and are kept in rest.
  auto head = co_await ReadHead(*local.conn, "\r\n\r\n", kProxyHeadLimit, kLocalHeadWait);
  if (!head.ok()) co_return badRequest(Wrapf(head.error(), "request head"));
  auto request = ParseRequestLine(head->text);
  if (!request.ok()) co_return badRequest(request.error());
  if (request->method != "CONNECT") {
    co_return Refusal{"405 Method Not Allowed", Errorf("method {} not allowed", Quote(request->method)),
                      "only CONNECT is supported\n"};
  }
  // Recorded before parsing, so a malformed target still shows in the event.
  local.outcome["target"] = request->target;
  auto target = ParseConnectTarget(request->target);
  if (!target.ok()) co_return badRequest(target.error());

  CancelScope::Registration closeOnEnd;
  // For agent UUID "u1" this gives "ptunnel-webproxy-u1".
  const std::string name = WebProxyRoute(front.agentUUID);
  const std::shared_ptr<Stream> agent = co_await route(services, local, front, name, closeOnEnd);
  if (!agent) co_return std::nullopt;  // no route: the connection is just closed
  // The agent reads "host port\n" and connects to the target before answering, hence the 45 s wait
  // below.
  const std::string requestLine = AgentRequestLine(*target);
  if (!co_await writeAll(*agent, requestLine)) co_return badGateway(Error::New("the agent's stream closed"));
  auto line = co_await ReadHead(*agent, "\n", kAgentAnswerLimit, kAgentAnswerWait);
  if (!line.ok()) co_return badGateway(Wrapf(line.error(), "the agent's answer"));
  auto answer = ParseAgentAnswer(line->text);
  if (!answer.ok()) co_return badGateway(answer.error());
  // The agent's reason becomes both the logged error and the 502 body.
  if (!answer->ok)
    co_return Refusal{"502 Bad Gateway", Errorf("the agent answered ERROR {}", answer->reason), answer->reason};
  // The client gets the established reply only after the agent's OK; a failed write records an
  // error but prints nothing and sends no refusal.
  if (!co_await writeAll(*local.conn, kConnectEstablished)) {
    local.outcome["error"] = "the client closed before the answer";
    co_return std::nullopt;
  }
  // head->rest goes to the agent, and line->rest, the bytes after the agent's answer line, goes to
  // the client.
  co_await relay(local, *agent, head->rest, line->rest);
  co_return std::nullopt;
}

Awaitable<void> serveWebProxy(FrontServices& services, Local& local, const Front& front) {
  const std::optional<Refusal> refusal = co_await connectThrough(services, local, front);
  // nullopt means the relay ran or the connection is simply closed; the outcome is already set.
  if (!refusal) co_return;
  const std::string answer = ClosingAnswer(refusal->status, refusal->body);
  // The write result is ignored, because the failure is recorded and the connection closed either
  // way.
  co_await writeAll(*local.conn, answer);
  fail(local, front, refusal->why);
}

Awaitable<void> serveOperator(FrontServices& services, Local& local, const Front& front) {
  CancelScope::Registration closeOnEnd;
  // The route name is the front's session ID rather than a line read from the client.
  auto agent = co_await route(services, local, front, front.sessionID, closeOnEnd);
  boost::json::object event{{"session_id", front.sessionID}, {"remote", local.remote}};
  if (agent) {
    co_await relay(local, *agent, "", "");
    // relay always sets both counts, so they are present here.
    event["to_agent_bytes"] = local.outcome["to_agent_bytes"];
    event["to_operator_bytes"] = local.outcome["to_operator_bytes"];
  } else {
    // The route's failure path set error through fail, so the key is present.
    event["error"] = local.outcome["error"];
  }
  // serveLocal still records routed_stream for this connection afterwards, so an operator
  // connection yields two events.
  services.events.Record("operator_connection", std::move(event));
}

Awaitable<void> serveLocal(FrontServices& services, Front front, tcp::socket socket) {
  ErrorCode ignored;
  // A failure to disable Nagle's algorithm is ignored.
  socket.set_option(tcp::no_delay(true), ignored);
  Local local{std::make_shared<Stream>(MakeTcpStream(std::move(socket))), "", {}};
  local.remote = local.conn->RemoteAddress();
  local.outcome = {{"agent_uuid", front.agentUUID}, {"via", ViaName(front.via)}};
  // Held until this coroutine returns, so a stop closes the connection during any of the branches
  // below.
  const auto closeOnStop = services.stop->OnCancel([conn = local.conn] { conn->Close(); });
  switch (front.via) {
    case Via::streams:
      co_await serveStreams(services, local, front);
      break;
    case Via::webproxy:
      co_await serveWebProxy(services, local, front);
      break;
    case Via::operatorPort:
      co_await serveOperator(services, local, front);
      break;
  }
  // Closed in every outcome, including refusals and failed routes.
  local.conn->Close();
  services.events.Record("routed_stream", std::move(local.outcome));
}

}  // namespace

std::string_view ViaName(Via via) {
  switch (via) {
    case Via::streams:
      return "streams";
    case Via::webproxy:
      return "webproxy";
    case Via::operatorPort:
      return "operator";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

std::string WebProxyRoute(std::string_view agentUUID) { return "ptunnel-webproxy-" + std::string(agentUUID); }

Awaitable<void> AcceptFront(FrontServices& services, std::shared_ptr<tcp::acceptor> listener, Front front) {
  for (;;) {
    auto [ec, socket] = co_await listener->async_accept(kUseAwaitableTuple);
    // An accept error, such as the listener having been closed, ends the loop.
    if (ec) co_return;
    // Each connection's task gets its own copy of front.
    services.tasks.Spawn(services.executor, serveLocal(services, front, std::move(socket)));
  }
}

}  // namespace corvane::devstack
