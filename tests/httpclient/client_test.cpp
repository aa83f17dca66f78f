/*
 * Exercises the HTTPS Client end to end against an in-process HttpsServer. Each test builds a
 * server whose certificate comes from a lazily issued test PKI and a Client whose trust pool holds
 * a chosen root. It then drives calls one at a time through doRequest, which runs the client's
 * awaitable on a fresh io_context until it ends. Tests check both what the client returned
 * (status, body, headers, error text) and what the server recorded (requests, connections, closed
 * hangs). Proxy tests start tinyproxy as a child process and are skipped on Windows.
 */
#include "httpclient/client.h"

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <optional>

#include "core/format.h"
#include "httpclient/https_server.h"
#include "testing/async.h"
#include "testing/env_guard.h"
#include "testing/files_and_waits.h"
#include "testing/system_store.h"
#include "testing/test_pki.h"
#include "testing/tls_front.h"
#ifndef _WIN32
#include "testing/proxy_daemons.h"
#endif

namespace corvane::httpclient {
namespace {

// "https" proxies are verified by the process trust pool, built once: the test PKI's CA is
// made the system store before any test runs.
[[maybe_unused]] const auto* const kStore =
    ::testing::AddGlobalTestEnvironment(new corvane::testing::TestCAInSystemStore());

using namespace std::chrono_literals;
using corvane::testing::IssueTestCert;
using corvane::testing::TestCert;
using testing::HttpsServer;
using testing::ServerTLS;

// Floors the current time to whole seconds before subtracting, matching the one-second resolution
// of X.509 validity times. A negative count moves into the future, so hoursAgo(-48) is 48 hours
// ahead.
std::chrono::system_clock::time_point hoursAgo(int hours) {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - std::chrono::hours(hours);
}

// Two unrelated roots, each with a server certificate for 127.0.0.1 and localhost.
struct Pki {
  // Roots are valid from two days ago to two days ahead; the flag is set for both roots and clear
  // for both server certificates, which name their issuing root through the pointer.
  TestCert root = IssueTestCert({"client test root", true, hoursAgo(48), hoursAgo(-48)});
  // Valid from one hour ago for a day. The distrust-after test relies on this start falling
  // between its two cut-offs: two hours ago and now.
  TestCert server = IssueTestCert({"localhost", false, hoursAgo(1), hoursAgo(-24)}, &root);
  TestCert otherRoot = IssueTestCert({"other root", true, hoursAgo(48), hoursAgo(-48)});
  TestCert otherServer = IssueTestCert({"localhost", false, hoursAgo(1), hoursAgo(-24)}, &otherRoot);
};

// A function-local static, so the four certificates are issued once, on first use, and shared by
// every test.
const Pki& pki() {
  static const Pki p;
  return p;
}

ServerTLS tlsOf(const TestCert& server) { return ServerTLS{server.cert, server.key}; }

// Parses the root's PEM text through a memory BIO into an X509 and adds it to a new pool, with a
// distrust-after cut-off when one is given. The BIO is released by its unique_ptr when the
// function returns.
std::shared_ptr<const rootcerts::TrustPool> poolOf(const TestCert& root, std::optional<Time> distrustAfter = {}) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(root.cert.data(), static_cast<int>(root.cert.size())),
                                                BIO_free);
  rootcerts::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  auto pool = std::make_shared<rootcerts::TrustPool>();
  if (distrustAfter) {
    pool->AddCertWithDistrustAfter(cert.get(), *distrustAfter);
  } else {
    pool->AddCert(cert.get());
  }
  return pool;
}

ClientOptions trusting(const TestCert& root) {
  ClientOptions o;
  o.Trust = poolOf(root);
  return o;
}

std::string urlOf(const HttpsServer& server, std::string_view path, std::string_view host = "127.0.0.1") {
  return fmt::format("https://{}{}", JoinHostPort(host, server.Port()), path);
}

