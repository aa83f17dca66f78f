#pragma once
// One multiplexed session from an agent and what hangs off it.

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>

#include "core/cancel_scope.h"
#include "yamux/session.h"

namespace corvane::devstack {

struct Tunnel {
  Tunnel(yamux::Session s, std::string n, uint64_t i, asio::ip::tcp::acceptor a, CancelScopePtr e)
      : session(std::move(s)), name(std::move(n)), id(i), operators(std::move(a)), ended(std::move(e)) {}
  yamux::Session session;
  std::string name;                   // the certificate's common name
  uint64_t id;                        // in the event log
  asio::ip::tcp::acceptor operators;  // not open for persistent tunnels
  // Cancelled when the session ends (or the jump proxy stops, or the connection is
  // dropped): closes the session and every relayed connection. Streams of an ended
  // session read as ended cleanly, so the relays could not tell a session's end from a
  // stream's.
  CancelScopePtr ended;
};

}  // namespace corvane::devstack
