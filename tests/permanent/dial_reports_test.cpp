// The source's dial through the tunnel: what each way of failing answers, and which of
// them reach error reporting (the faults of the path, not the destination's refusals).

#include "permanent/dial_through_tunnel.h"

#include <gtest/gtest.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <string>

#include "core/pipe_stream.h"
#include "sentry/capture_server.h"
#include "sentry/sentry.h"
#include "testing/async.h"

namespace corvane::permanent {
namespace {

using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator&&;

// Persistent streams whose one stream is the test's: an error, or a pipe end.
class OneStream final : public PersistentStreams {
 public:
  explicit OneStream(Result<Stream> next) : next_(std::move(next)) {}
  bool HasLiveSession() const override { return true; }
  Awaitable<Result<Stream>> OpenStream(std::string) override { co_return std::move(next_); }
  std::shared_ptr<StreamAcceptor> RegisterSession(const std::string&) override { return nullptr; }
  void UnregisterSession(const std::string&) override {}

 private:
  Result<Stream> next_;
};

// What stands at the far end of the dial.
enum class FarEnd {
  kNoTunnel,        // no persistent tunnel at all
  kOpenFails,       // the tunnel refuses a new stream
  kGone,            // the stream's far end is closed before the request
  kSilentThenGone,  // it reads the request and closes without an answer
  kRefuses,         // the destination answers a refusal
  kAccepts,         // the destination answers "OK\n"
};

struct DialCase {
  const char* name;
  FarEnd farEnd;
  std::string error;  // the start of the dial's error; empty: the dial succeeds
  bool reported;
};

void PrintTo(const DialCase& c, std::ostream* os) { *os << c.name; }

// Plays the far end's part on the pipe.
Awaitable<void> playFarEnd(FarEnd farEnd, Stream& peerEnd) {
  if (farEnd == FarEnd::kGone) co_return;
  std::string request;
  auto [ec, n] = co_await asio::async_read_until(peerEnd, asio::dynamic_buffer(request), '\n', kUseAwaitableTuple);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(request, "db.internal 5432\n");
  if (farEnd == FarEnd::kRefuses) {
    co_await asio::async_write(peerEnd, asio::buffer(std::string_view("ERROR target not allowed\n")),
                               kUseAwaitableTuple);
  }
  if (farEnd == FarEnd::kAccepts) {
    co_await asio::async_write(peerEnd, asio::buffer(std::string_view("OK\n")), kUseAwaitableTuple);
  }
  peerEnd.Close();
}

std::size_t dialReports(const sentry::testing::CaptureServer& server) {
  std::size_t count = 0;
  for (const auto& request : server.Requests()) {
    count += request.body.find(R"("component":"tunnels")") != std::string::npos &&
             request.body.find(R"("tunnel_type":"permanent")") != std::string::npos &&
             request.body.find(R"("operation":"dial")") != std::string::npos;
  }
  return count;
}

class TunnelDial : public ::testing::TestWithParam<DialCase> {
 protected:
  void SetUp() override { ASSERT_FALSE(sentry::Init({.DSN = reports_.DSN()})); }
  void TearDown() override { sentry::Shutdown(); }

  sentry::testing::CaptureServer reports_;
};

TEST_P(TunnelDial, AnswersAndReportsEachFailureOnce) {
  const DialCase& c = GetParam();
  asio::io_context io;
  auto counters = std::make_shared<TunnelCounters>();
  Result<Stream> dialled = Error::New("not dialled");
  testing::RunAsync(io, [&]() -> Awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    auto [ourEnd, peerEnd] = MakePipe(executor);
    if (c.farEnd == FarEnd::kGone) peerEnd.Close();
    std::shared_ptr<PersistentStreams> tunnel;
    if (c.farEnd == FarEnd::kOpenFails) tunnel = std::make_shared<OneStream>(Error::New("session shutdown"));
    if (c.farEnd != FarEnd::kNoTunnel && c.farEnd != FarEnd::kOpenFails) {
      tunnel = std::make_shared<OneStream>(std::move(ourEnd));
    }
    auto dial = [&]() -> Awaitable<void> {
      dialled = co_await DialThroughTunnel(tunnel, "ptunnel-t", "db.internal", 5432, counters);
    };
    const bool farEndPlays = c.farEnd != FarEnd::kNoTunnel && c.farEnd != FarEnd::kOpenFails;
    if (farEndPlays) {
      co_await (dial() && playFarEnd(c.farEnd, peerEnd));
    } else {
      co_await dial();
    }
  });
  if (c.error.empty()) {
    EXPECT_TRUE(dialled.ok()) << dialled.error();
  } else {
    ASSERT_FALSE(dialled.ok());
    EXPECT_EQ(dialled.error().Text().rfind(c.error, 0), 0u) << dialled.error();
    EXPECT_EQ(counters->refusals.load(), 1u);
  }
  if (dialled.ok()) dialled->Close();
  ASSERT_TRUE(sentry::Flush(10s));
  EXPECT_EQ(dialReports(reports_), c.reported ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TunnelDial,
    ::testing::Values(DialCase{"NoTunnel", FarEnd::kNoTunnel,
                               "failed to open persistent tunnel stream: persistent tunnel not connected", true},
                      DialCase{"OpenFails", FarEnd::kOpenFails,
                               "failed to open persistent tunnel stream: session shutdown", true},
                      DialCase{"FarEndGone", FarEnd::kGone, "failed to send target info", true},
                      DialCase{"NoAnswer", FarEnd::kSilentThenGone, "failed to read response", true},
                      DialCase{"Refused", FarEnd::kRefuses, "destination error: ERROR target not allowed\n", false},
                      DialCase{"Accepted", FarEnd::kAccepts, "", false}),
    [](const ::testing::TestParamInfo<DialCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::permanent