// Wraps the result in an optional, the value type that both RunCoroutine and the co_spawn
// completion handler of the cancellation test receive.
Awaitable<std::optional<Result<Response>>> call(Client* client, Request request, sentry::SpanPtr parent) {
  auto op = client->Do(std::move(request), std::move(parent));
  Result<Response> result = co_await std::move(op);
  co_return std::optional<Result<Response>>(std::move(result));
}

// Every call runs on its own io_context until the coroutine finishes. ReturnsStatusBodyAndHeaders
// still sees one connection serve several calls, so kept-alive connections outlive the context and
// stay with the Client.
Result<Response> doRequest(Client& client, Request request, sentry::SpanPtr parent = {}) {
  asio::io_context io;
  auto result = corvane::testing::RunCoroutine<std::optional<Result<Response>>>(
      io, [&] { return call(&client, std::move(request), parent); });
  // Dereferences the optional without a check, taking RunCoroutine to have produced a value.
  return std::move(*result);
}

// Method and URL only; headers, body and the last field stay empty.
Request get(std::string url) { return Request{"GET", std::move(url), {}, {}, {}}; }

TEST(Client, ReturnsStatusBodyAndHeaders) {
  HttpsServer server(tlsOf(pki().server));
  Client client(trusting(pki().root));
  const struct {
    const char* path;
    int status;
    const char* statusText;
  } cases[] = {
      {"/ok", 200, "200 OK"},
      {"/status/404", 404, "404 Not Found"},
      {"/status/503", 503, "503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Result<Response> res = doRequest(client, get(urlOf(server, c.path)));
    ASSERT_TRUE(res.ok()) << res.error().Text();
    EXPECT_EQ(res->Status, c.status);
    EXPECT_EQ(res->StatusText, c.statusText);
    // The server changes only the status for /status/ paths, so those bodies are "hello
    // /status/404" and the like too.
    EXPECT_EQ(res->Body, std::string("hello ") + c.path);
    // Asked in mixed case against the server's "X-Test", so the lookup must ignore case.
    EXPECT_EQ(res->Header("x-TEST"), "yes");
    EXPECT_EQ(res->Header("Content-Length"), std::to_string(res->Body.size()));
  }
  // Sequential calls share one kept-alive connection.
  EXPECT_EQ(server.Connections(), 1);
}

// A body up to the cap is read whole; one past it fails the call, however large it is.
TEST(Client, ReadsBodiesUpToTheCapAndRefusesLongerOnes) {
  HttpsServer server(tlsOf(pki().server));
  Client client(trusting(pki().root));
  const struct {
    size_t length;
    bool fits;
  } cases[] = {{kMaxResponseBody, true}, {kMaxResponseBody + 1, false}, {4 * kMaxResponseBody, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string url = urlOf(server, fmt::format("/bytes/{}", c.length));
    Result<Response> res = doRequest(client, get(url));
    if (c.fits) {
      ASSERT_TRUE(res.ok()) << res.error().Text();
      EXPECT_EQ(res->Body.size(), c.length);
    } else {
      ASSERT_FALSE(res.ok());
      EXPECT_EQ(res.error().Text(),
                fmt::format("GET {}: response body larger than {} bytes", Quote(url), kMaxResponseBody));
    }
  }
}

// No compression is offered, and a server that compresses anyway gets its bytes back as
// sent: 64 MiB of zeros squeezed into 64 KiB never grow back in memory.
TEST(Client, OffersNoCompressionAndNeverInflatesABody) {
  HttpsServer server(tlsOf(pki().server));
  Client client(trusting(pki().root));
  Result<Response> res = doRequest(client, get(urlOf(server, "/gzip/67108864")));
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->Header("Content-Encoding"), "gzip");
  // The server squeezed 64 MiB of zeros into far less than 1 MiB, so a body this small was never
  // inflated.
  EXPECT_LT(res->Body.size(), 1u << 20);
  // The two bytes every gzip stream begins with, so the body is the compressed stream itself.
  EXPECT_EQ(res->Body.substr(0, 2), "\x1f\x8b");
  ASSERT_EQ(server.Requests().size(), 1u);
  // header() returns an empty string for an absent header, so this passes only when no encoding
  // was offered.
  EXPECT_EQ(server.Requests()[0].header("Accept-Encoding"), "");
}

// The client asks for HTTP/2 over TLS where libcurl speaks it and settles for HTTP/1.1
// where it does not: the libcurl this program links (Debian's, or the Windows build's
// own) speaks it.
TEST(Client, TheLinkedLibcurlSpeaksHttp2) {
  // Checks the HTTP/2 feature bit of the libcurl loaded at run time.
  EXPECT_NE(curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP2, 0);
}

TEST(Client, SendsMethodBodyAndTheCallersHeadersOnly) {
  HttpsServer server(tlsOf(pki().server));
  ClientOptions options = trusting(pki().root);
  options.UserAgent = "corvane-test/1";
  Client client(options);

  Request post{"POST",
               urlOf(server, "/api/v1/things"),
               {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}},
               R"({"a":1})",
               {}};
  // The server echoes a non-empty request body and reports the Content-Type it saw.
  Result<Response> res = doRequest(client, post);
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->Body, R"({"a":1})");
  EXPECT_EQ(res->Header("X-Content-Type-Seen"), "application/json");

  // A body with no Content-Type: the server reports "none" only if the client added no type of its
  // own.
  Result<Response> bare = doRequest(client, Request{"POST", urlOf(server, "/bare"), {}, "x=1", {}});
  ASSERT_TRUE(bare.ok()) << bare.error().Text();
  EXPECT_EQ(bare->Header("X-Content-Type-Seen"), "none") << "no form type is made up";

  Result<Response> del = doRequest(client, Request{"DELETE", urlOf(server, "/thing/1"), {}, {}, {}});
  ASSERT_TRUE(del.ok()) << del.error().Text();

  // Requests() returns a copy taken under the server's lock.
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/things");
  EXPECT_EQ(requests[0].body, R"({"a":1})");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer t");
  EXPECT_EQ(requests[0].header("User-Agent"), "corvane-test/1");
  EXPECT_EQ(requests[2].method, "DELETE");
}

