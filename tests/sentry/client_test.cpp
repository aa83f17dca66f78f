// The client end to end: reports and transactions travel over HTTP to a capturing server on
// the loopback interface, exactly as they would to the service.

#include "sentry/sentry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "sentry/capture_server.h"
#include "sentry/sentry_testing.h"
#include "sentry/trace_headers.h"
#include "testing/env_guard.h"

namespace corvane::sentry {
namespace {

using testing::CaptureReply;
using testing::CaptureServer;
using testing::kBound;
using testing::ParsedEnvelope;
using testing::ParseEnvelope;
using testing::Str;

constexpr std::string_view kParentTrace = "771a43a4192642f0b136d5159a501700";
constexpr std::string_view kParentSpan = "b7ad6b7169203331";

class SentryClient : public ::testing::Test {
 protected:
  void TearDown() override { Shutdown(); }

  corvane::testing::EnvGuard env_;

  static Options options(const CaptureServer& server) {
    Options o;
    o.DSN = server.DSN();
    o.Release = "v4.0.0-501228c1";
    o.ServerName = "host1";
    o.Component = "tunnels";
    o.TracesSampleRate = 1.0;
    return o;
  }

  static std::vector<ParsedEnvelope> envelopes(const CaptureServer& server) {
    std::vector<ParsedEnvelope> out;
    for (const auto& req : server.Requests()) out.push_back(ParseEnvelope(req.body));
    return out;
  }

  static const boost::json::object& onlyPayload(const ParsedEnvelope& env, std::string_view type) {
    EXPECT_EQ(env.items.size(), 1u);
    EXPECT_EQ(Str(env.items.at(0).header.at("type")), type);
    return env.items.at(0).payload;
  }
};

TEST_F(SentryClient, ErrorReportArrivesWithScopeTagsAndTheErrorChain) {
  CaptureServer server;
  ASSERT_FALSE(Init(options(server)));
  SetSystemContext("windows", "amd64", "6ba7b811-9dad-11d1-80b4-00c04fd430c8");
  SetTag("os", "windows");
  AddBreadcrumb("session", "ipc prepare_session received for s1", "info");
  CaptureError(Wrapf(Wrapf(Error::New("connection refused"), "dial"), "failed to establish tunnel"),
               {{"operation", "start_session"}, {"session_id", "s1"}});
  ASSERT_TRUE(Flush(kBound));

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/42/envelope/");
  EXPECT_EQ(req.headers.at("x-sentry-auth"), "Sentry sentry_version=7, sentry_key=" + std::string(CaptureServer::kKey) +
                                                 ", sentry_client=corvane-tunnels/4.0.0");
  EXPECT_EQ(req.headers.at("content-type"), "application/x-sentry-envelope");

  const ParsedEnvelope env = ParseEnvelope(req.body);
  const auto& event = onlyPayload(env, "event");
  EXPECT_EQ(env.header.at("event_id"), event.at("event_id"));
  EXPECT_EQ(Str(event.at("event_id")).size(), 32u);
  EXPECT_EQ(event.at("level"), "error");
  EXPECT_EQ(event.at("platform"), "native");
  EXPECT_EQ(event.at("environment"), "production");
  EXPECT_EQ(event.at("release"), "v4.0.0-501228c1");
  EXPECT_EQ(event.at("server_name"), "host1");
  EXPECT_EQ(boost::json::value(event.at("tags")), boost::json::parse(R"({"os": "windows", "operation": "start_session",
      "session_id": "s1", "component": "tunnels"})"));
  EXPECT_EQ(boost::json::value(event.at("contexts")), boost::json::parse(R"({"machine": {"os": "windows",
      "arch": "amd64", "corvane_uuid": "6ba7b811-9dad-11d1-80b4-00c04fd430c8"}})"));
  const auto& crumb = event.at("breadcrumbs").at("values").at(0);
  EXPECT_EQ(crumb.at("category"), "session");
  EXPECT_EQ(crumb.at("message"), "ipc prepare_session received for s1");
  EXPECT_EQ(crumb.at("level"), "info");
  const auto& chain = event.at("exception").at("values").as_array();
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0].at("value"), "connection refused");
  EXPECT_EQ(chain[2].at("value"), "failed to establish tunnel: dial: connection refused");
}

