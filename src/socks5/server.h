#pragma once
// A SOCKS5 server for one client connection at a time, driven by the codec in
// server_codec.h: the method "no authentication", CONNECT with relay, and BIND and
// UDP ASSOCIATE answered as unsupported once the rule set has allowed them.
//
// A destination name is resolved once, before the rule set is asked; the rule set
// sees those addresses and names the ones that may be dialled, so the address dialled
// is always one the decision covered (a second, different DNS answer cannot slip in
// between the check and the dial).

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/stream.h"
#include "socks5/server_codec.h"

namespace corvane::socks5 {

struct RuleRequest {
  uint8_t command = 0;
  Address destination;                       // as the client sent it
  std::vector<asio::ip::address> addresses;  // a name's resolved addresses, or the literal address
};

struct ServerOptions {
  // The addresses of the request that may be dialled, in the order to use them; none
  // refuses the request (reply "connection not allowed by ruleset").
  std::function<std::vector<asio::ip::address>(const RuleRequest&)> rules;
  // A name's addresses; unset: the system resolver. A failure or no address answers
  // "host unreachable" without asking the rule set.
  std::function<Awaitable<Result<std::vector<asio::ip::address>>>(std::string host)> resolve;
  // Opens the outbound connection; unset: a plain connect.
  std::function<Awaitable<Result<asio::ip::tcp::socket>>(asio::ip::tcp::endpoint)> dial;
  // One line per noteworthy event of a connection; unset: silent.
  std::function<void(std::string_view)> log;
  // Greeting and request must arrive within this.
  std::chrono::nanoseconds handshakeTimeout = std::chrono::seconds(30);
};

// Serves one client: greeting, method choice, one request, and for an allowed CONNECT
// the relay until both directions have ended or one has failed. Success, or what ended
// the connection early. The client stream stays the caller's to close.
Awaitable<Error> ServeConnection(const ServerOptions& options, Stream& client);

// The system resolver, off the event loop.
Awaitable<Result<std::vector<asio::ip::address>>> ResolveWithSystem(std::string host);

}  // namespace corvane::socks5
