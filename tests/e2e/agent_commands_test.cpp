// The real binary driven by the scripted devstack agent: control requests and their
// replies, and the status messages that feature messages produce.

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "core/time.h"
#include "scripted_agent.h"
#include "testing/process.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Eventually;
using testing::Process;
using testing::ReadFile;

// Adds nothing of its own: every test here drives the subprocess through run, then reads the
// results through out, got, log, received and sentID, and ends with stopTunnels.
class E2EAgentCommands : public testing::ScriptedAgentTest {};

// Each reply must carry the ID of the request it answers, and the registration must list the
// message types the subprocess handles.
TEST_F(E2EAgentCommands, AnswersHealthAndStatusWithTheRequestID) {
  run("send ipc_health_check\n"
      "expect ipc_health_response\n"
      "send ipc_status {\"include_details\":true}\n"
      "expect ipc_status_response\n");
  // The subprocess registers with the agent before any scripted request is answered, so the
  // registration is already in the agent's output.
  EXPECT_NE(out().find("agent: ipc_register from corvane-tunnels"), std::string::npos);
  const std::string registration = out();
  // The whole list is matched as one substring, so adding, dropping or reordering a type anywhere
  // in it fails the test.
  EXPECT_NE(
      registration.find(R"("message_types":["prepare_session","permanent_tunnel_setup","permanent_tunnel_close",)"
                        R"("establish_persistent_tunnel","update_persistent_tunnel_jwt","welcome","ipc_health_check",)"
                        R"("ipc_stop","ipc_pause","ipc_resume","ipc_status"])"),
      std::string::npos)
      << registration;

  std::string id;
  // got hands back the reply's payload and fills id with the request ID the reply carries, which
  // must equal the ID the script put on the request.
  const std::string health = got("ipc_health_response", &id);
  EXPECT_EQ(id, sentID("ipc_health_check"));
  // The uptime value changes from run to run, so the match stops at its key and the next check
  // picks up after it.
  EXPECT_NE(health.find(R"({"healthy":true,"status":"running","uptime":)"), std::string::npos) << health;
  // The zero time in last_activity and zero active_tasks are what a subprocess reports before it
  // has handled any session.
  EXPECT_NE(health.find(R"("last_activity":"0001-01-01T00:00:00Z","active_tasks":0,)"), std::string::npos) << health;
  // With nothing configured, every counter in extra is zero, the persistent tunnel reports
  // not_configured and its target URL is empty.
  EXPECT_NE(health.find(R"("version":"v4.0.0-501228c1","extra":{"active_session_tunnels":0,)"
                        R"("permanent_tunnel_managers":0,"ssh_server_running":false,)"
                        R"("persistent_tunnel_state":"not_configured","persistent_tunnel_target_url":""}})"),
            std::string::npos)
      << health;

  const std::string status = got("ipc_status_response", &id);
  EXPECT_EQ(id, sentID("ipc_status"));
  // The status reply's leading fields must come in exactly this order, because the match is on one
  // contiguous string.
  EXPECT_NE(status.find(R"({"name":"corvane-tunnels","version":"v4.0.0-501228c1","state":"running","healthy":true,)"),
            std::string::npos)
      << status;
  // thread_count varies between runs, so the match ends at its key.
  EXPECT_NE(status.find(R"("features":["session_tunnels","permanent_tunnels","shell_mode","socks5_proxy"],)"
                        R"("extra":{"permanent_tunnels":[],"thread_count":)"),
            std::string::npos)
      << status;
  // Only the key is checked, since the runtime version depends on the build.
  EXPECT_NE(status.find(R"("runtime_version":")"), std::string::npos) << status;
  stopTunnels();
}

// A space is not allowed in a session ID, so the request is refused before any tunnel is
// attempted.
TEST_F(E2EAgentCommands, PrepareSessionWithABadSessionIDIsRefused) {
  run("send prepare_session {\"session_id\":\"bad id\",\"protocol\":\"rdp\"}\n"
      "expect tunnel_status\n"
      // Messages are handled in order: once this is answered no other status can follow.
      "send ipc_health_check\n"
      "expect ipc_health_response\n");
  const std::string status = got("tunnel_status");
  // regex_match must cover the whole reply: the timestamp is UTC to the second, and tunnel_uuid is
  // empty because no tunnel was created.
  EXPECT_TRUE(std::regex_match(status, std::regex(R"(\{"error":"session ID contains invalid character",)"
                                                  R"("session_id":"bad id","status":"error",)"
                                                  R"("timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ",)"
                                                  R"("tunnel_uuid":"","type":"tunnel_status"\})")))
      << status;
  // Exactly one status, with no later status for the same session.
  EXPECT_EQ(received("tunnel_status"), 1u);
  EXPECT_NE(log().find("[ERROR] Invalid session ID in prepare_session: session ID contains invalid character"),
            std::string::npos)
      << log();
  stopTunnels();
}

TEST_F(E2EAgentCommands, AnIncompleteSessionIsRefusedWithTheFirstFailedCheck) {
  // The top-level protocol is "ssh" but the target's proto is "rdp", and jump_proxy_url is
  // missing. created_at is the current time, so the message is not stale.
  run("send prepare_session {\"session_id\":\"s-42\",\"protocol\":\"ssh\",\"jwt_token\":\"eyJhbGciOi.secret.sig\","
      "\"created_at\":\"${now}\",\"target\":{\"proto\":\"rdp\",\"hostname\":\"rdp.corp\",\"port\":3389}}\n"
      "expect tunnel_status\n"
      "send ipc_health_check\n"
      "expect ipc_health_response\n");
  const std::string status = got("tunnel_status");
  // All other fields are present, so the error names the jump proxy URL as the first check that
  // fails.
  EXPECT_NE(status.find(R"({"error":"jump proxy URL is required","session_id":"s-42","status":"error",)"),
            std::string::npos)
      << status;
  // No connected status is ever sent for the refused session.
  EXPECT_EQ(out().find(R"("status":"connected")"), std::string::npos) << out();
  const std::string text = log();
  // The log shows protocol=rdp, not the top-level "ssh": the protocol that is logged comes from
  // the target.
  EXPECT_NE(text.find("Received prepare_session via IPC: session=s-42 protocol=rdp shell_mode=false"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[ERROR] Failed to start session tunnel s-42: jump proxy URL is required"), std::string::npos)
      << text;
  // The token's middle and last parts must not appear anywhere in the log, even in the failure
  // message.
  EXPECT_EQ(text.find("secret.sig"), std::string::npos) << "the session's token reached the log";
  // A fresh created_at must not produce the age message that stale requests log.
  EXPECT_EQ(text.find("is 0s old"), std::string::npos);
  stopTunnels();
}

TEST_F(E2EAgentCommands, AStalePrepareSessionIsLoggedAndStillStarted) {
  // created_at is 31 seconds in the past, one second over the 30-second jump-proxy wait timeout.
  run("send prepare_session {\"session_id\":\"s-old\",\"protocol\":\"rdp\",\"created_at\":\"${now-31s}\"}\n"
      "expect tunnel_status\n");
  const std::string text = log();
  // regex_search allows a fractional part, because the age is measured some time after the script
  // sends the message. The created_at text is matched as anything up to the closing parenthesis.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\[ERROR\] prepare_session s-old is 31(\.\d+)?s old \(created_at=)"
                                                 R"([^)]+\), exceeds jump-proxy 30s wait timeout)")))
      << text;
  // Still started: its own checks then refuse it.
  EXPECT_NE(got("tunnel_status").find(R"("error":"jump proxy URL is required","session_id":"s-old")"),
            std::string::npos);
  stopTunnels();
}