TEST_F(SentryClient, ComponentTagIsAddedOnlyWhenMissingAndConfigured) {
  struct Case {
    std::string component;
    std::map<std::string, std::string> tags;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"tunnels", {}, "tunnels"},
      {"tunnels", {{"component", "api"}}, "api"},
      {"", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.component + " / " + std::to_string(c.tags.size()));
    CaptureServer server;
    Options o = options(server);
    o.Component = c.component;
    ASSERT_FALSE(Init(o));
    CaptureError(Error::New("boom"), c.tags);
    ASSERT_TRUE(Flush(kBound));
    const auto envs = envelopes(server);
    ASSERT_EQ(envs.size(), 1u);
    const auto& event = onlyPayload(envs[0], "event");
    const auto* tags = event.if_contains("tags");
    if (c.want) {
      ASSERT_NE(tags, nullptr);
      EXPECT_EQ(Str(tags->at("component")), *c.want);
    } else {
      EXPECT_TRUE(tags == nullptr || !tags->as_object().contains("component"));
    }
  }
}

TEST_F(SentryClient, PathPrefixOfTheDSNIsKept) {
  CaptureServer server;
  Options o = options(server);
  o.DSN = server.DSN("/relay/v1");
  ASSERT_FALSE(Init(o));
  CaptureError(Error::New("boom"));
  ASSERT_TRUE(Flush(kBound));
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].target, "/relay/v1/api/42/envelope/");
}

TEST_F(SentryClient, SampledTransactionArrivesWithItsHTTPChildSpan) {
  CaptureServer server;
  ASSERT_FALSE(Init(options(server)));
  SpanPtr tx = StartTransaction(nullptr, "session.establish", "tunnel.session");
  tx->SetTag("session_id", "s1");
  SpanPtr call = StartHTTPSpan(tx, "POST", "/api/v1/connect");
  const auto headers = PropagateTraceHeader(call);
  call->SetStatus(SpanStatusFromHTTP(200));
  call->Finish();
  SpanPtr late = StartHTTPSpan(tx, "GET", "/late");
  tx->Finish();
  tx->Finish();
  late->Finish();
  ASSERT_TRUE(Flush(kBound));

  const auto envs = envelopes(server);
  ASSERT_EQ(envs.size(), 1u);
  const auto& event = onlyPayload(envs[0], "transaction");
  EXPECT_EQ(event.at("transaction"), "session.establish");
  EXPECT_EQ(event.at("tags").at("session_id"), "s1");
  const auto& trace = event.at("contexts").at("trace");
  EXPECT_EQ(trace.at("op"), "tunnel.session");
  EXPECT_FALSE(trace.as_object().contains("parent_span_id"));
  const auto& spans = event.at("spans").as_array();
  ASSERT_EQ(spans.size(), 1u);  // the late child finished after its transaction
  EXPECT_EQ(spans[0].at("op"), "http.client");
  EXPECT_EQ(spans[0].at("description"), "POST /api/v1/connect");
  EXPECT_EQ(spans[0].at("status"), "ok");
  EXPECT_EQ(spans[0].at("parent_span_id"), trace.at("span_id"));
  EXPECT_EQ(spans[0].at("trace_id"), trace.at("trace_id"));

  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0].first, "sentry-trace");
  EXPECT_EQ(headers[0].second, Str(trace.at("trace_id")) + "-" + Str(spans[0].at("span_id")) + "-1");
  EXPECT_EQ(headers[1].first, "baggage");
  const SamplingContext want{{"trace_id", Str(trace.at("trace_id"))},
                             {"public_key", std::string(CaptureServer::kKey)},
                             {"release", "v4.0.0-501228c1"},
                             {"environment", "production"},
                             {"transaction", "session.establish"},
                             {"sample_rate", "1"},
                             {"sampled", "true"}};
  EXPECT_EQ(ParseBaggage(headers[1].second), want);
  EXPECT_EQ(envs[0].header.at("trace").at("trace_id"), trace.at("trace_id"));
  EXPECT_EQ(Str(envs[0].header.at("trace").at("public_key")), CaptureServer::kKey);
}

TEST_F(SentryClient, HTTPSpanWithoutAParentIsItsOwnTransaction) {
  CaptureServer server;
  ASSERT_FALSE(Init(options(server)));
  SpanPtr call = StartHTTPSpan(nullptr, "GET", "/api/v1/tunnels");
  call->Finish();
  ASSERT_TRUE(Flush(kBound));
  const auto envs = envelopes(server);
  ASSERT_EQ(envs.size(), 1u);
  const auto& event = onlyPayload(envs[0], "transaction");
  EXPECT_EQ(event.at("transaction"), "GET /api/v1/tunnels");
  EXPECT_EQ(event.at("contexts").at("trace").at("op"), "http.client");
}

