/*
 * Tests the SOCKS5 side of a session: the allowlist text derived from protocol and target
 * configuration, the refusal to create a proxy when that text is unusable, and HandleSOCKS5Session
 * serving the streams its acceptor yields. While the handler runs it holds one proxy in the
 * session's ProxyManager, and it removes that proxy when it ends, whether the acceptor closes or
 * the session is cancelled. Each accepted stream is served on its own, as SOCKS5 or, when it opens
 * with a file-transfer request, by the file server. Results are read from the captured log and the
 * manager's proxy count.
 */
#include "tunnels/socks5_session.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "core/pipe_stream.h"
#include "fileserver/server.h"
#include "sessionproxy/proxy_manager.h"
#include "socks5/server_codec.h"
#include "testing/async.h"
#include "tunnels/log_capture.h"
#include "tunnels/transports_double.h"
#include "tunnels/tunnels_testing.h"

namespace corvane::tunnels {
namespace {

using tunnels::testing::kFuture;
using tunnels::testing::ServicesWith;

using namespace std::string_literals;
using testing::LogCapture;
using testing::NewSession;
using testing::QueuedAcceptor;

// Builds on NewSession, replacing its protocol and giving it target t-1 with the given
// configuration, or with none.
std::shared_ptr<SessionTunnel> webSession(std::string protocol, std::optional<TargetConfig> config) {
  auto session = NewSession("s-1", kFuture);
  session->Protocol = std::move(protocol);
  session->Target = TargetInfo{.TargetID = "t-1", .TargetConfig = std::move(config)};
  return session;
}

TEST(SOCKS5Session, AllowlistTextByProtocolAndFallback) {
  const struct {
    std::string protocol;
    std::optional<TargetConfig> config;
    std::string host;
    int64_t port;
    std::string text;
  } cases[] = {
      {"web", TargetConfig{.AllowedHosts = R"(["*.corp"])", .AllowedTargets = R"(["db.corp"])"}, "h", 80,
       R"(["*.corp"])"},
      {"dbclient", TargetConfig{.AllowedHosts = R"(["*.corp"])", .AllowedTargets = R"(["db.corp"])"}, "h", 80,
       R"(["db.corp"])"},
      {"dbclient", TargetConfig{.AllowedHosts = R"(["*.corp"])"}, "db.corp", 5432, R"(["db.corp:5432"])"},
      {"web", std::nullopt, "10.1.2.3", 8080, R"(["10.1.2.3:8080"])"},
      {"web", std::nullopt, "db.corp", 0, ""},
      {"web", std::nullopt, "we\"ird", 1, R"(["we\"ird:1"])"},
  };
  // "web" takes AllowedHosts and "dbclient" takes AllowedTargets. A dbclient without
  // AllowedTargets, or a session with no configuration, falls back to a one-entry host:port list,
  // e.g. db.corp and 5432 give ["db.corp:5432"]. Port 0 gives empty text, and a quote in the host
  // is escaped in the JSON.
  for (const auto& c : cases) {
    const auto session = webSession(c.protocol, c.config);
    EXPECT_EQ(SOCKS5AllowlistText(*session, c.host, c.port), c.text) << c.protocol << " " << c.host;
  }
}

// Both cases use a session with no configuration, so the allowlist is the fallback one: a
// host:port list that proxy creation still rejects, or the empty text from port 0. Either way a
// warning is logged and no proxy is left registered.
TEST(SOCKS5Session, NoProxyForAnUnusableAllowlist) {
  const struct {
    std::string host;
    int64_t port;
    std::string warning;
  } cases[] = {
      {"127.0.0.1", 8080,
       "warn: Failed to create SOCKS5 proxy for session s-1: failed to create proxy: whitelist is empty - at least one "
       "allowed host is required"},
      {"db.corp", 0,
       "warn: Failed to create SOCKS5 proxy for session s-1: failed to create proxy: allowed targets cannot be empty"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    LogCapture log;
    auto proxies = std::make_shared<sessionproxy::ProxyManager>();
    const SessionServices services = ServicesWith(log, proxies);
    auto session = webSession("web", std::nullopt);
    // The session's acceptor is idle and would wait forever, so this run ends only because the
    // handler returns before accepting any stream.
    corvane::testing::RunAsync(io, [&]() -> Awaitable<void> {
      auto handling = HandleSOCKS5Session(services, session, c.host, c.port);
      co_await std::move(handling);
    });
    EXPECT_TRUE(log.has(c.warning)) << c.host;
    EXPECT_EQ(proxies->Count(), 0u);
  }
}

// One handler serves three streams side by side: a malformed SOCKS5 greeting, a good SOCKS5
// stream, and a file-transfer stream. It then ends when its acceptor is closed, taking its proxy
// with it.
TEST(SOCKS5Session, StreamsAreServedApartAndTheProxyGoesWithTheSession) {
  asio::io_context io;
  LogCapture log;
  auto proxies = std::make_shared<sessionproxy::ProxyManager>();
  const SessionServices services = ServicesWith(log, proxies);
  auto session = webSession("dbclient", TargetConfig{.AllowedTargets = R"(["10.1.2.3:5432"])"});
  auto acceptor = std::make_shared<QueuedAcceptor>();
  session->Acceptor = acceptor;

  corvane::testing::RunAsync(io, [&]() -> Awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    // The acceptor yields the agent ends in this order, so the log numbers them malformed #1, good
    // #2 and transfer #3.
    auto [malformed, malformedAgent] = MakePipe(executor);
    auto [good, goodAgent] = MakePipe(executor);
    auto [transfer, transferAgent] = MakePipe(executor);
    acceptor->queue.push_back(std::move(malformedAgent));
    acceptor->queue.push_back(std::move(goodAgent));
    acceptor->queue.push_back(std::move(transferAgent));

    TaskGroup handler;
    // The host and port passed here do not form the allowlist, because the dbclient configuration
    // supplies AllowedTargets, as the startup log line shows.
    handler.Spawn(executor, HandleSOCKS5Session(services, session, "ignored", 1));

    // The good stream has its greeting answered before the malformed one speaks.
    const std::string greeting = "\x05\x01\x00"s;
    // Stream #1 was accepted first but has sent nothing yet, so if streams were served in turn
    // this read would wait on it and the test would hang.
    co_await asio::async_write(good, asio::buffer(greeting), kUseAwaitableTuple);
    std::string choice(2, '\0');
    co_await asio::async_read(good, asio::buffer(choice), kUseAwaitableTuple);
    EXPECT_EQ(choice, "\x05\x00"s);

    // A malformed greeting ends its own stream without a reply.
    const std::string junk = "\x04\x01\x00"s;
    // Reading to the end into a dynamic buffer gathers every byte until eof, so an empty answer
    // proves no reply was sent.
    co_await asio::async_write(malformed, asio::buffer(junk), kUseAwaitableTuple);
    std::string malformedAnswer;
    auto [malformedEnd, n] =
        co_await asio::async_read(malformed, asio::dynamic_buffer(malformedAnswer), kUseAwaitableTuple);
    EXPECT_EQ(malformedEnd, asio::error::eof);
    EXPECT_TRUE(malformedAnswer.empty());

    // The good stream goes on: a BIND to an allowed destination is refused as unsupported.
    std::string bind = "\x05\x02\x00"s;
    // The destination is in AllowedTargets, so the refusal that follows is for the command itself
    // and not for the address.
    socks5::AppendAddress(bind, socks5::Address{socks5::AddressType::kIPv4, "10.1.2.3", 5432});
    co_await asio::async_write(good, asio::buffer(bind), kUseAwaitableTuple);
    std::string goodAnswer;
    // This read to eof completes only because the handler closes the stream after its single
    // reply.
    co_await asio::async_read(good, asio::dynamic_buffer(goodAnswer), kUseAwaitableTuple);
    EXPECT_EQ(goodAnswer, socks5::EncodeReply(socks5::ReplyCode::kCommandNotSupported));

    // A file-transfer stream goes to the file server instead.
    const std::string request = "CVFT{\"operation\":\"pwd\"}\n";
    co_await asio::async_write(transfer, asio::buffer(request), kUseAwaitableTuple);
    std::string response;
    co_await asio::async_read_until(transfer, asio::dynamic_buffer(response), '\n', kUseAwaitableTuple);
    EXPECT_NE(response.find("no drives here"), std::string::npos) << response;
    transfer.Close();

    // There is one proxy for the handler, however many streams it has served.
    EXPECT_EQ(proxies->Count(), 1u);
    // Closing the acceptor makes its pending Accept fail, which ends the handler. The session's
    // task group is then awaited so that stream tasks still in it finish too.
    acceptor->Close();
    co_await handler.Wait();
    co_await session->wg.Wait();
    EXPECT_EQ(proxies->Count(), 0u) << "the session's proxy is removed when its handler ends";
    malformed.Close();
    good.Close();
  });
  // These checks run after RunAsync returns, when every task has logged.
  EXPECT_TRUE(log.has("debug: Starting SOCKS5 proxy for session s-1 (targets: [\"10.1.2.3:5432\"])"));
  EXPECT_TRUE(log.has("debug: Session s-1: accepted SOCKS5 stream #1"));
  EXPECT_TRUE(log.has("debug: Session s-1: accepted SOCKS5 stream #3"));
  EXPECT_TRUE(log.has("debug: Session s-1 stream #1: SOCKS5 completed"));
  EXPECT_TRUE(log.has("debug: Session s-1 stream #2: SOCKS5 completed"));
  EXPECT_TRUE(log.has("debug: Session s-1 stream #3: file transfer request detected"));
  EXPECT_TRUE(log.has("debug: Session s-1 stream acceptor closed"));
}

// Here the session is stopped through its cancel scope rather than its acceptor, and the handler
// must still end and remove its proxy.
TEST(SOCKS5Session, AStoppedSessionEndsItsHandler) {
  asio::io_context io;
  LogCapture log;
  auto proxies = std::make_shared<sessionproxy::ProxyManager>();
  const SessionServices services = ServicesWith(log, proxies);
  auto session = webSession("web", TargetConfig{.AllowedHosts = R"(["*.corp"])"});
  corvane::testing::RunAsync(io, [&]() -> Awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    TaskGroup handler;
    handler.Spawn(executor, HandleSOCKS5Session(services, session, "", 0));
    // Let the handler run up to its first accept.
    for (int i = 0; i < 3; ++i) co_await asio::post(executor, asio::use_awaitable);
    EXPECT_EQ(proxies->Count(), 1u);
    session->cancel->Cancel();
    co_await handler.Wait();
    EXPECT_EQ(proxies->Count(), 0u);
  });
}

}  // namespace
}  // namespace corvane::tunnels
