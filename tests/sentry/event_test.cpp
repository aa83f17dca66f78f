#include "sentry/event.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace corvane::sentry {
namespace {

namespace json = boost::json;

const EventMeta kMeta{"v4.0.0-501228c1", "production", "host1"};
const Time kAt = Time::FromUnix(1714979289, 123000000);  // 2024-05-06T07:08:09.123Z

TEST(SentryEvent, ErrorEventCarriesScopeAndTheWrappedChainInnermostFirst) {
  Scope scope;
  scope.SetTag("component", "tunnels");
  scope.SetContext("machine", {{"os", "windows"}, {"arch", "amd64"}});
  scope.AddBreadcrumb({kAt, "session", "ipc prepare_session received for s1", "info"});
  const Error err = Wrapf(Wrapf(Error::New("connection refused"), "dial"), "failed to establish tunnel");

  const json::object event = BuildErrorEvent(kMeta, scope, err, "0123456789abcdef0123456789abcdef", kAt);
  EXPECT_EQ(json::value(event), json::parse(R"({
    "event_id": "0123456789abcdef0123456789abcdef",
    "platform": "native",
    "release": "v4.0.0-501228c1",
    "environment": "production",
    "server_name": "host1",
    "timestamp": "2024-05-06T07:08:09.123Z",
    "level": "error",
    "tags": {"component": "tunnels"},
    "contexts": {"machine": {"arch": "amd64", "os": "windows"}},
    "breadcrumbs": {"values": [{"timestamp": "2024-05-06T07:08:09.123Z", "type": "default", "category": "session",
                                "message": "ipc prepare_session received for s1", "level": "info"}]},
    "exception": {"values": [
      {"type": "Error", "value": "connection refused"},
      {"type": "Error", "value": "dial: connection refused"},
      {"type": "Error", "value": "failed to establish tunnel: dial: connection refused"}]},
    "sdk": {"name": "corvane-tunnels", "version": "4.0.0"}
  })"));
}

TEST(SentryEvent, ErrorEventOmitsEmptyParts) {
  const json::object event = BuildErrorEvent({"", "staging", ""}, Scope{}, Error::New("boom"), "ab", kAt);
  for (const char* key : {"release", "server_name", "tags", "contexts", "breadcrumbs"}) {
    EXPECT_FALSE(event.contains(key)) << key;
  }
  EXPECT_EQ(event.at("environment"), "staging");
  EXPECT_EQ(event.at("exception").at("values").as_array().size(), 1u);
}

TEST(SentryEvent, TransactionEventHasTraceContextAndChildSpans) {
  Scope scope;
  scope.SetTag("os", "windows");
  scope.SetTag("session_id", "from-scope");
  TransactionData tx;
  tx.name = "session.establish";
  tx.root = SpanData{"t1",
                     "root1",
                     "",
                     "tunnel.session",
                     "session.establish",
                     "ok",
                     {{"session_id", "s1"}},
                     kAt,
                     Time::FromUnix(1714979290)};
  tx.children.push_back(SpanData{"t1",
                                 "child1",
                                 "root1",
                                 "http.client",
                                 "POST /api/v1/connect",
                                 "",
                                 {},
                                 kAt,
                                 Time::FromUnix(1714979289, 500000000)});

  const json::object event = BuildTransactionEvent(kMeta, scope, tx, "ev1");
  EXPECT_EQ(json::value(event), json::parse(R"({
    "type": "transaction",
    "event_id": "ev1",
    "platform": "native",
    "release": "v4.0.0-501228c1",
    "environment": "production",
    "server_name": "host1",
    "transaction": "session.establish",
    "transaction_info": {"source": "custom"},
    "start_timestamp": "2024-05-06T07:08:09.123Z",
    "timestamp": "2024-05-06T07:08:10Z",
    "tags": {"os": "windows", "session_id": "s1"},
    "contexts": {"trace": {"type": "trace", "trace_id": "t1", "span_id": "root1", "op": "tunnel.session",
                           "status": "ok"}},
    "spans": [{"trace_id": "t1", "span_id": "child1", "parent_span_id": "root1", "op": "http.client",
               "description": "POST /api/v1/connect", "start_timestamp": "2024-05-06T07:08:09.123Z",
               "timestamp": "2024-05-06T07:08:09.5Z"}],
    "sdk": {"name": "corvane-tunnels", "version": "4.0.0"}
  })"));
}

TEST(SentryEvent, EnvelopeHeaderCarriesTheSamplingContextWhenThereIsOne) {
  EXPECT_EQ(json::value(BuildEnvelopeHeader("ev1", kAt, {})), json::parse(R"({
    "event_id": "ev1", "sent_at": "2024-05-06T07:08:09.123Z",
    "sdk": {"name": "corvane-tunnels", "version": "4.0.0"}})"));
  EXPECT_EQ(json::value(BuildEnvelopeHeader("ev1", kAt, {{"trace_id", "t1"}, {"public_key", "k"}}).at("trace")),
            json::parse(R"({"trace_id": "t1", "public_key": "k"})"));
}

}  // namespace
}  // namespace corvane::sentry