TEST(Client, RefusesHeadersThatWouldSplitTheRequest) {
  HttpsServer server(tlsOf(pki().server));
  Client client(trusting(pki().root));
  Request bad = get(urlOf(server, "/x"));
  // A CR LF inside the value would start a new header line on the wire.
  bad.Headers = {{"X-A", "1\r\nX-Injected: yes"}};
  Result<Response> res = doRequest(client, bad);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Text(), fmt::format("GET {}: invalid header field \"X-A\"", Quote(urlOf(server, "/x"))));
  // Nothing was recorded, so the client refused before sending the request.
  EXPECT_TRUE(server.Requests().empty());
}

TEST(Client, TrustsExactlyItsPool) {
  HttpsServer trusted(tlsOf(pki().server));
  HttpsServer elsewhere(tlsOf(pki().otherServer));
  Client client(trusting(pki().root));

  EXPECT_TRUE(doRequest(client, get(urlOf(trusted, "/"))).ok());
  // otherServer chains to otherRoot, which is not in this client's pool.
  Result<Response> refused = doRequest(client, get(urlOf(elsewhere, "/")));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(),
            fmt::format("GET {}: SSL certificate problem: unable to get local issuer certificate",
                        Quote(urlOf(elsewhere, "/"))));
  EXPECT_TRUE(elsewhere.Requests().empty());

  // Without a pool, OpenSSL's default roots apply, and they do not hold the test root.
  Client defaults{ClientOptions{}};
  EXPECT_FALSE(doRequest(defaults, get(urlOf(trusted, "/"))).ok());

  ClientOptions skip;
  skip.SkipVerify = true;
  Client skipping(skip);
  // With verification off, even the certificate from the unrelated root is accepted.
  EXPECT_TRUE(doRequest(skipping, get(urlOf(elsewhere, "/"))).ok());
}

