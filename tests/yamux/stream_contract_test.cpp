// The stream contract over a multiplexed stream: a client and a server session over an
// in-memory pipe, one stream opened by the client and accepted by the server.

#include "testing/stream_contract.h"
#include "core/pipe_stream.h"
#include "yamux/session.h"

namespace corvane::testing {
namespace {

struct Sessions {
  yamux::Session client;
  yamux::Session server;
};

Awaitable<StreamPair> MakeMultiplexedPair(TimeSourcePtr time) {
  auto ex = co_await asio::this_coro::executor;
  auto [a, b] = MakePipe(ex, PipeOptions{.time = time});
  auto client = yamux::Session::Client(std::move(a), yamux::SessionTunnelConfig());
  auto server = yamux::Session::Server(std::move(b), yamux::SessionTunnelConfig());
  EXPECT_TRUE(client.ok() && server.ok());
  auto sessions = std::make_shared<Sessions>(Sessions{std::move(*client), std::move(*server)});
  auto opened = co_await sessions->client.Open();
  auto accepted = co_await sessions->server.Accept();
  EXPECT_TRUE(opened.ok()) << opened.error();
  EXPECT_TRUE(accepted.ok()) << accepted.error();
  co_return StreamPair{std::move(*opened), std::move(*accepted), std::move(sessions)};
}

INSTANTIATE_TEST_SUITE_P(Yamux, StreamContract, ::testing::Values(StreamKind{"Multiplexed", MakeMultiplexedPair}),
                         StreamKindName);

}  // namespace
}  // namespace corvane::testing
