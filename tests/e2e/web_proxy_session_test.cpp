// Web-proxy sessions end to end: the real binary, the scripted devstack agent and the
// devstack jump proxy. The session's operator port speaks HTTP: each operator
// connection is one stream of the session, served by the HTTP forwarder towards the
// session's target, a small Python origin (HTTP that answers what it received, and a
// WebSocket echo).

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "core/asio.h"
#include "devstack_session_test.h"
#include "testing/free_port.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using corvane::testing::FreeLoopbackPort;

const std::string kTestsDir = CORVANE_E2E_SOURCE_DIR;

// Resident memory of a process in KiB (0 once it is gone).
long residentKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

class E2EWebProxySessions : public testing::DevstackSessionTest {
 protected:
  void SetUp() override {
    DevstackSessionTest::SetUp();
    startDevstack();
  }

  // The Python origin; its HTTP and WebSocket ports.
  void startOrigin() {
    origin =
        std::make_unique<testing::Process>(std::vector<std::string>{"/usr/bin/python3", kTestsDir + "/web_origin.py"},
                                           std::vector<std::string>{"PATH=/usr/bin:/bin"}, dir.string(), "origin");
    const std::regex ports(R"(http=(\d+)\nws=(\d+)\n)");
    std::smatch match;
    ASSERT_TRUE(testing::Eventually(
        [&] {
          const std::string text = origin->Stdout();
          return std::regex_search(text, match, ports);
        },
        20s))
        << origin->Stderr();
    const std::string text = origin->Stdout();
    std::regex_search(text, match, ports);
    httpPort = static_cast<uint16_t>(std::stoi(match[1]));
    wsPort = static_cast<uint16_t>(std::stoi(match[2]));
  }

  // Starts a web-proxy session to 127.0.0.1:port and gives its operator port.
  uint16_t startSession(const std::string& id, uint16_t port) {
    const std::string target = std::to_string(port);
    run("send prepare_session {\"session_id\":\"" + id + "\",\"protocol\":\"web\",\"jump_proxy_url\":\"" + apiURL() +
        "\",\"jwt_token\":\"" + testing::kE2EJWT +
        "\",\"ttl\":3600,\"created_at\":\"${now}\",\"user_email\":\"op@example.com\",\"target\":{\"target_id\":\"" +
        testing::kE2EAgentUUID + "\",\"port\":" + target +
        ",\"target_config\":{\"target_type\":\"web-proxy\",\"target_host\":\"127.0.0.1\",\"target_port\":" + target +
        "}}}\nexpect tunnel_status 60\n");
    EXPECT_NE(got("tunnel_status").find("\"session_id\":\"" + id + "\",\"status\":\"connected\""), std::string::npos)
        << out();
    return jumpProxy.waitForOperatorPort(id);
  }

  struct Result {
    std::optional<int> code;
    std::string out;
    std::string err;
  };
  Result runTool(std::vector<std::string> argv, const std::string& name, std::chrono::seconds limit = 30s) {
    testing::Process tool(std::move(argv), {"PATH=/usr/bin:/bin"}, dir.string(), name);
    Result result;
    result.code = tool.WaitFor(limit);
    result.out = tool.Stdout();
    result.err = tool.Stderr();
    return result;
  }

  std::unique_ptr<testing::Process> origin;
  uint16_t httpPort = 0;
  uint16_t wsPort = 0;
};

TEST_F(E2EWebProxySessions, CurlGetsAPageAsTheTargetWithoutProxyOrHopByHopHeaders) {
  startOrigin();
  const uint16_t operatorPort = startSession("e2e-web", httpPort);
  ASSERT_NE(operatorPort, 0) << jumpProxy.proxy->Stdout();
  const Result page = runTool({"/usr/bin/curl", "-sS", "--max-time", "20", "-H", "Proxy-Authorization: Basic c2VjcmV0",
                               "-H", "Connection: keep-alive, X-Hop", "-H", "X-Hop: 1", "-H", "X-Keep: yes",
                               "http://127.0.0.1:" + std::to_string(operatorPort) + "/app/x?y=1"},
                              "curl-page");
  ASSERT_EQ(page.code, 0) << page.err;
  EXPECT_TRUE(page.out.starts_with("GET /app/x?y=1 HTTP/1.1\n")) << page.out;
  EXPECT_NE(page.out.find("\nHost: 127.0.0.1:" + std::to_string(httpPort) + "\n"), std::string::npos) << page.out;
  EXPECT_NE(page.out.find("\nX-Keep: yes\n"), std::string::npos) << page.out;
  for (const std::string removed : {"Proxy-Authorization", "X-Hop", "Connection"}) {
    EXPECT_EQ(page.out.find("\n" + removed + ":"), std::string::npos) << removed << " in " << page.out;
  }
  EXPECT_NE(log().find("Starting web proxy session e2e-web (target: ://127.0.0.1:" + std::to_string(httpPort)),
            std::string::npos)
      << log();
  EXPECT_NE(log().find("[HTTPForward] Session e2e-web: GET /app/x"), std::string::npos) << log();
}

