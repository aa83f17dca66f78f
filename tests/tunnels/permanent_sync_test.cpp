/*
 * Tests how PermanentTunnels syncs its tunnels with the management API, using a CaptureServer on
 * loopback in place of the API. The fixture builds a ManagementClient that retries once with 1ms
 * pauses. It also builds a PermanentTunnels wired to a manual time source, a fake
 * persistent-stream registry and a LogCapture, and drives every coroutine on one io_context. Each
 * test sets the reply the server gives and runs SyncPermanentTunnels or ResumePermanentTunnels. It
 * then checks that the tunnels recorded as configs match those held by managers, and inspects the
 * log lines and registered streams. The destructor stops tunnels_ on the same io_context.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "providers/management_client.h"
#include "sentry/capture_server.h"
#include "testing/async.h"
#include "testing/captured_log.h"
#include "testing/manual_time_source.h"
#include "tunnels/log_capture.h"
#include "tunnels/permanent_tunnels.h"
#include "tunnels/persistent_streams_double.h"
#include "tunnels/tunnels_testing.h"

namespace corvane::tunnels {
namespace {

using tunnels::testing::kPeer;
using tunnels::testing::kSelf;

using namespace std::chrono_literals;
using sentry::testing::CaptureReply;
using sentry::testing::CaptureServer;
using tunnels::testing::FakePersistentStreams;
using tunnels::testing::LogCapture;

// Synchronisation against the management API on loopback: the assignments it answers
// are the tunnels this agent ends up running (as their destination).
class PermanentTunnelsSync : public ::testing::Test {
 protected:
  PermanentTunnelsSync() {
    // The responder copies answer_ under mu_, the same lock answerWith takes, so a reply swapped
    // during a test is never read half-written.
    api_.SetResponder([this](const sentry::testing::CapturedRequest&) {
      std::lock_guard lock(mu_);
      return answer_;
    });
  }
  // Stopping here shuts down tunnels_ before the members it depends on are destroyed. A
  // PermanentTunnels swapped out in a test must be stopped by that test.
  ~PermanentTunnelsSync() override { stop(tunnels_); }

  void stop(const std::shared_ptr<PermanentTunnels>& tunnels) {
    corvane::testing::RunAsync(io_, [&]() -> Awaitable<void> {
      auto stopping = tunnels->Stop();
      co_await std::move(stopping);
    });
  }

  // Every assignment names kPeer as source and kSelf as destination, so this agent runs it as
  // destination. Each carries a JWT starting "eyJ." that the secrets test searches for. An empty
  // list yields "tunnels":[].
  void assign(const std::vector<std::string>& uuids) {
    std::string tunnels;
    for (const auto& uuid : uuids) {
      if (!tunnels.empty()) tunnels += ",";
      tunnels +=
          fmt::format(R"({{"tunnel_uuid":"{}","name":"n-{}","source_agent_uuid":"{}","destination_agent_uuid":"{}",)"
                      R"("local_port":15432,"allowed_targets":[{{"host":"127.0.0.1","port":"*"}}],)"
                      R"("jump_proxy_url":"https://jp.example","jwt_token":"eyJ.{}","status":"active"}})",
                      uuid, uuid, kPeer, kSelf, uuid);
    }
    answerWith(CaptureReply{.status = 200, .body = fmt::format(R"({{"success":true,"tunnels":[{}]}})", tunnels)});
  }
  void answerWith(CaptureReply reply) {
    std::lock_guard lock(mu_);
    answer_ = std::move(reply);
  }

  // MaxRetries 1 means two attempts per fetch. That is why the tests expect two more requests
  // after a 503, and the text "after 2 attempts".
  std::shared_ptr<providers::ManagementClient> client(std::string baseURL) {
    // Retries stay in play, with pauses too short to matter.
    return providers::ManagementClient::New({.BaseURL = std::move(baseURL),
                                             .APIKey = "key",
                                             .UUID = kSelf,
                                             .DebugMode = true,
                                             .Retry = providers::RetryConfig{.MaxRetries = 1,
                                                                             .InitialDelay = 1ms,
                                                                             .MaxDelay = 1ms,
                                                                             .BackoffFactor = 2,
                                                                             .RetryableErrors = {500, 503},
                                                                             .PerAttemptTimeout = 10s}});
  }

  // persistentTunnel hands out the same fake on every call, so Registered() sees every stream the
  // tunnels create.
  std::shared_ptr<PermanentTunnels> make(std::shared_ptr<providers::ManagementClient> api) {
    return std::make_shared<PermanentTunnels>(PermanentTunnelsDeps{.agentUUID = kSelf,
                                                                   .client = std::move(api),
                                                                   .persistentTunnel = [p = persistent_] { return p; },
                                                                   .time = time_,
                                                                   .log = log_.sink()});
  }

  void sync() {
    corvane::testing::RunAsync(io_, [&]() -> Awaitable<void> {
      auto syncing = tunnels_->SyncPermanentTunnels(scope_);
      co_await std::move(syncing);
    });
  }

  // Starts the resumption and runs it up to its pause; the flag tells when it has ended.
  std::shared_ptr<bool> resume() {
    auto resumed = std::make_shared<bool>(false);
    // The coroutine holds its own copies of tunnels_ and scope_, so it stays valid while the test
    // advances time.
    asio::co_spawn(
        io_,
        [tunnels = tunnels_, scope = scope_, resumed]() -> Awaitable<void> {
          auto resuming = tunnels->ResumePermanentTunnels(scope);
          co_await std::move(resuming);
          *resumed = true;
        },
        asio::detached);
    // restart clears a stopped state left by an earlier run. poll then runs only the ready
    // handlers without blocking, so the resumption advances until it waits on the time source.
    io_.restart();
    io_.poll();
    return resumed;
  }

  // The tunnels the agent runs: recorded and held by the manager alike.
  std::vector<std::string> running() {
    std::vector<std::string> out;
    // Only the three UUIDs the tests assign are checked.
    for (const std::string uuid : {"t-1", "t-2", "t-3"}) {
      const bool recorded = tunnels_->HasConfig(uuid);
      const auto counters = tunnels_->Counters();
      const bool held = std::any_of(counters.begin(), counters.end(), [&](const boost::json::value& v) {
        return v.at("tunnel_uuid").as_string() == uuid;
      });
      // A tunnel recorded by HasConfig must also appear in some manager's counters, and the
      // reverse, or the two views have diverged.
      EXPECT_EQ(recorded, held) << uuid;
      if (recorded) out.push_back(uuid);
    }
    return out;
  }

  LogCapture log_;
  CaptureServer api_;
  std::mutex mu_;
  CaptureReply answer_;
  asio::io_context io_;
  std::shared_ptr<corvane::testing::ManualTimeSource> time_ = corvane::testing::ManualTimeSource::New();
  std::shared_ptr<FakePersistentStreams> persistent_ = std::make_shared<FakePersistentStreams>();
  CancelScopePtr scope_ = CancelScope::New();
  // Declared last so that log_, api_, time_ and persistent_ are already initialised when make and
  // client use them. Members initialise in declaration order.
  std::shared_ptr<PermanentTunnels> tunnels_ = make(client(api_.BaseURL()));
};

TEST_F(PermanentTunnelsSync, OpensNewAndClosesRemovedAssignments) {
  assign({"t-1", "t-2"});
  sync();
  EXPECT_EQ(running(), (std::vector<std::string>{"t-1", "t-2"}));
  // Both assignments end up in a single manager.
  EXPECT_EQ(tunnels_->ManagerCount(), 1u);
  EXPECT_TRUE(log_.has("debug: New tunnel t-1 detected, establishing"))
      << fmt::format("{}", fmt::join(log_.lines, "\n"));
  EXPECT_EQ(persistent_->Registered(), (std::vector<std::string>{"ptunnel-t-1", "ptunnel-t-2"}));

  assign({"t-2", "t-3"});
  sync();
  EXPECT_EQ(running(), (std::vector<std::string>{"t-2", "t-3"}));
  EXPECT_TRUE(log_.has("debug: Tunnel t-1 no longer assigned, closing"));

  // With no clients connected, each counter reports the destination role and zero connections.
  const auto counters = tunnels_->Counters();
  ASSERT_EQ(counters.size(), 2u);
  EXPECT_EQ(counters[0].at("role").as_string(), "destination");
  EXPECT_EQ(counters[0].at("connections").to_number<int64_t>(), 0);

  assign({});
  sync();
  EXPECT_TRUE(running().empty()) << "an empty list closes every tunnel";
}

TEST_F(PermanentTunnelsSync, FailingOrUnreachableAPIChangesNothing) {
  assign({"t-1", "t-2"});
  sync();
  ASSERT_EQ(running(), (std::vector<std::string>{"t-1", "t-2"}));

  // Each later sync must leave the running set unchanged, whether the API answers 503, answers
  // success:false, or cannot be reached.
  const std::size_t asked = api_.Requests().size();
  answerWith(CaptureReply{.status = 503, .body = "maintenance"});
  sync();
  EXPECT_EQ(running(), (std::vector<std::string>{"t-1", "t-2"}));
  EXPECT_EQ(api_.Requests().size(), asked + 2) << "the failure was retried as configured";

  answerWith(CaptureReply{.status = 200, .body = R"({"success":false,"message":"later"})"});
  sync();
  EXPECT_EQ(running(), (std::vector<std::string>{"t-1", "t-2"}));
  EXPECT_TRUE(log_.has("debug: Failed to fetch tunnel assignments: appliance returned error: later"));

  // The API's port, closed: connections are refused.
  std::string unreachable;
  {
    // Binding to port 0 gets a free port. The acceptor closes at the end of the block, so
    // connections to that port are refused.
    asio::ip::tcp::acceptor probe(io_, {asio::ip::make_address("127.0.0.1"), 0});
    unreachable = "http://127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  }
  auto offline = make(client(unreachable));
  // The swap makes sync() act on the offline instance. The second swap restores the original,
  // whose tunnels must be untouched.
  std::swap(tunnels_, offline);
  assign({"t-1", "t-2"});
  sync();  // a fresh set with nothing to lose still fetches and fails
  std::swap(tunnels_, offline);
  EXPECT_TRUE(std::any_of(log_.lines.begin(), log_.lines.end(), [](const std::string& line) {
    return line.starts_with(
        "debug: Failed to fetch tunnel assignments: failed to get permanent tunnels: GET "
        "/api/v1/servers/agent-b/permanent-tunnels failed after 2 attempts: request failed: ");
  })) << fmt::format("{}", fmt::join(log_.lines, "\n"));
  EXPECT_EQ(running(), (std::vector<std::string>{"t-1", "t-2"}));
  // The destructor only stops tunnels_, so the offline instance is stopped here.
  stop(offline);
}

// Resumption waits 5s on the manual time source. Nothing is fetched until the test advances time,
// after which the loop pumps the io_context for up to 400 × 50ms.
TEST_F(PermanentTunnelsSync, ResumesAssignmentsFiveSecondsAfterStart) {
  assign({"t-1", "t-3"});
  auto resumed = resume();
  EXPECT_TRUE(running().empty()) << "nothing before the pause has passed";
  time_->Advance(5s);
  for (int i = 0; i < 400 && !*resumed; ++i) io_.run_one_for(50ms);
  ASSERT_TRUE(*resumed);
  EXPECT_EQ(running(), (std::vector<std::string>{"t-1", "t-3"}));
  EXPECT_TRUE(log_.has("debug: Found 2 assigned permanent tunnel(s)"));
  EXPECT_TRUE(log_.has("debug: Established 2/2 permanent tunnel(s)"));
}

// Cancelling the scope ends the pause early, and the resumption finishes without sending a single
// request.
TEST_F(PermanentTunnelsSync, ResumptionEndsAtStopWithoutAsking) {
  auto resumed = resume();
  scope_->Cancel();
  for (int i = 0; i < 100 && !*resumed; ++i) io_.run_one_for(50ms);
  EXPECT_TRUE(*resumed);
  EXPECT_TRUE(api_.Requests().empty());
}

// Neither the feature's log nor the client's debug log shows the JWT. The client prints jwt_token
// as "<redacted>".
TEST_F(PermanentTunnelsSync, SecretsOfAssignmentsNeverReachTheLog) {
  corvane::testing::CapturedLog processLog(/*debug=*/true);  // the API client's lines
  assign({"t-1"});
  sync();
  ASSERT_EQ(running(), std::vector<std::string>{"t-1"});
  for (const auto& line : log_.lines) EXPECT_EQ(line.find("eyJ."), std::string::npos) << line;
  const std::string text = processLog.Text();
  EXPECT_NE(text.find("\"jwt_token\":\"<redacted>\""), std::string::npos) << text;
  EXPECT_EQ(text.find("eyJ."), std::string::npos) << text;
}

}  // namespace
}  // namespace corvane::tunnels
