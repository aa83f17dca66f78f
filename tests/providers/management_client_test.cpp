#include "providers/management_client.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/system_names.h"
#include "sentry/capture_server.h"
#include "sentry/sentry.h"
#include "sentry/sentry_testing.h"
#include "testing/captured_log.h"
#include "testing/manual_time_source.h"

namespace corvane::providers {
namespace {

using namespace std::chrono_literals;
using sentry::testing::CapturedRequest;
using sentry::testing::CaptureReply;
using sentry::testing::CaptureServer;

constexpr const char* kAgent = "0f0e0d0c-0b0a-4908-8706-050403020100";
constexpr const char* kBios = "4c4c4544-0042-3510-8052-b4c04f4e3332";
constexpr const char* kAgentKey = "agent-key-7f3a9c0e5b";
constexpr const char* kJWT = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ0dW5uZWwifQ.c2lnbmF0dXJl";
constexpr const char* kPath = "/api/v1/servers/0f0e0d0c-0b0a-4908-8706-050403020100/permanent-tunnels";

std::string assignmentsBody(std::string_view extra = "") {
  return fmt::format(R"({{"success":true,"tunnels":[{{"tunnel_uuid":"t-1","name":"db","local_port":15432,)"
                     R"("allowed_targets":[{{"host":"db.internal","port":"5432"}}],"jwt_token":"{}"}}]{}}})",
                     kJWT, extra);
}

using Tags = std::map<std::string, std::string>;

// Error reports sent while it lives, delivered to a loopback server of its own.
class ReportCapture {
 public:
  ReportCapture() {
    sentry::Options options;
    options.DSN = server_.DSN();
    EXPECT_FALSE(sentry::Init(options));
  }
  ~ReportCapture() { sentry::Shutdown(); }

  // The tags of every error report sent so far (after delivering them).
  std::vector<Tags> SentTags() {
    EXPECT_TRUE(sentry::Flush(10s));
    std::vector<Tags> out;
    for (const auto& request : server_.Requests()) {
      for (const auto& item : sentry::testing::ParseEnvelope(request.body).items) {
        // Attempts are traced too, and a sampled trace arrives as a transaction.
        if (sentry::testing::Str(item.header.at("type")) != "event") continue;
        Tags tags;
        for (const auto& [key, value] : item.payload.at("tags").as_object()) {
          tags[std::string(key)] = sentry::testing::Str(value);
        }
        out.push_back(std::move(tags));
      }
    }
    return out;
  }

