// SOCKS5 sessions end to end: the real binary, the scripted devstack agent and the
// devstack jump proxy. The operator's SOCKS5 client (curl, or a few lines of C++ for
// the commands curl does not send) connects to the session's operator port; each
// connection is one stream of the session, served by the session's filtered proxy.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <thread>

#include <sys/socket.h>

#include "core/asio.h"
#include "devstack_session_test.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using asio::ip::tcp;

// A small web server on loopback, on its own thread: every request gets one page.
class PageServer {
 public:
  explicit PageServer(std::string body)
      : body_(std::move(body)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~PageServer() {
    // Shutting the listening socket down wakes the blocking accept (closing would not).
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  void serve() {
    for (;;) {
      ErrorCode ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      std::string head;
      asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", ec);
      const std::string response =
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body_.size()) +
          "\r\nConnection: close\r\n\r\n" + body_;
      asio::write(socket, asio::buffer(response), ec);
      socket.shutdown(tcp::socket::shutdown_send, ec);
    }
  }

  std::string body_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// What the server answers a greeting and one request, read until it closes.
std::string socksExchange(uint16_t port, const std::string& bytes) {
  asio::io_context io;
  tcp::socket socket(io);
  ErrorCode ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return "connect failed: " + ec.message();
  timeval limit{20, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  asio::write(socket, asio::buffer(bytes), ec);
  std::string answer;
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  return answer;
}

std::string request(uint8_t command, const std::string& name, uint16_t port) {
  std::string out{5, static_cast<char>(command), 0, 3, static_cast<char>(name.size())};
  out += name;
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xFF));
  return out;
}

class E2ESOCKS5Sessions : public testing::DevstackSessionTest {
 protected:
  void SetUp() override {
    DevstackSessionTest::SetUp();
    startDevstack();
  }

  // A "web" session whose allowlist is the given entries.
  std::string prepareWebSession(const std::string& id, const std::string& allowedHosts) const {
    std::string escaped;
    for (char c : allowedHosts) {
      if (c == '"') escaped += '\\';
      escaped += c;
    }
    return "send prepare_session {\"session_id\":\"" + id + "\",\"protocol\":\"web\",\"jump_proxy_url\":\"" + apiURL() +
           "\",\"jwt_token\":\"" + testing::kE2EJWT +
           "\",\"ttl\":3600,\"created_at\":\"${now}\",\"user_email\":\"op@example.com\",\"target\":{\"target_id\":\"" +
           testing::kE2EAgentUUID + "\",\"port\":80,\"target_config\":{\"allowed_hosts\":\"" + escaped + "\"}}}\n";
  }

  // curl through the session's operator port; its exit code, output and errors.
  struct CurlResult {
    std::optional<int> code;
    std::string out;
    std::string err;
  };
  CurlResult curlThrough(uint16_t operatorPort, const std::string& url, const std::string& name) {
    testing::Process curl({"/usr/bin/curl", "-sS", "--max-time", "20", "--socks5-hostname",
                           "127.0.0.1:" + std::to_string(operatorPort), url},
                          {"PATH=/usr/bin:/bin"}, dir.string(), name);
    CurlResult result;
    result.code = curl.WaitFor(30s);
    result.out = curl.Stdout();
    result.err = curl.Stderr();
    return result;
  }
};

TEST_F(E2ESOCKS5Sessions, CurlReachesAnAllowedWebServerAndIsRefusedElsewhere) {
  PageServer allowed("hello through the SOCKS5 session\n");
  PageServer other("this page must stay out of reach\n");
  // The network entry covers loopback by address while its text names no loopback
  // range; the port keeps the other server out.
  const std::string allowlist = "[\"0.0.0.0/0:" + std::to_string(allowed.Port()) + "\"]";
  run(prepareWebSession("e2e-socks", allowlist) + "expect tunnel_status 60\n");
  ASSERT_NE(got("tunnel_status").find(R"("session_id":"e2e-socks","status":"connected")"), std::string::npos) << out();
  const uint16_t operatorPort = jumpProxy.waitForOperatorPort("e2e-socks");
  ASSERT_NE(operatorPort, 0) << jumpProxy.proxy->Stdout();

  const CurlResult page =
      curlThrough(operatorPort, "http://localhost:" + std::to_string(allowed.Port()) + "/", "curl-ok");
  EXPECT_EQ(page.code, 0) << page.err;
  EXPECT_EQ(page.out, "hello through the SOCKS5 session\n");

  const CurlResult refused =
      curlThrough(operatorPort, "http://localhost:" + std::to_string(other.Port()) + "/", "curl-refused");
  EXPECT_EQ(refused.code, 97) << refused.err;  // CURLE_PROXY
  EXPECT_NE(refused.err.find("Can't complete SOCKS5 connection to localhost. (2)"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.out.find("out of reach"), std::string::npos);

  // BIND and UDP ASSOCIATE: the rule set decides, then the command is not supported.
  const std::string greeting = "\x05\x01\x00"s;
  const std::string chosen = "\x05\x00"s;
  const std::string zeroAddress = "\x00\x01\x00\x00\x00\x00\x00\x00"s;
  EXPECT_EQ(socksExchange(operatorPort, greeting + request(2, "localhost", allowed.Port())),
            chosen + "\x05\x07"s + zeroAddress);
  EXPECT_EQ(socksExchange(operatorPort, greeting + request(3, "localhost", allowed.Port())),
            chosen + "\x05\x07"s + zeroAddress);
  EXPECT_EQ(socksExchange(operatorPort, greeting + request(2, "localhost", other.Port())),
            chosen + "\x05\x02"s + zeroAddress);
  // A malformed greeting ends only its own stream: the session still serves.
  EXPECT_EQ(socksExchange(operatorPort, "\x04\x01\x00"s), "");
  const CurlResult again =
      curlThrough(operatorPort, "http://localhost:" + std::to_string(allowed.Port()) + "/", "curl-again");
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "hello through the SOCKS5 session\n");

  const std::string logText = log();
  EXPECT_NE(logText.find("[SOCKS5] Connection denied: localhost:" + std::to_string(other.Port()) + " not in whitelist"),
            std::string::npos)
      << logText;
  EXPECT_EQ(logText.find("SOCKS5 proxy sessions are not available"), std::string::npos);
}

TEST_F(E2ESOCKS5Sessions, ASessionWithoutUsableEntriesGetsNoProxy) {
  run(prepareWebSession("e2e-socks-empty", "[\"localhost\", \"169.254.169.254\"]") + "expect tunnel_status 60\n");
  ASSERT_NE(got("tunnel_status").find(R"("status":"connected")"), std::string::npos) << out();
  EXPECT_TRUE(testing::Eventually(
      [&] {
        return log().find(
                   "Failed to create SOCKS5 proxy for session e2e-socks-empty: failed to create proxy: whitelist "
                   "is empty - at least one allowed host is required") != std::string::npos;
      },
      20s))
      << log();
}

}  // namespace
}  // namespace corvane
