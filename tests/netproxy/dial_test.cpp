#include "netproxy/dial.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "logger/logger.h"
#include "peers.h"
#include "testing/async.h"
#include "testing/env_guard.h"
#include "testing/system_store.h"
#include "testing/test_pki.h"
#include "testing/tls_front.h"

namespace corvane::netproxy {
namespace {

// Proxies reached over TLS are verified by the process trust pool, built once: the test
// PKI's CA is made the system store before any test runs.
[[maybe_unused]] const auto* const kStore =
    ::testing::AddGlobalTestEnvironment(new corvane::testing::TestCAInSystemStore());

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::LoopbackServer;
using testing::Recording;

// What a dial and an exchange through it gave.
struct Outcome {
  std::string error;     // empty on success
  std::string received;  // the bytes read back
  int tuned = 0;         // calls of the socket tuner
};

// Dials, writes payload and reads `expect` bytes back.
Awaitable<Outcome> dialAndExchange(ProxyConfig config, std::string target, std::string payload, std::size_t expect) {
  Outcome out;
  auto tuned = std::make_shared<int>(0);
  SocketTuner tune = [tuned](asio::ip::tcp::socket& socket) {
    EXPECT_TRUE(socket.is_open());
    ++*tuned;
  };
  auto dial = DialThroughProxy(&config, std::move(target), std::move(tune));
  auto stream = co_await std::move(dial);
  out.tuned = *tuned;
  if (!stream) {
    out.error = stream.error().Text();
    co_return out;
  }
  auto [wec, written] = co_await asio::async_write(*stream, asio::buffer(payload), kUseAwaitableTuple);
  if (wec) {
    out.error = "write: " + wec.message();
    co_return out;
  }
  out.received.resize(expect);
  auto [rec, n] = co_await asio::async_read(*stream, asio::buffer(out.received), kUseAwaitableTuple);
  out.received.resize(n);
  if (rec) out.error = "read: " + rec.message();
  co_return out;
}

Awaitable<Outcome> dialOnly(Awaitable<Result<Stream>> dial) {
  Outcome out;
  auto stream = co_await std::move(dial);
  if (!stream) out.error = stream.error().Text();
  co_return out;
}

std::string payload(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return out;
}

class NetproxyDial : public ::testing::Test {
 protected:
  Outcome exchange(const ProxyConfig& config, const std::string& target, const std::string& bytes, std::size_t expect) {
    return corvane::testing::RunCoroutine<Outcome>(io_, [&] { return dialAndExchange(config, target, bytes, expect); });
  }
  Outcome exchange(const ProxyConfig& config, const std::string& target) {
    const std::string bytes = payload(200 * 1024);
    Outcome out = exchange(config, target, bytes, bytes.size());
    if (out.error.empty()) {
      EXPECT_TRUE(out.received == bytes) << "echo differs: " << out.received.size() << " bytes";
    }
    return out;
  }
  Outcome dial(const std::function<Awaitable<Result<Stream>>()>& make) {
    return corvane::testing::RunCoroutine<Outcome>(io_, [&] { return dialOnly(make()); });
  }
  // Runs the loop until pred holds (bounded), for effects on the peers' side.
  bool runUntil(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!pred() && std::chrono::steady_clock::now() < deadline) {
      io_.restart();
      io_.run_one_for(20ms);
    }
    return pred();
  }
  std::unique_ptr<testing::ProxyDaemon> need(std::unique_ptr<testing::ProxyDaemon> daemon) {
    EXPECT_TRUE(daemon->Ready()) << daemon->Output();
    return daemon;
  }
  static std::string local(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

  asio::io_context io_;
  const std::string dir_ = testing::MakeTempDir("netproxy_dial");
  LoopbackServer echo_{io_, testing::Echo};
};

TEST_F(NetproxyDial, HttpConnectThroughTinyproxyCarriesBytesExactly) {
  auto proxy = need(testing::StartTinyproxy(dir_, false));
  ASSERT_TRUE(proxy->Ready());
  const Outcome out = exchange({"http://" + local(proxy->Port()), "", ""}, echo_.Address());
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.tuned, 1);
}

TEST_F(NetproxyDial, TinyproxyAcceptsBasicAuthFromURLOrConfig) {
  auto proxy = need(testing::StartTinyproxy(dir_, true));
  ASSERT_TRUE(proxy->Ready());
  const std::string address = local(proxy->Port());
  EXPECT_EQ(exchange({"http://user:pass@" + address, "", ""}, echo_.Address()).error, "");
  EXPECT_EQ(exchange({"http://" + address, "user", "pass"}, echo_.Address()).error, "");
  // The config's credentials win over the URL's.
  EXPECT_EQ(exchange({"http://user:wrong@" + address, "user", "pass"}, echo_.Address()).error, "");
}

TEST_F(NetproxyDial, TinyproxyRefusesMissingOrWrongCredentials) {
  auto proxy = need(testing::StartTinyproxy(dir_, true));
  ASSERT_TRUE(proxy->Ready());
  const std::string address = local(proxy->Port());
  EXPECT_EQ(exchange({"http://" + address, "", ""}, echo_.Address()).error,
            "proxy CONNECT failed with status 407: 407 Proxy Authentication Required");
  // tinyproxy answers wrong credentials with 401: the status line is reported as received.
  EXPECT_EQ(exchange({"http://" + address, "user", "nope"}, echo_.Address()).error,
            "proxy CONNECT failed with status 401: 401 Unauthorized");
}

TEST_F(NetproxyDial, RefusedConnectClosesTheConnection) {
  auto recording = std::make_shared<Recording>();
  LoopbackServer proxy(io_, [recording](Stream s) {
    return testing::AnswerHead(std::move(s), "HTTP/1.1 403 Forbidden by policy\r\nContent-Length: 0\r\n\r\n",
                               recording);
  });
  const Outcome out = exchange({"http://" + proxy.Address(), "", ""}, "jump.example.com:443");
  EXPECT_EQ(out.error, "proxy CONNECT failed with status 403: 403 Forbidden by policy");
  EXPECT_TRUE(runUntil([&] { return recording->closed; }));
}

TEST_F(NetproxyDial, ConnectRequestHasOnlyHostAndProxyAuthorization) {
  const struct {
    ProxyConfig config;
    std::string authorization;
  } cases[] = {
      {{"", "", ""}, ""},
      {{"", "user", ""}, "Proxy-Authorization: Basic dXNlcjo=\r\n"},
      {{"", "user", "pass"}, "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"},
  };
  for (auto c : cases) {
    auto recording = std::make_shared<Recording>();
    LoopbackServer proxy(io_, [recording](Stream s) {
      return testing::AnswerHead(std::move(s), "HTTP/1.1 200 Connection established\r\n\r\n", recording);
    });
    c.config.URL = "http://" + proxy.Address();
    const Outcome out = exchange(c.config, "[2001:db8::1]:443", "ping", 0);
    EXPECT_EQ(out.error, "");
    EXPECT_TRUE(runUntil([&] { return recording->closed; }));
    EXPECT_EQ(recording->bytes,
              "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n" + c.authorization + "\r\nping");
  }
}

TEST_F(NetproxyDial, BytesSentBehindTheResponseHeadAreDelivered) {
  auto recording = std::make_shared<Recording>();
  LoopbackServer proxy(io_, [recording](Stream s) {
    return testing::AnswerHead(std::move(s), "HTTP/1.1 200 OK\r\nVia: test\r\n\r\nSSH-2.0-early-banner\r\n", recording);
  });
  const Outcome out = exchange({"http://" + proxy.Address(), "", ""}, "target:22", "hello", 22);
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.received, "SSH-2.0-early-banner\r\n");
  EXPECT_TRUE(runUntil([&] { return recording->closed; }));
  EXPECT_EQ(recording->bytes, "CONNECT target:22 HTTP/1.1\r\nHost: target:22\r\n\r\nhello");
}