TEST(Client, DistrustAfterRefusalSurfacesItsText) {
  HttpsServer server(tlsOf(pki().server));  // issued an hour ago
  // Cut-off two hours ago; the server certificate dates from one hour ago, so it counts as issued
  // after the cut-off and is refused.
  const Time distrustAfter = Time::FromSystem(hoursAgo(2));
  ClientOptions options;
  options.Trust = poolOf(pki().root, distrustAfter);
  Client client(options);

  Result<Response> res = doRequest(client, get(urlOf(server, "/")));
  ASSERT_FALSE(res.ok());
  const std::string refusal = "certificate issued after distrust-after date " + Quote(FormatRFC3339(distrustAfter));
  EXPECT_EQ(res.error().Text(), fmt::format("GET {}: {}", Quote(urlOf(server, "/")), refusal));
  // Unwrap yields the inner refusal, without the "GET <url>: " prefix.
  EXPECT_EQ(res.error().Unwrap().Text(), refusal);

  // With the cut-off at now, the certificate issued an hour ago falls before it and is accepted.
  options.Trust = poolOf(pki().root, Time::FromSystem(hoursAgo(0)));
  Client later(options);
  EXPECT_TRUE(doRequest(later, get(urlOf(server, "/"))).ok());
}

TEST(Client, RefusesServersBelowTheMinimumTLSVersion) {
  ServerTLS old = tlsOf(pki().server);
  old.legacy = true;
  // The legacy flag drops OpenSSL's security level so TLS 1.1 can be offered at all; capped there,
  // the server cannot meet the client's minimum.
  old.maxVersion = TLS1_1_VERSION;
  HttpsServer legacy(old);
  Client client(trusting(pki().root));
  Result<Response> res = doRequest(client, get(urlOf(legacy, "/")));
  ASSERT_FALSE(res.ok());
  // Only part of the text is matched, since the full message comes from OpenSSL.
  EXPECT_NE(res.error().Text().find("protocol version"), std::string::npos) << res.error().Text();
  EXPECT_TRUE(legacy.Requests().empty());

  // The same legacy set-up allowing TLS 1.2 serves the client.
  ServerTLS current = tlsOf(pki().server);
  current.legacy = true;
  // Same legacy settings, but TLS 1.2 is now allowed, so the handshake meets the client's minimum.
  current.maxVersion = TLS1_2_VERSION;
  HttpsServer updated(current);
  EXPECT_TRUE(doRequest(client, get(urlOf(updated, "/"))).ok());
}

TEST(Client, TimeLimitsEndCallsTheServerNeverAnswers) {
  HttpsServer server(tlsOf(pki().server));
  const struct {
    const char* name;
    std::chrono::milliseconds client;
    std::chrono::milliseconds request;
  } cases[] = {
      {"the request's limit", 30s, 300ms},
      {"the client's limit", 300ms, 0ms},
      {"the smaller of both", 300ms, 20s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions options = trusting(pki().root);
    options.Timeout = c.client;
    Client client(options);
    Request hang = get(urlOf(server, "/hang"));
    hang.Timeout = c.request;
    // /hang is recorded, but the server never answers it.
    Result<Response> res = doRequest(client, hang);
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(IsTimeout(res.error())) << res.error().Text();
    EXPECT_TRUE(res.error().Text().starts_with(fmt::format("GET {}: ", Quote(urlOf(server, "/hang")))));
  }
}

// Spawns the call with a cancellation slot and pumps the io_context in 20ms slices until the
// server has the request, so the transfer is in flight. It then emits a terminal cancellation and
// pumps until the completion handler runs. Both loops share one 20s deadline.
TEST(Client, CancellingTheCallerResumesItAndStopsTheTransfer) {
  HttpsServer server(tlsOf(pki().server));
  Client client(trusting(pki().root));
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::optional<Result<Response>> got;
  bool done = false;
  asio::co_spawn(
      io, call(&client, get(urlOf(server, "/hang")), {}),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, std::optional<Result<Response>> r) {
        got = std::move(r);
        done = true;
      }));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (server.Requests().empty() && std::chrono::steady_clock::now() < deadline) io.run_for(20ms);
  ASSERT_EQ(server.Requests().size(), 1u);
  // Emitted only after the request reached the server, so the cancellation stops a live transfer
  // rather than one that has not started.
  cancel.emit(asio::cancellation_type::terminal);
  while (!done && std::chrono::steady_clock::now() < deadline) io.run_for(20ms);
  ASSERT_TRUE(done);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error().Text(), "request cancelled");
  // The abandoned transfer closes its connection soon after.
  EXPECT_TRUE(server.WaitForClosedHangs(1, 20s));
}