TEST_F(SentryClient, TransactionWithAParentJoinsItsTrace) {
  CaptureServer server;
  ASSERT_FALSE(Init(options(server)));
  SpanPtr outer = StartTransaction(nullptr, "tunnels.init", "subprocess.init");
  SpanPtr inner = StartTransaction(outer, "session.establish", "tunnel.session");
  inner->Finish();
  outer->Finish();
  ASSERT_TRUE(Flush(kBound));
  const auto envs = envelopes(server);
  ASSERT_EQ(envs.size(), 2u);
  const auto& innerTrace = onlyPayload(envs[0], "transaction").at("contexts").at("trace");
  const auto& outerTrace = onlyPayload(envs[1], "transaction").at("contexts").at("trace");
  EXPECT_EQ(innerTrace.at("trace_id"), outerTrace.at("trace_id"));
  EXPECT_EQ(innerTrace.at("parent_span_id"), outerTrace.at("span_id"));
  EXPECT_EQ(inner->Baggage(), outer->Baggage());
}

struct ContinueCase {
  std::string name;
  std::string trace;
  std::string baggage;
  bool continued;
  bool sent;
  std::string wantBaggage;  // "ours": the client's own head context
};

TEST_F(SentryClient, SubprocessTransactionContinuesTheParentTrace) {
  const std::string parent = std::string(kParentTrace) + "-" + std::string(kParentSpan);
  const ContinueCase cases[] = {
      {"sampled parent with context", parent + "-1",
       "sentry-trace_id=771a43a4192642f0b136d5159a501700,sentry-public_key=parentkey,sentry-sample_rate=0.5,other=x",
       true, true,
       "sentry-trace_id=771a43a4192642f0b136d5159a501700,sentry-public_key=parentkey,sentry-sample_rate=0.5"},
      {"no baggage freezes an empty context", parent + "-1", "", true, true, ""},
      {"baggage without sentry members", parent + "-1", "other=1", true, true, ""},
      {"parent decided not to sample", parent + "-0", "sentry-sampled=false", true, false, "sentry-sampled=false"},
      {"deferred decision follows the rate", parent, "", true, true, ""},
      {"malformed trace starts a new one", "zzz", "sentry-release=x", false, true, "ours"},
      {"no trace starts a new one", "", "", false, true, "ours"},
  };
  for (const ContinueCase& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureServer server;
    ASSERT_FALSE(Init(options(server)));
    env_.Set("SENTRY_TRACE", c.trace);
    env_.Set("SENTRY_BAGGAGE", c.baggage);
    SpanPtr tx = StartSubprocessTransaction("tunnels.init");
    const auto parsed = ParseSentryTrace(tx->TraceHeader());
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->traceId == kParentTrace, c.continued);
    EXPECT_EQ(tx->IsSampled(), c.sent);
    EXPECT_EQ(StartHTTPSpan(tx, "GET", "/x")->IsSampled(), c.sent);
    if (c.wantBaggage == "ours") {
      const SamplingContext own = ParseBaggage(tx->Baggage());
      ASSERT_GE(own.size(), 2u);
      EXPECT_EQ(own[1], (std::pair<std::string, std::string>{"public_key", std::string(CaptureServer::kKey)}));
    } else {
      EXPECT_EQ(tx->Baggage(), c.wantBaggage);
      EXPECT_EQ(PropagateTraceHeader(tx).size(), c.wantBaggage.empty() ? 1u : 2u);
    }
    tx->Finish();
    ASSERT_TRUE(Flush(kBound));
    const auto envs = envelopes(server);
    ASSERT_EQ(envs.size(), c.sent ? 1u : 0u);
    if (!c.sent) continue;
    const auto& trace = onlyPayload(envs[0], "transaction").at("contexts").at("trace");
    EXPECT_EQ(trace.at("op"), "subprocess.init");
    if (c.continued) {
      EXPECT_EQ(Str(trace.at("parent_span_id")), kParentSpan);
    }
  }
}