TEST_F(NetproxyDial, TargetWithCRorLFIsRefusedBeforeAnythingIsSent) {
  for (const char* target : {"jump:443\r\nX-Injected: 1", "jump:443\n", "ju\rmp:443"}) {
    auto recording = std::make_shared<Recording>();
    LoopbackServer proxy(io_, [recording](Stream s) { return testing::Record(std::move(s), recording); });
    const Outcome out = exchange({"http://" + proxy.Address(), "", ""}, target, "", 0);
    EXPECT_EQ(out.error, "invalid target address: contains CR/LF");
    EXPECT_TRUE(runUntil([&] { return recording->closed; })) << "connection left open";
    EXPECT_EQ(recording->bytes, "");
  }
}

TEST_F(NetproxyDial, ConfigurationErrors) {
  const struct {
    const char* url;
    const char* error;
  } cases[] = {
      {"", "proxy configuration is required"},
      {" http://127.0.0.1:3128", "invalid proxy URL: first path segment in URL cannot contain colon"},
      {"http://127.0.0.1:3128 ", "invalid proxy URL: malformed URL"},
      {"http://proxy:port", "invalid proxy URL: invalid port after host"},
      {"ftp://127.0.0.1:21", "unsupported proxy scheme \"ftp\" (supported: http, https, socks5, socks5h)"},
      {"FTP://127.0.0.1:21", "unsupported proxy scheme \"ftp\" (supported: http, https, socks5, socks5h)"},
      {"proxy:3128", "unsupported proxy scheme \"proxy\" (supported: http, https, socks5, socks5h)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exchange({c.url, "", ""}, echo_.Address(), "", 0).error, c.error) << c.url;
  }
  const Outcome none = dial([] { return DialThroughProxy(nullptr, "jump:443"); });
  EXPECT_EQ(none.error, "proxy configuration is required");
}

TEST_F(NetproxyDial, UnreachableProxyNamesItsAddress) {
  uint16_t closedPort = 0;
  {
    asio::ip::tcp::acceptor probe(io_, {asio::ip::make_address("127.0.0.1"), 0});
    closedPort = probe.local_endpoint().port();
  }
  const std::string address = local(closedPort);
  const Outcome http = exchange({"http://" + address, "", ""}, echo_.Address(), "", 0);
  EXPECT_EQ(http.error, "failed to connect to proxy " + address + ": Connection refused");
  const Outcome socks = exchange({"socks5://" + address, "", ""}, echo_.Address(), "", 0);
  EXPECT_EQ(socks.error,
            "SOCKS5 dial to " + echo_.Address() + " via " + address + " failed: connect to proxy: Connection refused");
}

TEST_F(NetproxyDial, SilentProxyIsBoundedByTheLimit) {
  LoopbackServer silent(io_, testing::Silent);
  const ProxyEndpoint proxy{"127.0.0.1", silent.Address(), std::nullopt};
  EXPECT_EQ(dial([&] { return DialThroughHTTPConnect(proxy, false, "jump:443", {}, 100ms); }).error,
            "failed to read CONNECT response: i/o timeout");
  EXPECT_EQ(dial([&] { return DialThroughHTTPConnect(proxy, true, "jump:443", {}, 100ms); }).error,
            "failed to connect to proxy " + silent.Address() + ": i/o timeout");
  EXPECT_EQ(dial([&] { return DialThroughSOCKS5(proxy, "jump:443", {}, 100ms); }).error,
            "SOCKS5 dial to jump:443 via " + silent.Address() + " failed: read from proxy: i/o timeout");
}

TEST_F(NetproxyDial, Socks5ThroughMicrosocksByAddressAndByName) {
  auto proxy = need(testing::StartMicrosocks(dir_, false));
  ASSERT_TRUE(proxy->Ready());
  for (const char* scheme : {"socks5://", "SOCKS5H://"}) {
    const ProxyConfig config{scheme + local(proxy->Port()), "", ""};
    const Outcome byAddress = exchange(config, echo_.Address());
    EXPECT_EQ(byAddress.error, "");
    EXPECT_EQ(byAddress.tuned, 1);
    EXPECT_EQ(exchange(config, "localhost:" + std::to_string(echo_.Port())).error, "");
  }
}

TEST_F(NetproxyDial, Socks5ThroughMicrosocksWithUsernamePassword) {
  auto proxy = need(testing::StartMicrosocks(dir_, true));
  ASSERT_TRUE(proxy->Ready());
  const std::string address = local(proxy->Port());
  EXPECT_EQ(exchange({"socks5://user:pass@" + address, "", ""}, echo_.Address()).error, "");
  EXPECT_EQ(exchange({"socks5://" + address, "user", "pass"}, "localhost:" + std::to_string(echo_.Port())).error, "");
  const std::string prefix = "SOCKS5 dial to " + echo_.Address() + " via " + address + " failed: ";
  EXPECT_EQ(exchange({"socks5://" + address, "", ""}, echo_.Address()).error,
            prefix + "no acceptable authentication methods");
  EXPECT_EQ(exchange({"socks5://" + address, "user", "wrong"}, echo_.Address()).error,
            prefix + "username/password authentication failed");
}

TEST_F(NetproxyDial, Socks5PassesHostNamesToTheProxy) {
  auto recording = std::make_shared<Recording>();
  LoopbackServer proxy(io_, [recording](Stream s) {
    // Refused by the target, as the proxy reports it.
    return testing::AnswerSocks(std::move(s), "\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00"s, recording);
  });
  const Outcome out = exchange({"socks5://" + proxy.Address(), "", ""}, "jump.example.com:8443", "", 0);
  EXPECT_EQ(out.error, "SOCKS5 dial to jump.example.com:8443 via " + proxy.Address() + " failed: connection refused");
  EXPECT_EQ(recording->bytes,
            "\x05\x01\x00"
            "\x05\x01\x00\x03\x10jump.example.com\x20\xFB"s);
}

TEST_F(NetproxyDial, Socks5KeepsTheTargetsFirstBytes) {
  auto recording = std::make_shared<Recording>();
  LoopbackServer proxy(io_, [recording](Stream s) {
    // The reply with a domain-name bound address, and the target's banner in the same write.
    return testing::AnswerSocks(std::move(s),
                                "\x05\x00\x00\x03\x05"
                                "bound\x01\x02"
                                "BANNER"s,
                                recording);
  });
  const Outcome out = exchange({"socks5://" + proxy.Address(), "", ""}, "some.host:22", "echoed", 12);
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.received, "BANNERechoed");
}

