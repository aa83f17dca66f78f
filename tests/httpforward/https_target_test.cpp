// https targets: the certificate is verified against the process trust pool (here the
// test CA stands in the system store), unless the insecure switch is on when the
// forwarder is built (requests) or when the WebSocket is dialled (upgrades).

#include <gtest/gtest.h>

#include <chrono>

#include "httpforward/forwarder.h"
#include "httpforward/harness.h"
#include "httpforward/test_origin.h"
#include "testing/env_guard.h"
#include "testing/system_store.h"
#include "testing/tls_front.h"

// Registered with gtest during static initialization, so the test CA is in the system store before
// any test runs.
[[maybe_unused]] const auto* const kStore =
    ::testing::AddGlobalTestEnvironment(new corvane::testing::TestCAInSystemStore());

namespace corvane::httpforward {
namespace {

namespace http = boost::beast::http;
using testing::Client;
using testing::Harness;
using testing::TestOrigin;

// A server certificate from a CA nobody trusts.
corvane::testing::TestCert untrustedServer() {
  // Both certificates are valid from an hour ago to a day ahead, so only the untrusted issuer can
  // make verification fail.
  const auto now = std::chrono::system_clock::now();
  const corvane::testing::TestCert ca = corvane::testing::IssueTestCert({.commonName = "Untrusted CA",
                                                                         .isCA = true,
                                                                         .notBefore = now - std::chrono::hours(1),
                                                                         .notAfter = now + std::chrono::hours(24)});
  return corvane::testing::IssueTestCert(
      {.commonName = "untrusted", .notBefore = now - std::chrono::hours(1), .notAfter = now + std::chrono::hours(24)},
      &ca);
}

// Each case puts a TLS front before the origin, then sends a plain request and a WebSocket
// upgrade. An untrusted certificate gives 502 unless the variable is true-like: " TRUE " counts,
// "on" does not.
TEST(HttpsTarget, VerifiedAgainstTheTrustPoolUnlessInsecure) {
  const struct {
    std::string name;
    bool trusted;
    std::string insecure;  // CORVANE_ALLOW_INSECURE_WEB_PROXY_TLS; empty: unset
    http::status status;
  } cases[] = {
      {"trusted", true, "", http::status::ok},
      {"untrusted", false, "", http::status::bad_gateway},
      {"untrusted with the switch on", false, " TRUE ", http::status::ok},
      {"untrusted with another value", false, "on", http::status::bad_gateway},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    TestOrigin origin(io);
    // The front serves either the test PKI's server certificate or one from the untrusted CA, and
    // passes traffic to the origin's port.
    corvane::testing::TlsFront front(origin.Port(),
                                     {.server = c.trusted ? corvane::testing::TestPkiServer() : untrustedServer()});
    // Set before NewForwarder, because plain requests use the switch as it was when the forwarder
    // was built.
    corvane::testing::EnvGuard env({{kInsecureTLSVariable, c.insecure}});
    auto created = Forwarder::NewForwarder(
        {.SessionID = "s-1", .TargetHost = "127.0.0.1", .TargetPort = front.Port(), .TargetScheme = "https"});
    ASSERT_TRUE(created.ok()) << created.error();
    Harness harness(io);
    harness.Run(*created, [&](Harness& h) -> Awaitable<void> {
      Client client = h.Connect();
      auto sending = client.Send("GET /secure HTTP/1.1\r\nHost: x\r\n\r\n");
      CO_REQUIRE(!co_await std::move(sending));
      auto receiving = client.Receive();
      auto response = co_await std::move(receiving);
      CO_REQUIRE(response.ok());
      EXPECT_EQ(response->result(), c.status) << c.name;
      if (c.status == http::status::ok) {
        EXPECT_TRUE(response->body().starts_with("GET /secure\n")) << c.name;
      }

      // The switch is read again when a secure WebSocket is dialled.
      Client upgrade = h.Connect();
      auto asking = upgrade.Send(
          "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
      CO_REQUIRE(!co_await std::move(asking));
      auto answering = upgrade.Receive(/*head=*/true);
      auto answer = co_await std::move(answering);
      CO_REQUIRE(answer.ok());
      // The upgrade expects 101 exactly where the plain request succeeded, since the same
      // certificate and switch decide both.
      EXPECT_EQ(answer->result(),
                c.status == http::status::ok ? http::status::switching_protocols : http::status::bad_gateway)
          << c.name;
      // Closes the upgraded connection from the client side before the body returns, so the relay
      // it opened ends.
      upgrade.stream.Close();
    });
  }
}

}  // namespace
}  // namespace corvane::httpforward