TEST(Client, ProxyVariablesOfTheEnvironmentAreNotRead) {
  HttpsServer server(tlsOf(pki().server));
  corvane::testing::EnvGuard env({{"HTTPS_PROXY", "http://127.0.0.1:1"},
                                  {"https_proxy", "http://127.0.0.1:1"},
                                  {"ALL_PROXY", "http://127.0.0.1:1"},
                                  {"all_proxy", "http://127.0.0.1:1"}});
  // Runs once with no ProxyFor and once with a ProxyFor that returns an empty string; both must go
  // direct.
  for (const bool withFunction : {false, true}) {
    ClientOptions options = trusting(pki().root);
    if (withFunction) options.ProxyFor = [](std::string_view) { return std::string(); };
    Client client(options);
    Result<Response> res = doRequest(client, get(urlOf(server, "/direct")));
    EXPECT_TRUE(res.ok()) << res.error().Text();
  }
}

TEST(Client, ReachesHTTPSServersThroughAnHTTPProxy) {
#ifdef _WIN32
  GTEST_SKIP() << "the proxy is tinyproxy, a Linux program started as a child process on the Linux build";
#else
  HttpsServer server(tlsOf(pki().server));
  auto proxy = corvane::testing::StartTinyproxy(corvane::testing::MakeTempDir("httpclient_proxy"), false);
  ASSERT_TRUE(proxy->Ready()) << proxy->Output();
  std::vector<std::string> asked;
  ClientOptions options = trusting(pki().root);
  // Records each URL the client asks about. The check below expects exactly one question, carrying
  // the full request URL.
  options.ProxyFor = [&](std::string_view url) {
    asked.emplace_back(url);
    return fmt::format("http://127.0.0.1:{}", proxy->Port());
  };
  Client client(options);
  const std::string url = urlOf(server, "/via-proxy", "localhost");
  Result<Response> res = doRequest(client, get(url));
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->Body, "hello /via-proxy");
  EXPECT_EQ(asked, std::vector<std::string>{url});
  // The host name went to the proxy in the CONNECT request, which the proxy logged.
  const std::string connect = fmt::format("CONNECT localhost:{}", server.Port());
  // The proxy may write its log after the call returns, so the log is polled for up to 10s.
  EXPECT_TRUE(corvane::testing::Eventually(
      [&] { return corvane::testing::ReadFile(proxy->LogFile()).find(connect) != std::string::npos; }, 10s))
      << corvane::testing::ReadFile(proxy->LogFile());
#endif
}