TEST_F(NetproxyDial, Socks5RefusesCredentialsItCannotCarry) {
  const Outcome out = exchange({"socks5://127.0.0.1:1", std::string(256, 'u'), "p"}, "jump:443", "", 0);
  EXPECT_EQ(out.error, "failed to create SOCKS5 dialer: invalid username/password");
}

TEST_F(NetproxyDial, HttpsProxyIsReachedOverVerifiedTls) {
  auto tinyproxy = need(testing::StartTinyproxy(dir_, false));
  ASSERT_TRUE(tinyproxy->Ready());
  // The test PKI's CA is the operating system's store here; its server certificate names
  // localhost and 127.0.0.1.
  corvane::testing::TlsFront front(tinyproxy->Port(), {corvane::testing::TestPkiServer()});
  for (const char* host : {"localhost", "127.0.0.1"}) {
    const Outcome out = exchange({"https://"s + host + ":" + std::to_string(front.Port()), "", ""}, echo_.Address());
    EXPECT_EQ(out.error, "") << host;
    EXPECT_EQ(out.tuned, 0) << "the tuner is for plain TCP connections only";
  }
  // The store was read once, before the first dial: a dial reads no trust files.
  corvane::testing::EnvGuard env({{"SSL_CERT_FILE", dir_ + "/missing.pem"}, {"SSL_CERT_DIR", dir_}});
  EXPECT_EQ(exchange({"https://localhost:" + std::to_string(front.Port()), "", ""}, echo_.Address()).error, "");
}

