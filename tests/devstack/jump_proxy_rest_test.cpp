// The jump proxy's REST side and the appliance calls, against the real binary.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <unistd.h>

#include <fstream>

#include "certificate_check.h"
#include "core/time.h"
#include "jump_proxy_process.h"
#include "testing/test_pki.h"

namespace corvane::devstack {
namespace {

const std::string kJwt = "jwt-for-tests.eyJzdWIiOiJ0ZXN0In0";
const std::string kApplianceKey = "appliance-key-Zq81";
const std::string kAgentUUID = "6f1d1c0e-5a7b-4c4e-9d2a-0b1c2d3e4f50";
const std::string kBearer = "Authorization: Bearer " + kJwt;

std::string agentBody() { return R"({"agent_uuid":")" + kAgentUUID + R"("})"; }

class JumpProxyRest : public JumpProxyTest {
 protected:
  // Neither the JWT nor the appliance key ever reaches the output or the admin view.
  void expectNoSecrets() {
    const std::string out = proxy->Stdout() + proxy->Stderr();
    const std::string view = boost::json::serialize(adminView());
    for (const std::string& secret : {kJwt, kApplianceKey}) {
      EXPECT_EQ(out.find(secret), std::string::npos) << out;
      EXPECT_EQ(view.find(secret), std::string::npos) << view;
    }
  }
};

// With --connect-404s 2, each session's first two connect calls answer 404 and the third answers
// ready. The counter is kept per session ID: sess_b starts again at 404 after sess-a has already
// reached ready.
TEST_F(JumpProxyRest, SessionConnectAnswers404TheConfiguredNumberOfTimesPerSessionThenReady) {
  start({"--jwt", kJwt, "--connect-404s", "2"});
  // The two IDs use different separators, a hyphen and an underscore, so both forms are shown to
  // be accepted as session IDs.
  for (const std::string session : {"sess-a", "sess_b"}) {
    const std::string path = "/api/v1/sessions/" + session + "/connect";
    EXPECT_EQ(call("POST", path, agentBody(), {kBearer}).status, 404);
    EXPECT_EQ(call("POST", path, agentBody(), {kBearer}).status, 404);
    const HttpAnswer ready = call("POST", path, agentBody(), {kBearer});
    ASSERT_EQ(ready.status, 200) << ready.body;
    const auto body = ready.json();
    EXPECT_EQ(body.at("success"), true);
    EXPECT_EQ(body.at("session_id"), session.c_str());
    EXPECT_EQ(body.at("status"), "ready");
    EXPECT_EQ(body.at("tunnel_port"), tunnelPort);
    EXPECT_EQ(body.at("protocol"), "ssh");
    EXPECT_EQ(body.at("remote_port"), 22);
    EXPECT_EQ(body.at("user_email"), "operator@devstack.local");
    // Known from now on.
    EXPECT_EQ(call("POST", path, agentBody(), {kBearer}).status, 200);
  }

  // Each session gets four attempts, so two sessions give 8 events, recorded in call order.
  const auto attempts = events("session_connect");
  ASSERT_EQ(attempts.size(), 8u);
  // Statuses and attempt numbers are indexed by i % 4. For example, i = 5 is sess_b's second
  // attempt, so it expects attempt 2 and status 404.
  const std::vector<int> statuses = {404, 404, 200, 200};
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    EXPECT_EQ(attempts[i].at("session_id"), i < 4 ? "sess-a" : "sess_b");
    EXPECT_EQ(attempts[i].at("agent_uuid"), kAgentUUID.c_str());
    EXPECT_EQ(attempts[i].at("attempt"), static_cast<int64_t>(i % 4 + 1));
    EXPECT_EQ(attempts[i].at("status"), statuses[i % 4]);
    // Timestamps only need to be non-decreasing, since two calls can land in the same millisecond.
    if (i > 0) {
      EXPECT_GE(attempts[i].at("at_ms").as_int64(), attempts[i - 1].at("at_ms").as_int64());
    }
  }
  // The log lines are matched including their trailing newline, so a status with extra digits or
  // text after it would not match.
  const std::string out = proxy->Stdout();
  EXPECT_NE(out.find("jump-proxy: POST /api/v1/sessions/sess-a/connect 404\n"), std::string::npos) << out;
  EXPECT_NE(out.find("jump-proxy: POST /api/v1/sessions/sess-a/connect 200\n"), std::string::npos) << out;
  expectNoSecrets();
}

TEST_F(JumpProxyRest, CallsWithoutAnAcceptedJwtAre401) {
  // Passing --jwt twice makes both tokens acceptable. The check with second-token shows the flag
  // adds to a list rather than replacing the earlier value.
  start({"--jwt", kJwt, "--jwt", "second-token"});
  struct Case {
    std::string path;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/api/v1/sessions/s1/connect", agentBody()},
      {"/api/v1/agents/session/certificate", R"({"session_id":"s1","agent_uuid":")" + kAgentUUID + R"("})"},
      {"/api/v1/sessions/s1/fail", R"({"agent_uuid":"a","reason":"r"})"},
      {"/api/v1/agents/" + kAgentUUID + "/persistent-connect", agentBody()},
  };
  // Four refused forms: no header, a wrong token, the token without the Bearer scheme, and the
  // token with one extra character. The last one shows a prefix match is not enough.
  const std::vector<std::vector<std::string>> refused = {
      {}, {"Authorization: Bearer wrong"}, {"Authorization: " + kJwt}, {"Authorization: Bearer " + kJwt + "x"}};
  for (const auto& c : cases) {
    for (const auto& headers : refused) {
      EXPECT_EQ(call("POST", c.path, c.body, headers).status, 401) << c.path;
    }
    // Only asserts that authentication passed. These bodies may still be refused for other
    // reasons, so any status except 401 counts.
    EXPECT_NE(call("POST", c.path, c.body, {"Authorization: Bearer second-token"}).status, 401) << c.path;
  }
  // Events come only from the accepted calls. The certificate count of 2 comes from the
  // session-certificate call plus persistent-connect, which also issues a certificate.
  EXPECT_EQ(events("session_failure").size(), 1u);
  EXPECT_EQ(events("certificate").size(), 2u);
  expectNoSecrets();
}

TEST_F(JumpProxyRest, SessionCertificateIsAShortLivedClientCertificateForTheSession) {
  // 1m30s is 90 s. The 150 s span checked below is those 90 s plus the 60 s backdating of
  // notBefore.
  start({"--jwt", kJwt, "--cert-validity", "1m30s"});
  const HttpAnswer answer = call("POST", "/api/v1/agents/session/certificate",
                                 R"({"session_id":"sess-42","agent_uuid":")" + kAgentUUID + R"("})", {kBearer});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto body = answer.json();
  EXPECT_EQ(body.at("session_id"), "sess-42");
  const CertificateFacts facts =
      InspectCertificate(std::string(body.at("certificate").as_string()),
                         std::string(body.at("private_key").as_string()), testing::GetTestPki().caCert);
  EXPECT_TRUE(facts.chainsToCa);
  EXPECT_TRUE(facts.keyMatches);
  EXPECT_TRUE(facts.ecKey);
  EXPECT_TRUE(facts.clientAuth);
  EXPECT_EQ(facts.commonName, "sess-42");
  // Valid from a minute back for the configured 90 s from the issue.
  EXPECT_EQ(facts.notAfter - facts.notBefore, 150);
  // Here expires_at is RFC 3339 text, unlike persistent-connect's integer. Either way it must
  // equal the certificate's notAfter to the second.
  auto expires = ParseRFC3339(std::string(body.at("expires_at").as_string()));
  ASSERT_TRUE(expires.ok());
  EXPECT_EQ(expires->UnixSeconds(), facts.notAfter);

  const auto issued = events("certificate");
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(issued[0].at("kind"), "session");
  EXPECT_EQ(issued[0].at("common_name"), "sess-42");
  EXPECT_EQ(issued[0].at("agent_uuid"), kAgentUUID.c_str());
  // The recorded expiry is compared as the same JSON value as the answer's, not re-parsed.
  EXPECT_EQ(issued[0].at("expires_at"), body.at("expires_at"));
  // A session ID that could not be a certificate's name is refused.
  EXPECT_EQ(
      call("POST", "/api/v1/agents/session/certificate", R"({"session_id":"a/b","agent_uuid":"x"})", {kBearer}).status,
      400);
  expectNoSecrets();
}

TEST_F(JumpProxyRest, PersistentConnectIssuesTheAgentCertificateWithUnixExpiryAndTunnelPort) {
  start({"--jwt", kJwt});
  const std::string path = "/api/v1/agents/" + kAgentUUID + "/persistent-connect";
  const HttpAnswer answer = call("POST", path, agentBody(), {kBearer});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto body = answer.json();
  EXPECT_EQ(body.at("success"), true);
  EXPECT_EQ(body.at("agent_uuid"), kAgentUUID.c_str());
  EXPECT_EQ(body.at("tunnel_port"), tunnelPort);
  const CertificateFacts facts =
      InspectCertificate(std::string(body.at("certificate").as_string()),
                         std::string(body.at("private_key").as_string()), testing::GetTestPki().caCert);
  EXPECT_TRUE(facts.chainsToCa);
  EXPECT_TRUE(facts.keyMatches);
  EXPECT_EQ(facts.commonName, "agent:" + kAgentUUID);
  // On this route expires_at is a Unix-seconds integer.
  EXPECT_EQ(body.at("expires_at").as_int64(), facts.notAfter);
  EXPECT_EQ(facts.notAfter - facts.notBefore, 600 + 60);  // the default validity, 10m

  // An agent_uuid in the body that differs from the one in the path is refused. The count of one
  // event below shows this 400 call records no persistent_connect event.
  EXPECT_EQ(call("POST", path, R"({"agent_uuid":"someone-else"})", {kBearer}).status, 400);
  const auto connects = events("persistent_connect");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].at("status"), 200);
  expectNoSecrets();
}