// An "https" proxy is verified by the process trust pool (the system store here holds the
// test PKI's CA), not by the client's own roots, which are for the servers it calls; it is
// spoken to in TLS 1.2 or newer.
TEST(Client, ReachesHTTPSServersThroughAnHTTPSProxyTheSystemStoreTrusts) {
#ifdef _WIN32
  GTEST_SKIP() << "the proxy is tinyproxy, a Linux program started as a child process on the Linux build";
#else
  HttpsServer server(tlsOf(pki().server));
  auto proxy = corvane::testing::StartTinyproxy(corvane::testing::MakeTempDir("httpclient_https_proxy"), false);
  ASSERT_TRUE(proxy->Ready()) << proxy->Output();
  const struct {
    const char* name;
    TestCert proxyCert;
    int proxyMaxVersion;
    std::string wantError;  // empty: the call succeeds; else a part of the error text
  } cases[] = {
      {"proxy certificate from the system store", corvane::testing::TestPkiServer(), 0, ""},
      {"proxy certificate from the client's roots only", pki().server, 0,
       "SSL certificate problem: unable to get local issuer certificate"},
      {"proxy below TLS 1.2", corvane::testing::TestPkiServer(), TLS1_1_VERSION, "protocol version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A TLS listener on its own port in front of tinyproxy, presenting this case's certificate and
    // capping the version when proxyMaxVersion is non-zero.
    corvane::testing::TlsFront front(proxy->Port(), {c.proxyCert, c.proxyMaxVersion});
    ClientOptions options = trusting(pki().root);
    // "localhost" is the name the proxy's certificate must match.
    options.ProxyFor = [&](std::string_view) { return fmt::format("https://localhost:{}", front.Port()); };
    Client client(options);
    const std::string url = urlOf(server, "/via-https-proxy", "localhost");
    Result<Response> res = doRequest(client, get(url));
    if (c.wantError.empty()) {
      ASSERT_TRUE(res.ok()) << res.error().Text();
      EXPECT_EQ(res->Body, "hello /via-https-proxy");
      continue;
    }
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(res.error().Text().starts_with(fmt::format("GET {}: ", Quote(url)))) << res.error().Text();
    EXPECT_NE(res.error().Text().find(c.wantError), std::string::npos) << res.error().Text();
  }
  // Only the trusted proxy carried a request through.
  EXPECT_EQ(server.Requests().size(), 1u);
  // The one successful case must have left its CONNECT line in the proxy log.
  const std::string connect = fmt::format("CONNECT localhost:{}", server.Port());
  EXPECT_TRUE(corvane::testing::Eventually(
      [&] { return corvane::testing::ReadFile(proxy->LogFile()).find(connect) != std::string::npos; }, 10s))
      << corvane::testing::ReadFile(proxy->LogFile());
#endif
}

TEST(Client, CallsCarryTheirSpansTraceHeaders) {
  HttpsServer server(tlsOf(pki().server));
  // Sample rate 1.0, so the transaction is sampled, which the trailing "-1" of the header
  // reflects.
  ASSERT_FALSE(sentry::Init(sentry::Options{"http://public@127.0.0.1:9/1", "", "", "", "", 1.0}));
  sentry::SpanPtr parent = sentry::StartTransaction(nullptr, "test", "test");
  Client client(trusting(pki().root));
  Result<Response> res = doRequest(client, get(urlOf(server, "/traced?x=1")), parent);
  ASSERT_TRUE(res.ok()) << res.error().Text();
  // The parent is finished and the SDK shut down before the headers are compared; TraceHeader is
  // still read from the finished span.
  parent->Finish();
  sentry::Shutdown();

  ASSERT_EQ(server.Requests().size(), 1u);
  const std::string header = server.Requests()[0].header("sentry-trace");
  const std::string parentHeader = parent->TraceHeader();
  ASSERT_FALSE(parentHeader.empty());
  // The same trace, with the HTTP call's own span as the parent of the server's work.
  EXPECT_EQ(header.substr(0, 33), parentHeader.substr(0, 33));
  EXPECT_NE(header, parentHeader);
  EXPECT_TRUE(header.ends_with("-1")) << header;
}

}  // namespace
}  // namespace corvane::httpclient
