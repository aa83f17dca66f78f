/*
 * Tests Handler::HandleStream over a pipe, with FakeDns resolving REALM.TEST to a FakeKdc that
 * answers "TGT for " plus the request. A request must be a POST carrying a DER KDC-PROXY-MESSAGE
 * with a non-empty Kerberos message and a valid target domain. Anything else gets a plain-text
 * 405, 400 or 502 answer and the connection stays open; a good request is forwarded and its reply
 * comes back in the same encoding. Malformed HTTP, an oversize body, the client's close and
 * cancelling the session each end the stream.
 */
#include "kdcproxy/handler.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "core/pipe_stream.h"
#include "kdcproxy/fake_dns.h"
#include "kdcproxy/fake_kdc.h"
#include "kdcproxy/kdc_exchange.h"
#include "kdcproxy/message.h"
#include "testing/async.h"

namespace corvane::kdcproxy {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;
using testing::FakeDns;
using testing::FakeKdc;
using testing::LengthPrefixed;

// Builds a complete HTTP/1.1 POST whose Content-Length comes from body; extraHeaders goes just
// before Content-Length, so it must end in CRLF.
std::string post(std::string_view body, std::string_view extraHeaders = "") {
  return fmt::format(
      "POST /KdcProxy HTTP/1.1\r\nHost: kdc\r\nContent-Type: application/kerberos\r\n{}"
      "Content-Length: {}\r\n\r\n{}",
      extraHeaders, body.size(), body);
}

std::string kkdcp(std::string kerb, std::optional<std::string> realm) {
  return EncodeKdcProxyMessage({.KerbMessage = std::move(kerb), .TargetDomain = std::move(realm)}).value();
}

struct Exchange {
  std::vector<http::response<http::string_body>> responses;
  bool closed = false;  // the server ended the stream after the responses
  bool served = false;  // HandleStream returned
};

class HandlerTest : public ::testing::Test {
 protected:
  // kdc_ is declared before dns_ and handler_, so its port is known here; the SRV target keeps a
  // trailing dot, which the forwarding log line shows without it.
  HandlerTest() {
    dns_->srv["_kerberos._tcp.REALM.TEST"] = {{"127.0.0.1.", kdc_.Port(), 0, 0}};
    handler_ = std::make_shared<Handler>(
        Handler::Options{.dns = dns_, .log = [this](std::string_view line) { lines_.emplace_back(line); }});
  }

  // Writes input to a stream served by the handler, reads `expected` responses, then
  // checks whether the server ends the stream.
  Exchange run(std::string input, std::size_t expected, bool closeAfterWrite = false) {
    Exchange out;
    // The server end goes to HandleStream, and served is set when that coroutine finishes, however
    // it ends.
    auto [client, server] = MakePipe(io_.get_executor());
    asio::co_spawn(io_, handler_->HandleStream(cancel_, std::move(server)),
                   [&out](std::exception_ptr) { out.served = true; });
    corvane::testing::RunAsync(io_, [&]() -> Awaitable<void> {
      auto [werr, n] = co_await asio::async_write(client, asio::buffer(input), kUseAwaitableTuple);
      CO_REQUIRE(!werr);
      if (closeAfterWrite) client.ShutdownSend();
      boost::beast::flat_buffer buffer;
      for (std::size_t i = 0; i < expected; ++i) {
        http::response<http::string_body> response;
        auto [rerr, m] = co_await http::async_read(client, buffer, response, kUseAwaitableTuple);
        CO_REQUIRE(!rerr);
        out.responses.push_back(std::move(response));
      }
      // A probe request: answered while the connection is open; an ended one fails.
      const std::string probe = "GET /probe HTTP/1.1\r\nHost: kdc\r\n\r\n";
      // After our own end of input only the server's close can end the read.
      auto [perr, p] = closeAfterWrite ? std::tuple<ErrorCode, std::size_t>{}
                                       : co_await asio::async_write(client, asio::buffer(probe), kUseAwaitableTuple);
      http::response<http::string_body> probed;
      auto [eerr, k] = co_await http::async_read(client, buffer, probed, kUseAwaitableTuple);
      // closed is true when the probe cannot be written or no answer to it can be read; an open
      // connection answers the GET probe with 405 because it is not a POST.
      out.closed = perr || eerr;
      if (!out.closed) {
        EXPECT_EQ(probed.result_int(), 405U);
      }
    });
    // Closing the client lets a HandleStream that is still running see the end of input; the loop
    // then waits up to 200 × 10 ms for it to return.
    client.Close();
    for (int i = 0; i < 200 && !out.served; ++i) io_.run_one_for(10ms);
    EXPECT_TRUE(out.served) << "HandleStream returned";
    return out;
  }