TEST_F(JumpProxyRest, FailureReportsAreRecordedWithTheirReason) {
  start({"--jwt", kJwt});
  const HttpAnswer answer =
      call("POST", "/api/v1/sessions/sess-9/fail",
           R"({"agent_uuid":")" + kAgentUUID + R"(","reason":"target unreachable: 10.0.0.5:22"})", {kBearer});
  EXPECT_EQ(answer.status, 200) << answer.body;
  const auto failures = events("session_failure");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].at("session_id"), "sess-9");
  EXPECT_EQ(failures[0].at("agent_uuid"), kAgentUUID.c_str());
  EXPECT_EQ(failures[0].at("reason"), "target unreachable: 10.0.0.5:22");
  // A body that is not JSON is a 400, not a recorded failure.
  EXPECT_EQ(call("POST", "/api/v1/sessions/sess-9/fail", "not json", {kBearer}).status, 400);
}

TEST_F(JumpProxyRest, ApplianceVerificationChecksTheKeyAndAnswersAuthorizedOrDenied) {
  // The appliance route is guarded by --appliance-key alone. No --jwt is configured, and the
  // certificate expiry is only checked to be positive.
  start({"--appliance-key", kApplianceKey, "--deny-session", "sess-denied", "--cert-validity", "2m"});
  const std::string path = "/api/v1/agent/verify-session";
  const std::string uuidHeader = "X-CORVANE-UUID: " + kAgentUUID;
  const auto body = [&](const std::string& session) {
    return R"({"session_id":")" + session + R"(","agent_uuid":")" + kAgentUUID + R"("})";
  };
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::string session;
    long status;
  };
  // Order matters: the event checks below index calls by case position, and cases[3] and cases[4]
  // are reused for their headers. The key counts as accepted from index 2 onward, so the missing
  // agent header still gets a 400 after the key check.
  const std::vector<Case> cases = {
      {"no key", {uuidHeader}, "sess-1", 401},
      {"wrong key", {"Authorization: Bearer other", uuidHeader}, "sess-1", 401},
      {"no agent header", {"Authorization: Bearer " + kApplianceKey}, "sess-1", 400},
      {"authorized",
       {"Authorization: Bearer " + kApplianceKey, uuidHeader, "User-Agent: CorvaneAgent_v4/x"},
       "sess-1",
       200},
      {"denied", {"Authorization: Bearer " + kApplianceKey, uuidHeader}, "sess-denied", 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("POST", path, body(c.session), c.headers).status, c.status) << c.name;
  }
  // Repeating the authorized and denied calls to read their bodies records two more events, hence
  // cases.size() + 2.
  const auto authorized = call("POST", path, body("sess-1"), cases[3].headers).json();
  EXPECT_EQ(authorized.at("authorized"), true);
  EXPECT_EQ(authorized.at("session_id"), "sess-1");
  EXPECT_EQ(authorized.at("username"), "operator@devstack.local");
  EXPECT_EQ(authorized.at("protocol"), "ssh");
  EXPECT_EQ(authorized.at("remote_port"), 22);
  EXPECT_GT(authorized.at("expires_at").as_int64(), 0);
  const auto denied = call("POST", path, body("sess-denied"), cases[4].headers).json();
  EXPECT_EQ(denied.at("authorized"), false);
  EXPECT_EQ(denied.at("reason"), "session denied by the devstack appliance");

  const auto calls = events("session_verification");
  ASSERT_EQ(calls.size(), cases.size() + 2);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(calls[i].at("status"), cases[i].status) << cases[i].name;
    EXPECT_EQ(calls[i].at("key_accepted"), i >= 2) << cases[i].name;
    // Recorded header names are lower-case, and authorization is left out, so the key is never
    // stored.
    EXPECT_EQ(calls[i].at("headers").as_object().if_contains("authorization"), nullptr) << cases[i].name;
  }
  EXPECT_EQ(calls[3].at("headers").at("x-corvane-uuid"), kAgentUUID.c_str());
  EXPECT_EQ(calls[3].at("headers").at("user-agent"), "CorvaneAgent_v4/x");
  EXPECT_EQ(calls[3].at("authorized"), true);
  EXPECT_EQ(calls[4].at("authorized"), false);
  expectNoSecrets();
}

