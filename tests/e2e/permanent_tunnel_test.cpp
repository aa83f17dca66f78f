// Permanent agent-to-agent tunnels end to end: two real corvane-tunnels processes, a
// source and a destination, each driven by its own devstack agent, both connected to
// the devstack jump proxy by their persistent tunnels. A SOCKS5 client on the source's
// loopback listener reaches a web server behind the destination.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "devstack_session_test.h"
#include "testing/echo_service.h"
#include "testing/free_port.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::FreeLoopbackPort;
using testing::kE2EAgentKey;
using testing::kE2EAgentUUID;
using testing::kE2EJWT;

constexpr const char* kSourceUUID = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kTunnelUUID = "ptun-e2e-1";

// Python's file server on loopback, serving one folder.
class FileServer {
 public:
  FileServer(const std::filesystem::path& root, const std::filesystem::path& outputDir)
      : process_(
            {"/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", root.string(), "0"},
            {"PATH=/usr/bin:/bin"}, outputDir.string(), "files") {
    testing::Eventually(
        [&] {
          std::smatch m;
          const std::string text = process_.Stdout();
          if (!std::regex_search(text, m, std::regex("port ([0-9]+)"))) return false;
          port_ = static_cast<uint16_t>(std::stoi(m[1]));
          return true;
        },
        10s);
  }
  ~FileServer() {
    process_.Signal(SIGTERM);
    process_.WaitFor(10s);
  }
  uint16_t Port() const { return port_; }

 private:
  testing::Process process_;
  uint16_t port_ = 0;
};

class E2EPermanentTunnel : public testing::DevstackSessionTest {
 protected:
  void SetUp() override {
    DevstackSessionTest::SetUp();
    tunnelsFile = dir / "permanent-tunnels.json";
    sourceDir = dir / "source";
    std::filesystem::create_directories(sourceDir);
    localPort = FreeLoopbackPort();
  }

  void TearDown() override {
    if (sourceTunnels) {
      sourceTunnels->Signal(SIGTERM);
      EXPECT_EQ(sourceTunnels->WaitFor(35s), 0) << sourceTunnels->Stderr();
    }
    DevstackSessionTest::TearDown();
  }

  // The tunnel as the management API and the setup message carry it.
  std::string tunnelJSON(const std::string& allowedTargets) const {
    return fmt::format(
        R"({{"tunnel_uuid":"{}","name":"e2e","org_id":"org","source_agent_uuid":"{}","destination_agent_uuid":"{}",)"
        R"("local_port":{},"bind_address":"127.0.0.1","allowed_targets":{},"jump_proxy_uuid":"jp",)"
        R"("jump_proxy_url":"{}","jump_proxy_tunnel_url":"","jwt_token":"{}","status":"active"}})",
        kTunnelUUID, kSourceUUID, kE2EAgentUUID, localPort, allowedTargets, apiURL(), kE2EJWT);
  }
  void writeTunnelsFile(const std::string& allowedTargets) const {
    std::ofstream(tunnelsFile) << "[" << tunnelJSON(allowedTargets) << "]";
  }

  std::string establishFor(const std::string& agentUUID) const {
    return "send establish_persistent_tunnel {\"agent_uuid\":\"" + agentUUID + "\",\"jump_proxy_url\":\"" + apiURL() +
           "\",\"jump_proxy_tunnel_url\":\"\",\"jwt_token\":\"" + kE2EJWT + "\"}\n" +
           "expect persistent_tunnel_status 60\n";
  }