  // io_ must come first: kdc_ accepts on it, and FakeKdc's destructor runs io_ to let its accept
  // loop end, which needs io_ alive while members are destroyed in reverse order.
  asio::io_context io_;
  CancelScopePtr cancel_ = CancelScope::New();
  // The announced length 8 + request.size() counts "TGT for " plus the request.
  FakeKdc kdc_{io_,
               [](const std::string& request) { return LengthPrefixed("TGT for " + request, 8 + request.size()); }};
  std::shared_ptr<FakeDns> dns_ = std::make_shared<FakeDns>();
  std::shared_ptr<Handler> handler_;
  std::vector<std::string> lines_;
};

TEST_F(HandlerTest, RequestsGetThePrescribedAnswer) {
  // put replaces the 5 characters "POST " with "PUT ". The refused domains are a missing one, an
  // empty label, a label starting with a dash, a 64-character label and a newline. The log shows a
  // missing domain as an empty string and the newline escaped as \n.
  const struct {
    std::string name;
    std::string request;
    unsigned status;
    std::string body;
    std::string log;  // a line the request logs, if any
  } cases[] = {
      {"get", "GET /KdcProxy HTTP/1.1\r\nHost: kdc\r\n\r\n", 405, "method not allowed\n", ""},
      {"put", post("x").replace(0, 5, "PUT "), 405, "method not allowed\n", ""},
      {"empty_body", post(""), 400, "invalid KDC_PROXY_MESSAGE\n",
       "[KKDCP] Failed to decode KDC_PROXY_MESSAGE: KDC-PROXY-MESSAGE: truncated element header"},
      {"not_der", post("hello"), 400, "invalid KDC_PROXY_MESSAGE\n", ""},
      {"empty_kerb_message", post(kkdcp("", "REALM.TEST")), 400, "empty kerb-message\n", ""},
      {"no_target_domain", post(kkdcp("AS-REQ", std::nullopt)), 400, "invalid target domain\n",
       "[KKDCP] Rejected invalid target domain: \"\""},
      {"empty_label", post(kkdcp("AS-REQ", "REALM..TEST")), 400, "invalid target domain\n",
       "[KKDCP] Rejected invalid target domain: \"REALM..TEST\""},
      {"label_starting_with_dash", post(kkdcp("AS-REQ", "-REALM.TEST")), 400, "invalid target domain\n", ""},
      {"label_of_64", post(kkdcp("AS-REQ", std::string(64, 'a') + ".TEST")), 400, "invalid target domain\n", ""},
      {"realm_with_newline", post(kkdcp("AS-REQ", "A\nB")), 400, "invalid target domain\n",
       "[KKDCP] Rejected invalid target domain: \"A\\nB\""},
  };
  for (const auto& c : cases) {
    lines_.clear();
    Exchange got = run(c.request, 1);
    ASSERT_EQ(got.responses.size(), 1U) << c.name;
    EXPECT_EQ(got.responses[0].result_int(), c.status) << c.name;
    EXPECT_EQ(got.responses[0].body(), c.body) << c.name;
    EXPECT_EQ(got.responses[0][http::field::content_type], "text/plain; charset=utf-8") << c.name;
    EXPECT_FALSE(got.closed) << c.name << ": an error answer keeps the connection";
    if (!c.log.empty()) {
      EXPECT_NE(std::find(lines_.begin(), lines_.end(), c.log), lines_.end()) << c.name;
    }
  }
}

TEST_F(HandlerTest, AKerberosMessageReachesTheKdcAndItsReplyComesBack) {
  // Bytes after the structure are ignored.
  Exchange got = run(post(kkdcp("AS-REQ", "REALM.TEST") + "padding"), 1);
  ASSERT_EQ(got.responses.size(), 1U);
  const auto& response = got.responses[0];
  EXPECT_EQ(response.result_int(), 200U);
  EXPECT_EQ(response[http::field::content_type], "application/kerberos");
  auto reply = DecodeKdcProxyMessage(response.body());
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->KerbMessage, "TGT for AS-REQ");
  EXPECT_FALSE(reply->TargetDomain.has_value());
  EXPECT_FALSE(reply->DclocatorHint.has_value());
  EXPECT_EQ(kdc_.Requests(), std::vector<std::string>{"AS-REQ"});
  // The logged size is the 6 bytes of "AS-REQ", and the KDC address is the SRV target and port.
  EXPECT_NE(std::find(lines_.begin(), lines_.end(),
                      fmt::format("[KKDCP] Forwarding Kerberos request for domain \"REALM.TEST\" to KDC "
                                  "127.0.0.1:{} (6 bytes)",
                                  kdc_.Port())),
            lines_.end());
}