TEST_F(E2EAgentCommands, PermanentTunnelSetupWithLocalPortZeroIsRefused) {
  // tun-1 nests its fields under "tunnel", while tun-2 and tun-3 are flat; each form reaches its
  // own validation error. None of the three carries a JWT.
  run("send permanent_tunnel_setup {\"tunnel\":{\"tunnel_uuid\":\"tun-1\",\"jump_proxy_url\":\"https://jp.example\","
      "\"local_port\":0,\"allowed_targets\":[{\"host\":\"db\",\"port\":5432}]}}\n"
      "expect tunnel_status\n"
      "send permanent_tunnel_setup {\"tunnel_uuid\":\"tun-2\",\"jump_proxy_url\":\"https://jp.example\","
      "\"local_port\":15432,\"allowed_targets\":[{\"host\":\"db\",\"port\":443.5}]}\n"
      "expect tunnel_status\n"
      "send permanent_tunnel_setup {\"tunnel_uuid\":\"tun-3\",\"jump_proxy_url\":\"https://jp.example\","
      "\"local_port\":15432}\n"
      "expect tunnel_status\n"
      "send ipc_health_check\n"
      "expect ipc_health_response\n");
  const std::string text = out();
  EXPECT_NE(text.find(R"({"error":"invalid local port: 0","session_id":"","status":"error",)"), std::string::npos)
      << text;
  // Even a refused setup reports the tunnel UUID, read here from the nested object.
  EXPECT_NE(text.find(R"("tunnel_uuid":"tun-1","type":"tunnel_status")"), std::string::npos) << text;
  // Index 0 is the only allowed target, and its port 443.5 is not an integer.
  EXPECT_NE(text.find(R"({"error":"invalid allowed target 0 port: port number must be an integer",)"),
            std::string::npos)
      << text;
  // tun-3 has a valid port and no targets, so it first fails on the JWT. tun-1 and tun-2 also
  // lacked one, which shows that port and targets are checked before the JWT.
  EXPECT_NE(text.find(R"({"error":"JWT token is required","session_id":"","status":"error",)"), std::string::npos)
      << text;
  // Exactly one status for each of the three setups.
  EXPECT_EQ(received("tunnel_status"), 3u);
  stopTunnels();
}