TEST_F(NetproxyDial, HttpsProxyOutsideTheTrustPoolIsRefused) {
  auto tinyproxy = need(testing::StartTinyproxy(dir_, false));
  ASSERT_TRUE(tinyproxy->Ready());
  const auto now = std::chrono::system_clock::now();
  const corvane::testing::TestCert root = corvane::testing::IssueTestCert({"unknown root", true, now - 1h, now + 24h});
  const corvane::testing::TestCert server =
      corvane::testing::IssueTestCert({"localhost", false, now - 1h, now + 24h}, &root);
  corvane::testing::TlsFront front(tinyproxy->Port(), {server});
  const std::string address = "localhost:" + std::to_string(front.Port());
  const Outcome untrusted = exchange({"https://" + address, "", ""}, echo_.Address(), "", 0);
  EXPECT_TRUE(untrusted.error.starts_with("failed to connect to proxy " + address + ": TLS handshake: "))
      << untrusted.error;
  EXPECT_NE(untrusted.error.find("certificate verify failed"), std::string::npos) << untrusted.error;
}

TEST_F(NetproxyDial, HttpsProxyBelowTls12IsRefused) {
  auto tinyproxy = need(testing::StartTinyproxy(dir_, false));
  ASSERT_TRUE(tinyproxy->Ready());
  corvane::testing::TlsFront front(tinyproxy->Port(), {corvane::testing::TestPkiServer(), TLS1_1_VERSION});
  const std::string address = "127.0.0.1:" + std::to_string(front.Port());
  const Outcome old = exchange({"https://" + address, "", ""}, echo_.Address(), "", 0);
  EXPECT_TRUE(old.error.starts_with("failed to connect to proxy " + address + ": TLS handshake: ")) << old.error;
  EXPECT_NE(old.error.find("protocol version"), std::string::npos) << old.error;
}