TEST_F(E2EWebProxySessions, AWebSocketClientExchangesMessagesWithTheTarget) {
  startOrigin();
  const uint16_t operatorPort = startSession("e2e-ws", wsPort);
  ASSERT_NE(operatorPort, 0) << jumpProxy.proxy->Stdout();
  const Result exchange = runTool(
      {"/usr/bin/python3", kTestsDir + "/ws_client.py", "ws://127.0.0.1:" + std::to_string(operatorPort) + "/chat",
       "hello", "second message", std::string(100000, 'w')},
      "ws-client", 60s);
  ASSERT_EQ(exchange.code, 0) << exchange.err;
  EXPECT_EQ(exchange.out, "hello\nsecond message\n" + std::string(100000, 'w') + "\n");
  EXPECT_NE(log().find("[HTTPForward] Session e2e-ws: WebSocket upgrade /chat"), std::string::npos) << log();
}

TEST_F(E2EWebProxySessions, AnUnreachableTargetIsBadGateway) {
  const uint16_t operatorPort = startSession("e2e-down", FreeLoopbackPort());
  ASSERT_NE(operatorPort, 0) << jumpProxy.proxy->Stdout();
  const Result page = runTool({"/usr/bin/curl", "-sS", "--max-time", "40", "-w", "\n%{http_code}",
                               "http://127.0.0.1:" + std::to_string(operatorPort) + "/page"},
                              "curl-down", 60s);
  ASSERT_EQ(page.code, 0) << page.err;
  EXPECT_EQ(page.out, "Bad Gateway\n502");
  EXPECT_NE(log().find("[HTTPForward] Session e2e-down: proxy error for GET /page: "), std::string::npos) << log();
}

// A large download through the forwarder, in 64 MiB responses on one connection (each
// one well within the server's 60 s write limit), while the process's resident memory
// is sampled: bodies stream through fixed buffers, so it stays flat whatever the size.
// 256 MiB by default; CORVANE_E2E_DOWNLOAD_MIB sets another total (1024 for the 1 GiB
// measurement).
TEST_F(E2EWebProxySessions, ALargeDownloadKeepsResidentMemoryFlat) {
  constexpr long kResponse = 64L << 20;
  constexpr long kGrowthBoundKiB = 64 * 1024;
  const char* configured = std::getenv("CORVANE_E2E_DOWNLOAD_MIB");
  const long total = (configured != nullptr ? std::atol(configured) : 256) << 20;
  const long responses = std::max(1L, total / kResponse);
  // Under AddressSanitizer freed memory sits in a quarantine (256 MiB by default) before
  // reuse, which would show as growth here; the measurement wants the program's own.
  const char* asan = std::getenv("ASAN_OPTIONS");
  extraEnv.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                     "quarantine_size_mb=0");
  startOrigin();
  const uint16_t operatorPort = startSession("e2e-big", httpPort);
  ASSERT_NE(operatorPort, 0) << jumpProxy.proxy->Stdout();
  std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "1700", "-w", "%{size_download}\n"};
  const std::string url = "http://127.0.0.1:" + std::to_string(operatorPort) + "/big?n=" + std::to_string(kResponse);
  for (long i = 0; i < responses; ++i) {
    argv.insert(argv.end(), {"-o", "/dev/null", url});
  }
  const int pid = tunnels->Pid();
  const long before = residentKiB(pid);
  testing::Process curl(argv, {"PATH=/usr/bin:/bin"}, dir.string(), "curl-big");
  long peak = before;
  std::optional<int> code;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1800);
  while (!(code = curl.WaitFor(100ms)) && std::chrono::steady_clock::now() < deadline) {
    peak = std::max(peak, residentKiB(pid));
  }
  const long after = residentKiB(pid);
  ASSERT_EQ(code, 0) << curl.Stderr();
  std::string expected;
  for (long i = 0; i < responses; ++i) expected += std::to_string(kResponse) + "\n";
  EXPECT_EQ(curl.Stdout(), expected);
  std::printf(
      "%ld MiB through the forwarder; resident memory of corvane-tunnels: before %ld KiB, peak %ld KiB, "
      "after %ld KiB\n",
      responses * (kResponse >> 20), before, peak, after);
  EXPECT_LT(peak - before, kGrowthBoundKiB);
}

}  // namespace
}  // namespace corvane
