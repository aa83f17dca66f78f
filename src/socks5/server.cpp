/*
 * Runs the server side of one SOCKS5 connection over a Stream with coroutines. ServeConnection
 * reads the greeting and the request through the byte-only parsers in server_codec, and sends a
 * reply wherever the protocol allows one. It then resolves a name, asks the rule set, and hands an
 * allowed CONNECT to connectAndRelay. readUpTo grows a buffer to exactly the size a parser asked
 * for, so the read loops never consume bytes past the message; this matters because the target's
 * bytes follow the handshake. Refusals are written first and the connection's error is returned
 * after them; closing the client is left to the caller.
 */
#include "socks5/server.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/copy.h"
#include "core/format.h"
#include "core/socket_stream.h"

namespace corvane::socks5 {

namespace {

// Appends bytes to buffer until it holds size bytes.
Awaitable<ErrorCode> readUpTo(Stream& stream, std::string& buffer, std::size_t size) {
  // Only the missing tail is read: with 3 bytes held and a size of 10, 7 bytes are read into
  // positions 3 to 9. Nothing is read when the buffer already holds enough.
  const std::size_t have = buffer.size();
  if (size <= have) co_return ErrorCode{};
  buffer.resize(size);
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(buffer.data() + have, size - have), kUseAwaitableTuple);
  // Trims back to what actually arrived, so after a short read or an error the buffer holds only
  // real bytes.
  buffer.resize(have + n);
  co_return ec;
}

Awaitable<ErrorCode> send(Stream& stream, std::string bytes) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), kUseAwaitableTuple);
  co_return ec;
}

// A refusal: the reply with the zero address. The connection ends after it, so a failed
// write changes nothing.
Awaitable<void> refuse(Stream& stream, ReplyCode code) {
  auto sending = send(stream, EncodeReply(code));
  co_await std::move(sending);
}

Awaitable<Result<Greeting>> readGreeting(Stream& client) {
  std::string bytes;
  // Each pass parses everything read so far, and the parser reports the total size it needs: first
  // 2 bytes, then 2 plus the method count. A bad version fails before any more is read.
  while (true) {
    auto parsed = ParseGreeting(bytes);
    if (!parsed.ok()) co_return parsed.error();
    if (parsed->complete) co_return std::move(parsed->value);
    if (ErrorCode ec = co_await readUpTo(client, bytes, parsed->size)) {
      co_return Error::FromCode(ec, "failed to read greeting");
    }
  }
}

Awaitable<RequestParse> readRequest(Stream& client) {
  std::string bytes;
  while (true) {
    RequestParse parsed = ParseRequest(bytes);
    // A parse error, with or without a refusal, goes back to the caller, which sends the refusal
    // itself.
    if (parsed.error || parsed.request.complete) co_return parsed;
    if (ErrorCode ec = co_await readUpTo(client, bytes, parsed.request.size)) {
      parsed.error = Error::FromCode(ec, "failed to read request");
      co_return parsed;
    }
  }
}

Awaitable<Result<asio::ip::tcp::socket>> plainDial(asio::ip::tcp::endpoint endpoint) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(endpoint, kUseAwaitableTuple);
  if (ec) co_return Error::FromCode(ec, fmt::format("dial tcp {}", EndpointText(endpoint)));
  co_return std::move(socket);
}

// The read side's error is reported before the write side's; an empty Error means the direction
// ended cleanly.
Error relayError(const CopyResult& result) {
  if (result.readError) return Error::FromCode(result.readError);
  if (result.writeError) return Error::FromCode(result.writeError);
  return {};
}

Awaitable<Error> connectAndRelay(const ServerOptions& options, Stream& client, const Request& request,
                                 const std::vector<asio::ip::address>& permitted) {
  // Only the first permitted address is dialled, with the port the client asked for.
  const asio::ip::tcp::endpoint endpoint(permitted.front(), request.destination.port);
  auto dialing = options.dial ? options.dial(endpoint) : plainDial(endpoint);
  auto dialed = co_await std::move(dialing);
  if (!dialed.ok()) {
    // The reply code is picked from the dial error's text, so a refused connection is answered as
    // refused rather than as unreachable.
    auto refusing = refuse(client, ReplyForDialError(dialed.error().Text()));
    co_await std::move(refusing);
    Error err = Wrapf(dialed.error(), "connect to {} failed", EndpointText(endpoint));
    if (options.log) options.log(err.Text());
    co_return err;
  }
  ErrorCode ec;
  // The non-throwing overload: if the local endpoint can't be read, the reply carries the zero
  // IPv4 address and port instead of failing the connection.
  const asio::ip::tcp::endpoint local = dialed->local_endpoint(ec);
  Stream target = MakeTcpStream(std::move(*dialed));
  Address bound{AddressType::kIPv4, "0.0.0.0", 0};
  if (!ec) {
    const asio::ip::address ip = local.address();
    bound = Address{ip.is_v4() ? AddressType::kIPv4 : AddressType::kIPv6, ip.to_string(), local.port()};
  }
  auto replying = send(client, EncodeReply(ReplyCode::kSucceeded, bound));
  if (ErrorCode sent = co_await std::move(replying)) {
    // The target is closed because the client never learned of the connection; the client stream
    // stays the caller's.
    target.Close();
    co_return Error::FromCode(sent, "failed to send reply");
  }
  auto relaying = RelayBothWays(client, target);
  auto [toTarget, toClient] = co_await std::move(relaying);
  // The relay has ended in both directions or has failed; only the target is closed here.
  target.Close();
  if (Error err = relayError(toTarget)) co_return err;
  co_return relayError(toClient);
}

}  // namespace

