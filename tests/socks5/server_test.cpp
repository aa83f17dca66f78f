/*
 * Drives ServeConnection with scripted client bytes and checks the exact answer, the returned
 * error, and what it asked of its seams. Seams swaps the rule set, resolver and dialer for
 * recorders: only db.corp resolves, and each dial completes with dialError, so most tests never
 * open a connection. exchange feeds the bytes through a test helper and pairs the answer with
 * ServeConnection's result. The last test dials a real loopback listener and checks relaying both
 * ways and half-close, beside a malformed connection served at the same time.
 */
#include "socks5/server.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/pipe_stream.h"
#include "core/socket_stream.h"
#include "core/task_group.h"
#include "testing/async.h"
#include "testing/socks5_exchange.h"

namespace corvane::socks5 {
namespace {

using namespace std::string_literals;
namespace ip = asio::ip;

// The greeting offers only no-auth; kChooseNoAuth is the server's answer to it.
const std::string kGreeting = "\x05\x01\x00"s;
const std::string kChooseNoAuth = "\x05\x00"s;

std::string reply(ReplyCode code) { return EncodeReply(code); }

// Version, command and a reserved zero byte, then the address in the codec's own encoding.
std::string request(uint8_t command, const Address& destination) {
  std::string out{static_cast<char>(kVersion), static_cast<char>(command), 0};
  AppendAddress(out, destination);
  return out;
}

// Records what the server asked of its seams.
struct Seams {
  // Each rule call in order; a count of zero shows the request was refused before the rules were
  // asked.
  std::vector<RuleRequest> ruled;
  std::vector<ip::tcp::endpoint> dialed;
  std::vector<ip::address> permit;  // what the rule set answers
  Error dialError;