TEST_F(JumpProxyRest, PermanentTunnelListIsEmptyByDefault) {
  start({});
  // This route needs no bearer token. Only X-CORVANE-UUID is sent, and the body is compared as
  // exact text, so key order and spacing matter.
  const HttpAnswer answer =
      call("GET", "/api/v1/servers/" + kAgentUUID + "/permanent-tunnels", "", {"X-CORVANE-UUID: " + kAgentUUID});
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"success":true,"tunnels":[]})");
  const auto lists = events("permanent_tunnels");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].at("agent_uuid"), kAgentUUID.c_str());
  EXPECT_EQ(lists[0].at("headers").at("x-corvane-uuid"), kAgentUUID.c_str());
}

TEST_F(JumpProxyRest, PermanentTunnelListComesFromTheFileReadAtEachCall) {
  // The process ID in the name keeps concurrent test processes from sharing one file.
  const auto file = std::filesystem::temp_directory_path() / ("devstack_tunnels_" + std::to_string(::getpid()));
  // The temporary ofstream is destroyed at the end of the statement, so the file is flushed and
  // closed before the next call reads it.
  const auto write = [&](const std::string& text) { std::ofstream(file, std::ios::trunc) << text; };
  write(R"([{"tunnel_uuid":"t-1","local_port":1080,"allowed_targets":[{"host":"*","port":"22"}]}])");
  start({"--permanent-tunnels", file.string()});
  const std::string path = "/api/v1/servers/" + kAgentUUID + "/permanent-tunnels";
  EXPECT_EQ(
      call("GET", path).body,
      R"({"success":true,"tunnels":[{"tunnel_uuid":"t-1","local_port":1080,"allowed_targets":[{"host":"*","port":"22"}]}]})");
  // Rewriting the file without restarting the proxy changes the next answer.
  write("[]");
  EXPECT_EQ(call("GET", path).body, R"({"success":true,"tunnels":[]})");
  write("{not json");
  // A malformed file gives 500 rather than the previously served list.
  EXPECT_EQ(call("GET", path).status, 500);
  std::filesystem::remove(file);
}

// Unknown paths get 404, while a known path with the wrong method gets 405.
TEST_F(JumpProxyRest, UnknownPathsAndMethods) {
  start({"--jwt", kJwt});
  EXPECT_EQ(call("GET", "/api/v1/nothing").status, 404);
  EXPECT_EQ(call("GET", "/api/v1/sessions/s1/connect", "", {kBearer}).status, 405);
  EXPECT_EQ(call("POST", "/devstack/events").status, 405);
}

}  // namespace
}  // namespace corvane::devstack