  // The source side: its own folder, pipe, agent and agent UUID, started with script.
  void startSource(const std::string& script) {
    const std::string socketPath = (sourceDir / "agent.sock").string();
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "CORVANE_DATA_DIR=" + (sourceDir / "data").string(),
                                            "CORVANE_IPC_SOCKET=" + socketPath,
                                            std::string("CORVANE_AGENT_UUID=") + kSourceUUID, "CORVANE_DEBUG=true"};
    environment.insert(environment.end(), extraEnv.begin(), extraEnv.end());
    const std::string scriptPath = (sourceDir / "agent.script").string();
    std::ofstream(scriptPath) << "wait-register 30\n" << script;
    sourceAgent = std::make_unique<testing::Process>(
        std::vector<std::string>{DEVSTACK_AGENT_BIN, socketPath, scriptPath}, environment, sourceDir.string(), "agent");
    ASSERT_TRUE(testing::Eventually([&] { return std::filesystem::exists(socketPath); }, 10s));
    sourceTunnels = std::make_unique<testing::Process>(std::vector<std::string>{CORVANE_TUNNELS_BIN}, environment,
                                                       sourceDir.string(), "tunnels");
  }
  bool sourceDone() const { return sourceAgent->Stdout().find("agent: script done") != std::string::npos; }
  std::string sourceOut() const { return sourceAgent->Stdout(); }
  std::string sourceLog() const {
    const std::string date = FormatDate(Time::Local(std::chrono::system_clock::now()));
    return testing::ReadFile((sourceDir / "data" / "logs" / ("corvane-tunnels_" + date + ".log")).string());
  }

  struct CurlResult {
    std::optional<int> code;
    std::string err;
  };
  // curl through the source's SOCKS5 listener, writing the body to output.
  CurlResult curl(const std::string& url, const std::filesystem::path& output, const std::string& name) {
    testing::Process process({"/usr/bin/curl", "-sS", "--max-time", "120", "-o", output.string(), "--socks5-hostname",
                              "127.0.0.1:" + std::to_string(localPort), url},
                             {"PATH=/usr/bin:/bin"}, dir.string(), name);
    CurlResult result;
    result.code = process.WaitFor(150s);
    result.err = process.Stderr();
    return result;
  }

  std::filesystem::path tunnelsFile;
  std::filesystem::path sourceDir;
  uint16_t localPort = 0;
  std::unique_ptr<testing::Process> sourceAgent;
  std::unique_ptr<testing::Process> sourceTunnels;
};

TEST_F(E2EPermanentTunnel, SocksClientOnTheSourceReachesAnAllowedTargetBehindTheDestination) {
  // 100 MiB of random bytes behind the destination.
  const std::filesystem::path root = dir / "www";
  std::filesystem::create_directories(root);
  std::string data(100 << 20, '\0');
  std::mt19937_64 gen(16);
  for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
    const uint64_t word = gen();
    std::memcpy(&data[i], &word, 8);
  }
  std::ofstream(root / "big.bin", std::ios::binary) << data;
  FileServer web(root, dir);
  ASSERT_NE(web.Port(), 0);
  testing::EchoService other;  // a loopback service the destination does not allow

  // The jump proxy learns the tunnel's destination from its file; the agents' commands
  // give each side its own allowed targets. Without an agent key there is no management
  // API client, so nothing but these commands sets the tunnels up.
  writeTunnelsFile("[]");
  startDevstack({"--permanent-tunnels", tunnelsFile.string()});
  std::erase_if(extraEnv, [](const std::string& v) { return v.starts_with("CORVANE_AGENT_KEY="); });

  const std::string destinationTargets = fmt::format(R"([{{"host":"127.0.0.1","port":"{}"}}])", web.Port());
  const std::string sourceTargets = R"([{"host":"127.0.0.1","port":"*"}])";
  startSource(establishFor(kSourceUUID) + "send permanent_tunnel_setup " + tunnelJSON(sourceTargets) + "\n" +
              "expect tunnel_status 60\n");
  run(establishFor(kE2EAgentUUID) + "send permanent_tunnel_setup {\"tunnel\":" + tunnelJSON(destinationTargets) +
      "}\n" + "expect tunnel_status 60\n" + "send ipc_status {\"include_details\":true}\n" +
      "expect ipc_status_response 10\n");
  ASSERT_TRUE(testing::Eventually([&] { return sourceDone(); }, 90s)) << sourceOut() << sourceLog();
  ASSERT_NE(sourceOut().find(std::string(R"("status":"connected","timestamp")")), std::string::npos)
      << sourceOut() << sourceLog();
  ASSERT_NE(got("tunnel_status").find(R"("status":"connected")"), std::string::npos) << out() << log();
  EXPECT_NE(got("ipc_status_response")
                .find(std::string(R"("permanent_tunnels":[{"tunnel_uuid":")") + kTunnelUUID +
                      R"(","name":"e2e","role":"destination")"),
            std::string::npos)
      << got("ipc_status_response");

  // The allowed target, byte-exact.
  const std::filesystem::path fetched = dir / "fetched.bin";
  const CurlResult page = curl(fmt::format("http://127.0.0.1:{}/big.bin", web.Port()), fetched, "curl-big");
  ASSERT_EQ(page.code, 0) << page.err << sourceLog() << log();
  const std::string back = testing::ReadFile(fetched.string());
  EXPECT_EQ(back.size(), data.size());
  EXPECT_EQ(testing::sha256(back), testing::sha256(data));

  // A host the source does not allow is refused there; a port the destination does not
  // allow is refused there, and the client hears a failure either way.
  const CurlResult atSource = curl(fmt::format("http://localhost:{}/", web.Port()), dir / "refused1", "curl-src");
  EXPECT_EQ(atSource.code, 97) << atSource.err;  // CURLE_PROXY
  const CurlResult atDestination =
      curl(fmt::format("http://127.0.0.1:{}/", other.Port()), dir / "refused2", "curl-dst");
  EXPECT_EQ(atDestination.code, 97) << atDestination.err;
  EXPECT_TRUE(testing::Eventually(
      [&] {
        return log().find(
                   fmt::format("[PermanentTunnel] Security: Target 127.0.0.1:{} not in allowed list for tunnel {}",
                               other.Port(), kTunnelUUID)) != std::string::npos;
      },
      10s))
      << log();

  // The destination's persistent tunnel drops and comes back: the tunnel carries again.
  ASSERT_EQ(jumpProxy.dropPersistent(kE2EAgentUUID), 200);
  EXPECT_TRUE(testing::Eventually(
      [&] {
        const CurlResult again =
            curl(fmt::format("http://127.0.0.1:{}/big.bin", web.Port()), dir / "again.bin", "curl-again");
        return again.code == 0 && std::filesystem::file_size(dir / "again.bin") == data.size();
      },
      90s))
      << sourceLog() << log();

  for (const std::string& text : {log(), sourceLog()}) {
    EXPECT_EQ(text.find(kE2EJWT), std::string::npos);
    EXPECT_EQ(text.find(kE2EAgentKey), std::string::npos);
  }
}