Awaitable<Result<std::vector<asio::ip::address>>> ResolveWithSystem(std::string host) {
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(host, "", kUseAwaitableTuple);
  if (ec) co_return Error::FromCode(ec, fmt::format("lookup {}", host));
  std::vector<asio::ip::address> addresses;
  for (const auto& entry : results) addresses.push_back(entry.endpoint().address());
  co_return addresses;
}

Awaitable<Error> ServeConnection(const ServerOptions& options, Stream& client) {
  // One deadline, measured from here, covers the greeting and the request together.
  client.SetReadDeadline(client.After(options.handshakeTimeout));
  auto greetingRead = readGreeting(client);
  auto greeting = co_await std::move(greetingRead);
  if (!greeting.ok()) co_return Wrapf(greeting.error(), "failed to get auth methods");
  const Method method = ChooseMethod(*greeting);
  auto choosing = send(client, EncodeMethodChoice(method));
  if (ErrorCode ec = co_await std::move(choosing)) co_return Error::FromCode(ec, "failed to send method choice");
  // The no-acceptable choice has already been sent, so the client sees it before the connection
  // ends.
  if (method == Method::kNoAcceptable) co_return Error::New("no supported authentication mechanism");

  auto requestRead = readRequest(client);
  RequestParse parsed = co_await std::move(requestRead);
  // An unknown address type gets its reply before the error is returned; a bad version carries
  // only an error and ends without a reply.
  if (parsed.refusal) {
    auto refusing = refuse(client, *parsed.refusal);
    co_await std::move(refusing);
  }
  if (parsed.error) co_return Wrapf(parsed.error, "failed to read destination address");
  // Replaces the handshake deadline with a default time point once the request is complete;
  // resolution and the relay run after this.
  client.SetReadDeadline(Stream::Clock::time_point{});
  const Request& request = parsed.request.value;

  RuleRequest ruling{request.command, request.destination, {}};
  // A name is resolved once, here, and the rule set sees exactly these addresses, so the address
  // dialled later is one the rules returned.
  if (request.destination.type == AddressType::kDomain) {
    auto resolving =
        options.resolve ? options.resolve(request.destination.host) : ResolveWithSystem(request.destination.host);
    auto resolved = co_await std::move(resolving);
    // A resolver failure and an empty answer both reply host unreachable; only the returned error
    // text differs.
    if (!resolved.ok() || resolved->empty()) {
      auto refusing = refuse(client, ReplyCode::kHostUnreachable);
      co_await std::move(refusing);
      const std::string name = Quote(request.destination.host);
      if (!resolved.ok()) co_return Wrapf(resolved.error(), "failed to resolve destination {}", name);
      co_return Errorf("failed to resolve destination {}: no address", name);
    }
    ruling.addresses = std::move(*resolved);
  } else {
    // For an IPv4 or IPv6 request the host is the text ParseAddress produced, so it parses back
    // into that one address.
    ruling.addresses.push_back(asio::ip::make_address(request.destination.host));
  }

  const auto command = static_cast<Command>(request.command);
  // Unknown commands are refused here, after resolution but before the rule set is asked; BIND and
  // UDP ASSOCIATE go on to the rules.
  if (command != Command::kConnect && command != Command::kBind && command != Command::kUdpAssociate) {
    auto refusing = refuse(client, ReplyCode::kCommandNotSupported);
    co_await std::move(refusing);
    co_return Errorf("unsupported command: {}", request.command);
  }
  const std::vector<asio::ip::address> permitted =
      options.rules ? options.rules(ruling) : std::vector<asio::ip::address>{};
  const std::string destination = JoinHostPort(request.destination.host, std::to_string(request.destination.port));
  if (permitted.empty()) {
    auto refusing = refuse(client, ReplyCode::kNotAllowed);
    co_await std::move(refusing);
    co_return Errorf("{} to {} blocked by rules", command == Command::kConnect ? "connect" : "command", destination);
  }
  // BIND and UDP ASSOCIATE reach this point only when the rules allowed them, so a blocked one is
  // reported as blocked rather than unsupported.
  if (command != Command::kConnect) {
    auto refusing = refuse(client, ReplyCode::kCommandNotSupported);
    co_await std::move(refusing);
    co_return Errorf("unsupported command: {}", request.command);
  }
  auto relaying = connectAndRelay(options, client, request, permitted);
  co_return co_await std::move(relaying);
}

}  // namespace corvane::socks5