TEST_F(HandlerTest, AFramedKerberosMessageGetsAFramedReply) {
  // Kerberos clients put the TCP length in front of the kerb-message (MS-KKDCP).
  Exchange got = run(post(kkdcp(std::string("\0\0\0\x06", 4) + "AS-REQ", "REALM.TEST")), 1);
  ASSERT_EQ(got.responses.size(), 1U);
  EXPECT_EQ(got.responses[0].result_int(), 200U);
  auto reply = DecodeKdcProxyMessage(got.responses[0].body());
  ASSERT_TRUE(reply.ok()) << reply.error();
  // The 14-byte reply "TGT for AS-REQ" comes back behind a 4-byte big-endian prefix of 0x0E,
  // matching the client's framing.
  EXPECT_EQ(reply->KerbMessage, std::string("\0\0\0\x0E", 4) + "TGT for AS-REQ");
  EXPECT_EQ(kdc_.Requests(), std::vector<std::string>{"AS-REQ"}) << "one length prefix toward the KDC";

  // Four zero bytes are a prefix announcing an empty message, so nothing is left once it is taken
  // off, and the request is refused like an unframed empty one.
  Exchange empty = run(post(kkdcp(std::string(4, '\0'), "REALM.TEST")), 1);
  ASSERT_EQ(empty.responses.size(), 1U);
  EXPECT_EQ(empty.responses[0].body(), "empty kerb-message\n");
}

TEST_F(HandlerTest, RequestsOnOneStreamAreServedInTurn) {
  // Answers come back in request order; the empty kerb-message is refused without being forwarded,
  // so the KDC sees only ONE and TWO.
  Exchange got = run("GET / HTTP/1.1\r\nHost: kdc\r\n\r\n" + post(kkdcp("ONE", "REALM.TEST")) +
                         post(kkdcp("", "REALM.TEST")) + post(kkdcp("TWO", "REALM.TEST")),
                     4);
  ASSERT_EQ(got.responses.size(), 4U);
  EXPECT_EQ(got.responses[0].result_int(), 405U);
  EXPECT_EQ(got.responses[1].result_int(), 200U);
  EXPECT_EQ(got.responses[2].result_int(), 400U);
  EXPECT_EQ(got.responses[3].result_int(), 200U);
  EXPECT_EQ(kdc_.Requests(), (std::vector<std::string>{"ONE", "TWO"}));
}