 private:
  CaptureServer server_;
};

CaptureReply reply(unsigned status, std::string body) {
  return CaptureReply{.status = status, .body = std::move(body)};
}

// The management API on loopback, answering from a script of replies (the last one
// repeats), with the client's clock in the test's hands.
class ManagementClientTest : public ::testing::Test {
 protected:
  ManagementClientTest() {
    server_.SetResponder([this](const CapturedRequest&) {
      std::lock_guard lock(mu_);
      CaptureReply next = script_.front();
      if (script_.size() > 1) script_.pop_front();
      return next;
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ManagementClientTest() override {
    work_.reset();
    thread_.join();
  }

  void script(std::vector<CaptureReply> replies) {
    std::lock_guard lock(mu_);
    script_.assign(replies.begin(), replies.end());
  }

  ManagementClientSettings settings() {
    return ManagementClientSettings{.BaseURL = server_.BaseURL() + "//",
                                    .APIKey = kAgentKey,
                                    .UUID = kAgent,
                                    .BiosUUID = kBios,
                                    .Version = "v4.2.0",
                                    .Build = "501228c1",
                                    .DebugMode = true,
                                    .Time = time_};
  }

  using Assignments = Result<std::vector<PermanentTunnelAssignment>>;

  std::future<Assignments> fetch(std::shared_ptr<ManagementClient> client, CancelScopePtr cancel = CancelScope::New()) {
    auto promise = std::make_shared<std::promise<Assignments>>();
    auto future = promise->get_future();
    asio::co_spawn(
        io_,
        [client, cancel, promise]() -> Awaitable<void> {
          auto fetching = client->GetAssignedPermanentTunnels(cancel, kAgent);
          promise->set_value(co_await std::move(fetching));
        },
        asio::detached);
    return future;
  }

  static Assignments await(std::future<Assignments>& future) {
    if (future.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not end";
      std::abort();  // the call still refers to the fixture
    }
    return future.get();
  }

  // The call's pauses, each advanced on the manual clock as soon as it is asked for.
  std::vector<std::chrono::nanoseconds> drivePauses(std::size_t count) {
    for (std::size_t i = 1; i <= count; ++i) {
      EXPECT_TRUE(time_->WaitForRequests(i, 1ms)) << "pause " << i << " never asked for";
      // The pause is asked for just before its timer starts waiting: advancing in
      // between would leave the timer behind.
      for (int tries = 0; tries < 2000 && time_->Waiting() == 0; ++tries) std::this_thread::sleep_for(1ms);
      time_->Advance(time_->Requested(1ms).back());
    }
    return time_->Requested(1ms);
  }

  testing::CapturedLog log_{/*debug=*/true};
  CaptureServer server_;
  std::shared_ptr<testing::ManualTimeSource> time_ = testing::ManualTimeSource::New();
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread thread_;
  std::mutex mu_;
  std::deque<CaptureReply> script_{reply(200, assignmentsBody())};
};

TEST_F(ManagementClientTest, SucceedsOnThirdAttemptAfterOneAndTwoSeconds) {
  script({reply(503, "busy"), reply(503, "busy"), reply(200, assignmentsBody())});
  auto call = fetch(ManagementClient::New(settings()));
  EXPECT_EQ(drivePauses(2), (std::vector<std::chrono::nanoseconds>{1s, 2s}));
  auto tunnels = await(call);
  ASSERT_TRUE(tunnels) << tunnels.error();
  ASSERT_EQ(tunnels->size(), 1u);
  EXPECT_EQ((*tunnels)[0].TunnelUUID, "t-1");
  EXPECT_EQ((*tunnels)[0].AllowedTargets[0].Port, "5432");
  EXPECT_EQ(server_.Requests().size(), 3u);

  const std::string text = log_.Text();
  for (const std::string& line :
       {fmt::format("GET {} failed with transient error (attempt 1/4)", kPath),
        fmt::format("Retrying GET {} (attempt 2/4) after 1s", kPath),
        fmt::format("Retrying GET {} (attempt 3/4) after 2s", kPath),
        fmt::format("GET {} succeeded on attempt 3", kPath), std::string("Retrieved 1 permanent tunnel assignment(s)"),
        fmt::format("Response from {}{}: 503 busy", server_.BaseURL(), kPath)}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
}

TEST_F(ManagementClientTest, GivesUpAfterFourAttempts) {
  script({reply(502, "bad gateway")});
  auto call = fetch(ManagementClient::New(settings()));
  EXPECT_EQ(drivePauses(3), (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s}));
  auto tunnels = await(call);
  ASSERT_FALSE(tunnels);
  EXPECT_EQ(
      tunnels.error().Text(),
      fmt::format("failed to get permanent tunnels: GET {} failed after 4 attempts: HTTP 502: bad gateway", kPath));
  EXPECT_EQ(server_.Requests().size(), 4u);
}

TEST_F(ManagementClientTest, AnswersThatFailAtOnce) {
  struct Case {
    CaptureReply answer;
    std::string error;
  };
  const Case cases[] = {
      {reply(404, "no such server"), "failed to get permanent tunnels: HTTP 404: no such server"},
      {reply(401, "who are you"), "failed to get permanent tunnels: HTTP 401: who are you"},
      {reply(200, R"({"success":false,"message":"agent unknown"})"), "appliance returned error: agent unknown"},
      {reply(200, R"({"success":true,"tunnels":[{"allowed_targets":[{"host":"h","port":443}]}]})"),
       "failed to parse permanent tunnels response: "},
      {reply(200, "<html>"), "failed to parse permanent tunnels response: "},
  };
  for (const auto& c : cases) {
    script({c.answer});
    const std::size_t before = server_.Requests().size();
    auto call = fetch(ManagementClient::New(settings()));
    auto tunnels = await(call);
    ASSERT_FALSE(tunnels) << c.answer.body;
    EXPECT_TRUE(tunnels.error().Text().starts_with(c.error)) << tunnels.error();
    EXPECT_EQ(server_.Requests().size(), before + 1) << c.answer.body;
  }
  EXPECT_TRUE(time_->Requested().empty()) << "no pause for answers that are not transient";
}

TEST_F(ManagementClientTest, SuccessWithoutTunnelsIsAnEmptyList) {
  script({reply(200, R"({"success":true})")});
  auto call = fetch(ManagementClient::New(settings()));
  auto tunnels = await(call);
  ASSERT_TRUE(tunnels) << tunnels.error();
  EXPECT_TRUE(tunnels->empty());
}

TEST_F(ManagementClientTest, HeadersIdentifyTheAgentButNeverCarryItsKey) {
  auto call = fetch(ManagementClient::New(settings()));
  ASSERT_TRUE(await(call));
  auto withoutUUID = settings();
  withoutUUID.UUID.clear();
  auto client = ManagementClient::New(withoutUUID);
  auto second = fetch(client);
  ASSERT_TRUE(await(second));

  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, kPath);  // the base URL's trailing "/" characters are gone
  const std::string platform = std::string("/") + std::string(platform::kOS);
  EXPECT_EQ(requests[0].headers.at("user-agent"),
            fmt::format("CorvaneAgent_v4.2.0/501228c1/{}/{}{}", kBios, kAgent, platform));
  EXPECT_EQ(requests[0].headers.at("x-corvane-uuid"), kAgent);
  EXPECT_EQ(requests[1].headers.count("x-corvane-uuid"), 0u);
  EXPECT_EQ(requests[1].headers.at("user-agent"), fmt::format("CorvaneAgent_v4.2.0/501228c1/{}{}", kBios, platform));
  for (const auto& request : requests) {
    for (const auto& [name, value] : request.headers) {
      EXPECT_EQ(value.find(kAgentKey), std::string::npos) << name;
    }
  }

  auto given = settings();
  given.UserAgent = "custom/1";
  given.Version.clear();
  EXPECT_EQ(ManagementClient::New(given)->UserAgent(), "custom/1");
  given.UserAgent.clear();
  given.Build.clear();
  given.UUID.clear();
  given.BiosUUID.clear();
  EXPECT_EQ(ManagementClient::New(given)->UserAgent(), "CorvaneAgent_v4/unknown" + platform);
}

TEST_F(ManagementClientTest, SecretsNeverReachTheLog) {
  script({reply(500, fmt::format(R"({{"error":"boom","jwt_token":"{}","agent_key":"{}"}})", kJWT, kAgentKey)),
          reply(200, assignmentsBody(fmt::format(R"(,"debug":{{"Agent_Key":"{}"}})", kAgentKey)))});
  auto call = fetch(ManagementClient::New(settings()));
  drivePauses(1);
  auto tunnels = await(call);
  ASSERT_TRUE(tunnels) << tunnels.error();
  EXPECT_EQ((*tunnels)[0].JWTToken, kJWT);  // the caller still gets the token

  // A failure's text, which callers log, is redacted as well.
  script({reply(404, fmt::format(R"({{"jwt":"{}"}})", kJWT))});
  auto failing = fetch(ManagementClient::New(settings()));
  auto failed = await(failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), R"(failed to get permanent tunnels: HTTP 404: {"jwt":"<redacted>"})");

  const std::string text = log_.Text();
  EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;
  EXPECT_EQ(text.find(kJWT), std::string::npos) << text;
  EXPECT_EQ(text.find(kAgentKey), std::string::npos) << text;
}

TEST_F(ManagementClientTest, LongBodiesAreLoggedTruncated) {
  script({reply(404, std::string(2000, 'z'))});
  auto call = fetch(ManagementClient::New(settings()));
  ASSERT_FALSE(await(call));
  const std::string text = log_.Text();
  EXPECT_NE(text.find(std::string(500, 'z') + "... (truncated)"), std::string::npos);
  EXPECT_EQ(text.find(std::string(501, 'z')), std::string::npos);
}

TEST_F(ManagementClientTest, UnreachableServerIsRetriedThenReported) {
  ReportCapture reports;
  auto unreachable = settings();
  {
    // A port that was just free: connections to it are refused.
    asio::ip::tcp::acceptor probe(io_, {asio::ip::make_address("127.0.0.1"), 0});
    unreachable.BaseURL = "http://127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  }
  auto call = fetch(ManagementClient::New(unreachable));
  EXPECT_EQ(drivePauses(3), (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s}));
  auto tunnels = await(call);
  ASSERT_FALSE(tunnels);
  EXPECT_TRUE(tunnels.error().Text().starts_with(
      fmt::format("failed to get permanent tunnels: GET {} failed after 4 attempts: request failed: ", kPath)))
      << tunnels.error();

  EXPECT_EQ(reports.SentTags(), (std::vector<Tags>{{{"component", "api"}, {"operation", "http_get"}}}));
}

TEST_F(ManagementClientTest, StatusErrorsAreReportedWithTheirCode) {
  ReportCapture reports;
  script({reply(403, "forbidden")});
  auto call = fetch(ManagementClient::New(settings()));
  ASSERT_FALSE(await(call));
  EXPECT_EQ(reports.SentTags(),
            (std::vector<Tags>{{{"component", "api"}, {"operation", "http_get"}, {"status_code", "403"}}}));
}

TEST_F(ManagementClientTest, EachAttemptIsBoundedAndRetried) {
  script({CaptureReply{.silent = true}, reply(200, assignmentsBody())});
  auto call = fetch(ManagementClient::New(settings()));
  // The first attempt hangs until its 10 s limit passes on the manual clock.
  for (int i = 0; i < 2000 && server_.Requests().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server_.Requests().size(), 1u);
  time_->Advance(10s);
  EXPECT_EQ(drivePauses(1), (std::vector<std::chrono::nanoseconds>{1s}));
  auto tunnels = await(call);
  ASSERT_TRUE(tunnels) << tunnels.error();
  EXPECT_NE(log_.Text().find(fmt::format("GET {} failed with transient error (attempt 1/4)", kPath)),
            std::string::npos);
}

TEST_F(ManagementClientTest, CancellationEndsTheCallDuringAPause) {
  script({reply(503, "busy")});
  auto cancel = CancelScope::New();
  auto call = fetch(ManagementClient::New(settings()), cancel);
  ASSERT_TRUE(time_->WaitForRequests(1, 1ms));
  cancel->Cancel();
  auto tunnels = await(call);
  ASSERT_FALSE(tunnels);
  EXPECT_EQ(tunnels.error().Text(),
            fmt::format("failed to get permanent tunnels: GET {}: parent context expired after 1 attempt(s): "
                        "HTTP 503: busy",
                        kPath));

  auto before = CancelScope::New();
  before->Cancel();
  auto never = fetch(ManagementClient::New(settings()), before);
  auto refused = await(never);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrContextCanceled()));
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(ManagementClientTest, BadProxyURLFallsBackWithMaskedWarning) {
  auto bad = settings();
  bad.ProxyURL = "ftp://user:hunter2@proxy.invalid:21";
  auto call = fetch(ManagementClient::New(bad));
  ASSERT_TRUE(await(call));  // the environment's proxy (none here): straight to the server
  const std::string text = log_.Text();
  EXPECT_NE(text.find("Invalid proxy URL \"ftp://***:***@proxy.invalid:21\""), std::string::npos) << text;
  EXPECT_NE(text.find("for API client, falling back to env: "), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
}

}  // namespace
}  // namespace corvane::providers