TEST_F(NetproxyDial, LogsNameTheProxyButNeverTheCredentials) {
  std::string lines;
  auto logger =
      logger::Logger::New({.serviceName = "test", .debugMode = true, .stdoutSink = [&lines](std::string_view text) {
                             lines.append(text);
                           }});
  ASSERT_TRUE(logger);
  logger::SetProcessLogger(*logger);
  auto tinyproxy = need(testing::StartTinyproxy(dir_, true));
  auto microsocks = need(testing::StartMicrosocks(dir_, true));
  const std::string http = local(tinyproxy->Port());
  const std::string socks = local(microsocks->Port());
  EXPECT_EQ(exchange({"http://user:pass@" + http, "", ""}, echo_.Address()).error, "");
  EXPECT_EQ(exchange({"socks5://" + socks, "user", "pass"}, echo_.Address()).error, "");
  logger::SetProcessLogger(nullptr);

  for (const std::string& expected : {
           "[Proxy] HTTP CONNECT dialing " + echo_.Address() + " via " + http + " (tls=false)",
           "[Proxy] HTTP CONNECT tunnel established to " + echo_.Address() + " via " + http,
           "[Proxy] SOCKS5 dialing " + echo_.Address() + " via " + socks,
           "[Proxy] SOCKS5 tunnel established to " + echo_.Address() + " via " + socks,
       }) {
    EXPECT_NE(lines.find(expected), std::string::npos) << expected << "\nin:\n" << lines;
  }
  EXPECT_EQ(lines.find("pass"), std::string::npos) << lines;
}

}  // namespace
}  // namespace corvane::netproxy