TEST_F(HandlerTest, KdcFailuresAreBadGateway) {
  // This second fake announces one byte more than kMaxKdcReply, so forwarding fails after
  // resolution, and the log names the KDC and the reason.
  FakeKdc tooLarge(io_, [](const std::string&) { return LengthPrefixed("", kMaxKdcReply + 1); });
  dns_->srv["_kerberos._tcp.BIG.TEST"] = {{"127.0.0.1", tooLarge.Port(), 0, 0}};
  Exchange got = run(post(kkdcp("AS-REQ", "BIG.TEST")), 1);
  ASSERT_EQ(got.responses.size(), 1U);
  EXPECT_EQ(got.responses[0].result_int(), 502U);
  EXPECT_EQ(got.responses[0].body(), "KDC communication failed\n");
  EXPECT_NE(std::find(lines_.begin(), lines_.end(),
                      fmt::format("[KKDCP] Failed to forward to KDC 127.0.0.1:{}: response too large: 1048577 bytes",
                                  tooLarge.Port())),
            lines_.end());
}

TEST_F(HandlerTest, AFailedResolutionIsBadGateway) {
  // The KDCResolver option returns an error for every realm, which must give a 502 answer of its
  // own; this handler has no log function.
  handler_ = std::make_shared<Handler>(Handler::Options{
      .dns = dns_, .KDCResolver = [](const std::string&) -> Result<std::string> { return Error::New("unknown"); }});
  Exchange got = run(post(kkdcp("AS-REQ", "REALM.TEST")), 1);
  ASSERT_EQ(got.responses.size(), 1U);
  EXPECT_EQ(got.responses[0].result_int(), 502U);
  EXPECT_EQ(got.responses[0].body(), "KDC resolution failed\n");
}

TEST_F(HandlerTest, MalformedHttpGetsBadRequestAndEndsOnlyThatStream) {
  // The inputs are a line that is not a request, a non-numeric Content-Length and a chunk size
  // that is not hex; each must end only its own stream.
  const std::string cases[] = {
      "NOT HTTP AT ALL\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: nope\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
  };
  for (const auto& input : cases) {
    Exchange got = run(input, 1);
    ASSERT_EQ(got.responses.size(), 1U) << input;
    EXPECT_EQ(got.responses[0].result_int(), 400U) << input;
    EXPECT_TRUE(got.closed) << input;
  }
  // The handler serves the next stream as before.
  Exchange after = run(post(kkdcp("AS-REQ", "REALM.TEST")), 1);
  ASSERT_EQ(after.responses.size(), 1U);
  EXPECT_EQ(after.responses[0].result_int(), 200U);
}

TEST_F(HandlerTest, OnlyTheFirstPartOfAnOversizeBodyIsRead) {
  const std::string message = kkdcp("AS-REQ", "REALM.TEST");
  // The body is the message followed by kMaxRequestBody more bytes, so it is longer than
  // kMaxRequestBody. The message at its start is still answered, and the unread rest closes the
  // connection.
  const std::string body = message + std::string(kMaxRequestBody, 'p');
  Exchange got = run(post(body), 1);
  ASSERT_EQ(got.responses.size(), 1U);
  EXPECT_EQ(got.responses[0].result_int(), 200U);
  EXPECT_TRUE(got.closed) << "the unread rest of the body ends the connection";
}

TEST_F(HandlerTest, TheStreamEndsWhenTheClientCloses) {
  // closeAfterWrite shuts down the client's sending side after the request, so the final read in
  // run can end only when the server closes.
  Exchange got = run(post(kkdcp("AS-REQ", "REALM.TEST")), 1, true);
  ASSERT_EQ(got.responses.size(), 1U);
  EXPECT_TRUE(got.closed);
}

TEST_F(HandlerTest, ACancelledSessionEndsTheStream) {
  auto [client, server] = MakePipe(io_.get_executor());
  bool served = false;
  asio::co_spawn(io_, handler_->HandleStream(cancel_, std::move(server)), [&](std::exception_ptr) { served = true; });
  // No input is written, and poll runs only ready work, so HandleStream is left waiting on the
  // empty stream until the cancel.
  io_.poll();
  EXPECT_FALSE(served);
  cancel_->Cancel();
  for (int i = 0; i < 200 && !served; ++i) io_.run_one_for(10ms);
  EXPECT_TRUE(served);
}

}  // namespace
}  // namespace corvane::kdcproxy