  ServerOptions Options() {
    ServerOptions options;
    options.rules = [this](const RuleRequest& r) {
      ruled.push_back(r);
      return permit;
    };
    options.resolve = [](std::string host) -> Awaitable<Result<std::vector<ip::address>>> {
      if (host == "db.corp") co_return std::vector<ip::address>{ip::make_address("10.1.2.3")};
      co_return Errorf("lookup {}: no such host", host);
    };
    options.dial = [this](ip::tcp::endpoint endpoint) -> Awaitable<Result<ip::tcp::socket>> {
      dialed.push_back(endpoint);
      co_return dialError;
    };
    return options;
  }
};

// The answer to bytes, and what ServeConnection returned.
Awaitable<std::pair<std::string, Error>> exchange(const ServerOptions& options, std::string bytes) {
  Error served;
  // served is captured by reference and set only when ServeConnection returns, so it is read after
  // the exchange has been awaited.
  auto serve = [&options, &served](Stream& conn) -> Awaitable<void> {
    served = co_await ServeConnection(options, conn);
  };
  auto exchanging = corvane::testing::ExchangeWithServer(serve, std::move(bytes));
  std::string answer = co_await std::move(exchanging);
  co_return std::make_pair(answer, served);
}

// Every row ends in an error with no dial. A version-4 greeting gets no answer at all, and a bad
// request version gets only the method choice. An unresolvable name or unknown command is refused
// before the rules are asked. BIND and UDP ASSOCIATE do ask the rules: they get kNotAllowed when
// refused and kCommandNotSupported when allowed; an empty permit list means refusal.
TEST(Socks5Server, EachMalformedOrRefusedRequestGetsItsAnswerAndEnds) {
  const Address name{AddressType::kDomain, "db.corp", 5432};
  const Address ip4{AddressType::kIPv4, "10.9.9.9", 80};
  const struct {
    const char* what;
    std::string input;
    std::vector<ip::address> permit;
    std::string answer;
    std::size_t ruled;
  } cases[] = {
      {"another version", "\x04\x01\x00"s, {}, "", 0},
      {"no acceptable method", "\x05\x01\x02"s, {}, "\x05\xFF"s, 0},
      {"request of another version", kGreeting + "\x04\x01\x00\x01\x01\x02\x03\x04\x00\x50"s, {}, kChooseNoAuth, 0},
      {"unknown address type",
       kGreeting + "\x05\x01\x00\x07\x01\x02"s,
       {},
       kChooseNoAuth + reply(ReplyCode::kAddressTypeNotSupported),
       0},
      {"name that does not resolve",
       kGreeting + request(1, {AddressType::kDomain, "nowhere.corp", 80}),
       {ip::make_address("10.1.2.3")},
       kChooseNoAuth + reply(ReplyCode::kHostUnreachable),
       0},
      {"unknown command",
       kGreeting + request(9, ip4),
       {ip::make_address("10.9.9.9")},
       kChooseNoAuth + reply(ReplyCode::kCommandNotSupported),
       0},
      {"CONNECT refused by the rules",
       kGreeting + request(1, name),
       {},
       kChooseNoAuth + reply(ReplyCode::kNotAllowed),
       1},
      {"BIND allowed",
       kGreeting + request(2, name),
       {ip::make_address("10.1.2.3")},
       kChooseNoAuth + reply(ReplyCode::kCommandNotSupported),
       1},
      {"BIND refused", kGreeting + request(2, ip4), {}, kChooseNoAuth + reply(ReplyCode::kNotAllowed), 1},
      {"UDP ASSOCIATE allowed",
       kGreeting + request(3, ip4),
       {ip::make_address("10.9.9.9")},
       kChooseNoAuth + reply(ReplyCode::kCommandNotSupported),
       1},
      {"UDP ASSOCIATE refused", kGreeting + request(3, name), {}, kChooseNoAuth + reply(ReplyCode::kNotAllowed), 1},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Seams seams;
    seams.permit = c.permit;
    const ServerOptions options = seams.Options();
    auto [answer, err] =
        corvane::testing::RunCoroutine<std::pair<std::string, Error>>(io, [&] { return exchange(options, c.input); });
    EXPECT_EQ(answer, c.answer);
    EXPECT_TRUE(err) << "a refused or malformed connection is reported";
    EXPECT_EQ(seams.ruled.size(), c.ruled);
    EXPECT_TRUE(seams.dialed.empty());
  }
}

// permit stays empty, so the rules see db.corp with its resolved address and the request is
// refused.
TEST(Socks5Server, TheRuleSetSeesTheNameAsSentWithItsResolvedAddresses) {
  asio::io_context io;
  Seams seams;
  const ServerOptions options = seams.Options();
  const auto [answer, err] = corvane::testing::RunCoroutine<std::pair<std::string, Error>>(io, [&] {
    return exchange(options, kGreeting + request(1, {AddressType::kDomain, "db.corp", 5432}));
  });
  ASSERT_EQ(seams.ruled.size(), 1u);
  EXPECT_EQ(seams.ruled[0].command, 1);
  EXPECT_EQ(seams.ruled[0].destination.host, "db.corp");
  EXPECT_EQ(seams.ruled[0].destination.port, 5432);
  EXPECT_EQ(seams.ruled[0].addresses, std::vector<ip::address>{ip::make_address("10.1.2.3")});
  EXPECT_EQ(answer, kChooseNoAuth + reply(ReplyCode::kNotAllowed));
}

TEST(Socks5Server, DialFailuresAreAnsweredByTheirKind) {
  const struct {
    ErrorCode code;
    ReplyCode reply;
  } cases[] = {
      {asio::error::connection_refused, ReplyCode::kConnectionRefused},
#ifdef _WIN32
      // Only the error's words decide, and Windows words this one without "network is
      // unreachable".
      {asio::error::network_unreachable, ReplyCode::kHostUnreachable},
#else
      {asio::error::network_unreachable, ReplyCode::kNetworkUnreachable},
#endif
      {asio::error::host_unreachable, ReplyCode::kHostUnreachable},
      {asio::error::timed_out, ReplyCode::kHostUnreachable},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    Seams seams;
    seams.permit = {ip::make_address("10.1.2.3")};
    seams.dialError = Error::FromCode(c.code, "dial tcp 10.1.2.3:5432");
    const ServerOptions options = seams.Options();
    const auto [answer, err] = corvane::testing::RunCoroutine<std::pair<std::string, Error>>(io, [&] {
      return exchange(options, kGreeting + request(1, {AddressType::kDomain, "db.corp", 5432}));
    });
    EXPECT_EQ(answer, kChooseNoAuth + reply(c.reply)) << c.code.message();
    ASSERT_EQ(seams.dialed.size(), 1u);
    EXPECT_EQ(seams.dialed[0], ip::tcp::endpoint(ip::make_address("10.1.2.3"), 5432));
  }
}

// The listener binds port 0 so the system picks one, and the rules permit every resolved address.
// The good connection asks for CONNECT to it, and the bad one is served alongside in the same
// TaskGroup.
TEST(Socks5Server, ConnectRelaysBothWaysBesideAMalformedConnection) {
  asio::io_context io;
  corvane::testing::RunAsync(io, [&]() -> Awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    ip::tcp::acceptor target(executor, {ip::make_address("127.0.0.1"), 0});
    const uint16_t port = target.local_endpoint().port();
    ServerOptions options;
    options.rules = [](const RuleRequest& r) { return r.addresses; };

    // A malformed connection next to the good one ends on its own.
    auto [badClient, badServer] = MakePipe(executor);
    auto [client, server] = MakePipe(executor);
    TaskGroup serving;
    Error goodResult = Error::New("not served");
    // Closing conn after ServeConnection returns is what gives the client its end of stream; only
    // the good connection's result is kept.
    auto serve = [&options](Stream conn, Error* out) -> Awaitable<void> {
      Error err = co_await ServeConnection(options, conn);
      if (out != nullptr) *out = err;
      conn.Close();
    };
    serving.Spawn(executor, serve(std::move(server), &goodResult));
    serving.Spawn(executor, serve(std::move(badServer), nullptr));

    const std::string hello = kGreeting + request(1, {AddressType::kIPv4, "127.0.0.1", port});
    co_await asio::async_write(client, asio::buffer(hello), kUseAwaitableTuple);
    // A valid greeting, then a request with address type 9, which must get
    // kAddressTypeNotSupported.
    const std::string junk = "\x05\x01\x00\x05\x01\x00\x09"s;
    co_await asio::async_write(badClient, asio::buffer(junk), kUseAwaitableTuple);

    auto [acceptError, socket] = co_await target.async_accept(kUseAwaitableTuple);
    CO_REQUIRE(!acceptError);
    // The proxy's outgoing local port, which the success reply must report as its bound address.
    const ip::tcp::endpoint dialledFrom = socket.remote_endpoint();
    Stream targetSide = MakeTcpStream(std::move(socket));

    // Two bytes of method choice plus a ten-byte IPv4 reply.
    std::string answer(2 + 10, '\0');
    auto [readError, n] = co_await asio::async_read(client, asio::buffer(answer), kUseAwaitableTuple);
    CO_REQUIRE(!readError);
    EXPECT_EQ(answer, kChooseNoAuth +
                          EncodeReply(ReplyCode::kSucceeded, {AddressType::kIPv4, "127.0.0.1", dialledFrom.port()}));

    std::string badAnswer;
    // Reads until end of stream, which arrives only because serve closes the bad connection.
    co_await asio::async_read(badClient, asio::dynamic_buffer(badAnswer), kUseAwaitableTuple);
    EXPECT_EQ(badAnswer, kChooseNoAuth + reply(ReplyCode::kAddressTypeNotSupported));

    // Client to target, then the target's answer and its end of stream.
    const std::string up = "ping";
    co_await asio::async_write(client, asio::buffer(up), kUseAwaitableTuple);
    std::string atTarget(up.size(), '\0');
    co_await asio::async_read(targetSide, asio::buffer(atTarget), kUseAwaitableTuple);
    EXPECT_EQ(atTarget, up);
    const std::string down = "pong";
    co_await asio::async_write(targetSide, asio::buffer(down), kUseAwaitableTuple);
    // After the target half-closes, the client still receives its data, and the client's own
    // direction must stay open.
    targetSide.ShutdownSend();
    std::string atClient(down.size(), '\0');
    co_await asio::async_read(client, asio::buffer(atClient), kUseAwaitableTuple);
    EXPECT_EQ(atClient, down);

    // The client's end of stream reaches the target as a half-close.
    client.ShutdownSend();
    std::string rest;
    auto [endError, endCount] = co_await asio::async_read(targetSide, asio::dynamic_buffer(rest), kUseAwaitableTuple);
    // End of stream with no bytes shows the client's half-close was relayed and nothing extra was
    // sent.
    EXPECT_EQ(endError, asio::error::eof);
    EXPECT_TRUE(rest.empty());
    // goodResult starts as an error, so it is empty only if the good connection's ServeConnection
    // finished without one.
    co_await serving.Wait();
    EXPECT_FALSE(goodResult) << goodResult;
    targetSide.Close();
    client.Close();
    badClient.Close();
  });
}

}  // namespace
}  // namespace corvane::socks5