TEST_F(SentryClient, NothingIsSentWithoutADSN) {
  CaptureServer server;
  Init(options(server));
  ASSERT_FALSE(Init(Options{}));
  SetSystemContext("windows", "amd64", "");
  SetTag("os", "windows");
  AddBreadcrumb("session", "m", "info");
  CaptureError(Error::New("boom"), {{"operation", "ipc_connect"}});
  SpanPtr tx = StartSubprocessTransaction("tunnels.init");
  SpanPtr call = StartHTTPSpan(tx, "GET", "/x");
  ASSERT_NE(tx, nullptr);
  ASSERT_NE(call, nullptr);
  EXPECT_FALSE(tx->IsSampled());
  EXPECT_EQ(tx->TraceHeader(), "");
  EXPECT_TRUE(PropagateTraceHeader(call).empty());
  EXPECT_TRUE(PropagateTraceHeader(nullptr).empty());
  call->Finish();
  tx->Finish();
  EXPECT_TRUE(Flush(kBound));
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(SentryClient, InitRefusesABadDSNOrRateAndLeavesReportingOff) {
  CaptureServer server;
  const std::pair<Options, std::string> cases[] = {
      {Options{"https://example.com/42"}, "sentry init: invalid DSN: missing public key"},
      {Options{server.DSN(), "", "", "", "", 1.5}, "sentry init: invalid traces sample rate 1.5"},
      {Options{server.DSN(), "", "", "", "", -0.5}, "sentry init: invalid traces sample rate -0.5"},
  };
  for (const auto& [opts, want] : cases) {
    SCOPED_TRACE(want);
    ASSERT_FALSE(Init(options(server)));
    const Error err = Init(opts);
    EXPECT_EQ(err.Text(), want);
    EXPECT_TRUE(StartTransaction(nullptr, "t", "op")->IsInert());
    CaptureError(Error::New("boom"));
    EXPECT_TRUE(Flush(kBound));
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(SentryClient, FlushGivesUpOnASilentServer) {
  CaptureServer server(CaptureReply{.silent = true});
  ASSERT_FALSE(Init(options(server)));
  CaptureError(Error::New("boom"));
  EXPECT_FALSE(Flush(std::chrono::milliseconds(300)));
  Shutdown();  // aborts the unanswered upload instead of waiting for its own timeout
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(SentryClient, RateLimitedServiceGetsNoMoreReportsDuringTheBackOff) {
  CaptureServer server(CaptureReply{.status = 429, .headers = {{"Retry-After", "60"}}});
  ASSERT_FALSE(Init(options(server)));
  CaptureError(Error::New("first"));
  ASSERT_TRUE(Flush(kBound));
  CaptureError(Error::New("second"));
  ASSERT_TRUE(Flush(kBound));
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(SentryClient, ConcurrentReportsNeverSeeEachOthersTags) {
  constexpr int kWorkers = 8;
  constexpr int kReportsEach = 10;  // within the upload queue's capacity
  CaptureServer server;
  ASSERT_FALSE(Init(options(server)));
  SetTag("os", "windows");
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([w] {
      for (int i = 0; i < kReportsEach; ++i) {
        CaptureError(Error::New("boom"),
                     {{"worker", std::to_string(w)}, {"seq", std::to_string(i)}, {"only_" + std::to_string(w), "1"}});
      }
    });
  }
  for (auto& t : workers) t.join();
  ASSERT_TRUE(Flush(kBound));

  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& env : envelopes(server)) {
    const auto& tags = onlyPayload(env, "event").at("tags").as_object();
    const std::string worker = Str(tags.at("worker"));
    EXPECT_EQ(tags.size(), 5u);  // os, component, worker, seq, only_<worker>
    EXPECT_TRUE(tags.contains("only_" + worker));
    EXPECT_EQ(tags.at("os"), "windows");
    seen.emplace(worker, Str(tags.at("seq")));
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWorkers * kReportsEach));
}

TEST_F(SentryClient, DebugOutputNeverShowsTheKey) {
  CaptureServer server;
  Options o = options(server);
  o.Debug = true;
  ::testing::internal::CaptureStderr();
  ASSERT_FALSE(Init(o));
  CaptureError(Error::New("boom"));
  ASSERT_TRUE(Flush(kBound));
  Shutdown();
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[Sentry] sent an envelope (error): HTTP 200"), std::string::npos) << out;
  EXPECT_EQ(out.find(CaptureServer::kKey), std::string::npos) << out;
}

TEST_F(SentryClient, DefaultDSNPrefersTheEnvironment) {
  env_.Set("CORVANE_SENTRY_DSN", "https://k@example.com/1");
  EXPECT_EQ(DefaultDSN(), "https://k@example.com/1");
  env_.SetEmpty("CORVANE_SENTRY_DSN");
  EXPECT_EQ(DefaultDSN(), CORVANE_BUILD_SENTRY_DSN);
  env_.Set("CORVANE_SENTRY_DSN", "");
  EXPECT_EQ(DefaultDSN(), CORVANE_BUILD_SENTRY_DSN);
}

}  // namespace
}  // namespace corvane::sentry