TEST_F(E2EPermanentTunnel, BothSidesResumeTheirTunnelFromTheManagementAPI) {
  const std::filesystem::path root = dir / "www";
  std::filesystem::create_directories(root);
  std::ofstream(root / "page.txt") << "behind the destination\n";
  FileServer web(root, dir);
  ASSERT_NE(web.Port(), 0);

  // With the agent key the bootstrap builds the management API client: 5 s after start
  // each side fetches its assignments and sets the tunnel up in its own role.
  writeTunnelsFile(fmt::format(R"([{{"host":"127.0.0.1","port":"{}"}}])", web.Port()));
  startDevstack({"--permanent-tunnels", tunnelsFile.string()});
  startSource(establishFor(kSourceUUID));
  run(establishFor(kE2EAgentUUID));
  ASSERT_TRUE(testing::Eventually([&] { return sourceDone(); }, 60s)) << sourceOut();
  // Resumption, or the health check's synchronisation if the persistent tunnel came up late.
  const auto established = [](const std::string& text) {
    return text.find("Established 1/1 permanent tunnel(s)") != std::string::npos ||
           text.find("Permanent tunnel " + std::string(kTunnelUUID) + " established successfully") != std::string::npos;
  };
  ASSERT_TRUE(testing::Eventually([&] { return established(log()) && established(sourceLog()); }, 60s))
      << log() << sourceLog();

  const CurlResult page = curl(fmt::format("http://127.0.0.1:{}/page.txt", web.Port()), dir / "page.txt", "curl-page");
  ASSERT_EQ(page.code, 0) << page.err << sourceLog() << log();
  EXPECT_EQ(testing::ReadFile((dir / "page.txt").string()), "behind the destination\n");

  std::set<std::string> askedFor;
  for (const auto& e : jumpProxy.events("permanent_tunnels"))
    askedFor.insert(std::string(e.at("agent_uuid").as_string()));
  EXPECT_EQ(askedFor, (std::set<std::string>{kE2EAgentUUID, kSourceUUID}));
  for (const std::string& text : {log(), sourceLog()}) {
    EXPECT_EQ(text.find(kE2EJWT), std::string::npos);
    EXPECT_EQ(text.find(kE2EAgentKey), std::string::npos);
  }
}

}  // namespace
}  // namespace corvane