TEST_F(E2EAgentCommands, PersistentTunnelMessages) {
  // Nothing listens on port 1: the tunnel starts, cannot connect, and keeps retrying
  // in the background until it is stopped.
  run("send establish_persistent_tunnel {\"agent_uuid\":\"a\",\"jump_proxy_url\":\"https://127.0.0.1:1\","
      "\"jwt_token\":\"tok-secret\"}\n"
      "expect persistent_tunnel_status\n"
      "send update_persistent_tunnel_jwt {\"jwt_token\":\"tok-2-secret\"}\n"
      "send stop_persistent_tunnel\n"
      "send ipc_health_check\n"
      "expect ipc_health_response\n"
      "send stop_persistent_tunnel\n"
      "send update_persistent_tunnel_jwt {\"jwt_token\":\"tok-3-secret\"}\n"
      "send ipc_health_check\n"
      "expect ipc_health_response\n");
  const std::string text = out();
  // The first status reports disconnected, since nothing accepts the connection on port 1.
  EXPECT_EQ(got("persistent_tunnel_status"), R"({"jump_proxy_url":"https://127.0.0.1:1","state":"disconnected"})")
      << text;
  // The first stop reports the URL of the tunnel it stopped.
  EXPECT_NE(text.find(R"({"jump_proxy_url":"https://127.0.0.1:1","state":"stopped"})"), std::string::npos) << text;
  // A stop without a tunnel still answers, with no URL.
  EXPECT_NE(text.find(R"({"jump_proxy_url":"","state":"stopped"})"), std::string::npos) << text;
  // The health reply at index 1 comes after both stops, and it shows no persistent tunnel left.
  EXPECT_NE(got("ipc_health_response", nullptr, 1).find(R"("persistent_tunnel_state":"not_configured")"),
            std::string::npos)
      << text;
  const std::string logText = log();
  EXPECT_NE(logText.find("Persistent agent tunnel started but not yet connected (reconnecting in background)"),
            std::string::npos)
      << logText;
  // The first JWT update arrived while the tunnel existed. The last one came after the stop and is
  // ignored, as the next check shows.
  EXPECT_NE(logText.find("[PersistentAgentTunnel] JWT token updated"), std::string::npos) << logText;
  EXPECT_NE(logText.find("Ignoring JWT update: no persistent tunnel configured"), std::string::npos) << logText;
  // None of the three tokens may appear in the log.
  for (const char* token : {"tok-secret", "tok-2-secret", "tok-3-secret"}) {
    EXPECT_EQ(logText.find(token), std::string::npos) << "a token reached the log";
  }
  stopTunnels();
}

TEST_F(E2EAgentCommands, StopRequestStopsTheFeatureButNotTheProcess) {
  run("send ipc_stop {\"graceful\":true}\n"
      "expect ipc_stop_response\n");
  // With no session open, the stop is acknowledged with zero active tasks.
  EXPECT_NE(got("ipc_stop_response").find(R"({"acknowledged":true,"active_tasks":0})"), std::string::npos) << out();
  // Waits up to 20 seconds, since the feature stops asynchronously after the reply.
  ASSERT_TRUE(Eventually([&] { return log().find("Tunnels subprocess stopped") != std::string::npos; }, 20s)) << log();
  EXPECT_NE(log().find("Graceful shutdown: waiting for active tunnels to close"), std::string::npos);
  // WaitFor(0ms) returns no value while the process still runs, so the subprocess outlives the
  // stop request.
  EXPECT_FALSE(tunnels->WaitFor(0ms).has_value()) << "the process ended after a stop request";
  stopTunnels();
  // The complete shutdown message appears only once stopTunnels has ended the process.
  EXPECT_NE(log().find("[INFO] Shutdown complete"), std::string::npos);
}

}  // namespace
}  // namespace corvane
