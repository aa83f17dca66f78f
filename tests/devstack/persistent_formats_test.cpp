// The jump proxy's byte formats on persistent connections: the routing header, head
// reading, and the web-proxy front's request and answer texts.

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include <string>
#include <vector>

#include "core/pipe_stream.h"
#include "jump_proxy/head_reader.h"
#include "jump_proxy/routing_header.h"
#include "jump_proxy/web_proxy_request.h"
#include "testing/async.h"

namespace corvane::devstack {
namespace {

using namespace std::chrono_literals;
using testing::RunCoroutine;

// The header is the magic, then one length byte, then the name. The single length byte caps names
// at 255 bytes, and empty names are refused. "s" encodes to 6 bytes: four of magic, 0x01, then
// 's'.
TEST(RoutingHeader, EncodesMagicLengthAndNameForNamesOf1To255Bytes) {
  EXPECT_EQ(*EncodeRoutingHeader("s"), std::string("CSRT\x01s", 6));
  const std::string longest(255, 'n');
  EXPECT_EQ(*EncodeRoutingHeader(longest), "CSRT\xff" + longest);
  for (const std::size_t size : {std::size_t{0}, std::size_t{256}}) {
    const auto encoded = EncodeRoutingHeader(std::string(size, 'n'));
    ASSERT_FALSE(encoded.ok()) << size;
    EXPECT_EQ(encoded.error().Text(), "route name length " + std::to_string(size) + " out of range [1,255]");
  }
}

// What one side of a pipe reads after the other wrote bytes and closed.
struct Written {
  // io is declared before reader so it is built first and destroyed last, outliving the stream
  // created on its executor.
  asio::io_context io;
  Stream reader;
  explicit Written(const std::string& bytes) {
    auto [a, b] = MakePipe(io.get_executor());
    reader = std::move(b);
    // Closing the writer after the bytes lets the reader see end of stream, which the short-input
    // cases rely on.
    RunCoroutine<void>(io, [&, writer = std::move(a)]() mutable -> Awaitable<void> {
      auto [ec, n] = co_await asio::async_write(writer, asio::buffer(bytes), kUseAwaitableTuple);
      EXPECT_FALSE(ec);
      writer.Close();
    });
  }
};

TEST(RoutingHeader, ReadsTheNameOrSaysWhatIsWrong) {
  struct Case {
    std::string bytes;
    std::string name;   // expected, or empty
    std::string error;  // expected prefix, or empty
  };
  // The length byte decides how much is read. In "sess-1payload" the byte 6 takes "sess-1" and
  // leaves "payload" unread. The explicit length 5 keeps the zero length byte, which would
  // otherwise end the literal.
  const std::vector<Case> cases = {
      {"CSRT\x06sess-1payload", "sess-1", ""},
      {std::string("CSRT\x01x", 6), "x", ""},
      {"XSRT\x06sess-1", "", "invalid magic: 58535254"},
      {std::string("CSRT\x00", 5), "", "empty route name in header"},
      {"CSR", "", "read header"},
      {"CSRT\x09short", "", "read route name"},
  };
  for (const auto& c : cases) {
    Written written(c.bytes);
    const auto name = RunCoroutine<Result<std::string>>(written.io, [&] { return ReadRoutingHeader(written.reader); });
    if (c.error.empty()) {
      ASSERT_TRUE(name.ok()) << name.error();
      EXPECT_EQ(*name, c.name);
    } else {
      ASSERT_FALSE(name.ok()) << *name;
      EXPECT_TRUE(name.error().Text().starts_with(c.error)) << name.error();
    }
  }
}

// Valid UTF-8 passes unchanged, even a real replacement character. Invalid bytes produce a quoted,
// escaped form.
TEST(RoutingHeader, RecordsValidUtf8AsItIsAndAnythingElseQuoted) {
  EXPECT_EQ(RecordedName("sess-1"), "sess-1");
  EXPECT_EQ(RecordedName("s\xc3\xa9\xef\xbf\xbd"), "s\xc3\xa9\xef\xbf\xbd");  // é and a real U+FFFD
  EXPECT_EQ(RecordedName("bad\xff"), "\"bad\\xff\"");
}

TEST(HeadReader, SplitsTheHeadFromWhatFollowsWithinTheLimit) {
  struct Case {
    std::string bytes;
    std::string delimiter;
    std::size_t limit;
    std::string text;  // expected head, when no error
    std::string rest;
    std::string error;  // expected prefix
  };
  // The limit covers the head plus its delimiter: "abc\n" is 4 bytes and fits a limit of 4, while
  // "abcd\n" needs 5 and fails. rest holds bytes read past the delimiter.
  const std::vector<Case> cases = {
      {"route-a\npayload", "\n", 300, "route-a", "payload", ""},
      {"CONNECT h:1 HTTP/1.1\r\n\r\nearly", "\r\n\r\n", 8192, "CONNECT h:1 HTTP/1.1", "early", ""},
      {"abc\n", "\n", 4, "abc", "", ""},
      {"abcd\n", "\n", 4, "", "", "no \"\\n\" within 4 bytes"},
      {"no line end", "\n", 300, "", "", "the stream ended before \"\\n\""},
  };
  for (const auto& c : cases) {
    Written written(c.bytes);
    const auto head =
        RunCoroutine<Result<Head>>(written.io, [&] { return ReadHead(written.reader, c.delimiter, c.limit, 10s); });
    if (c.error.empty()) {
      ASSERT_TRUE(head.ok()) << head.error();
      EXPECT_EQ(head->text, c.text);
      EXPECT_EQ(head->rest, c.rest);
    } else {
      ASSERT_FALSE(head.ok()) << c.bytes;
      EXPECT_TRUE(head.error().Text().starts_with(c.error)) << head.error();
    }
  }
}

TEST(WebProxyRequest, ParsesRequestLines) {
  // Only the first line is the request line; header lines after it are ignored.
  const auto connect = ParseRequestLine("CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443");
  ASSERT_TRUE(connect.ok()) << connect.error();
  EXPECT_EQ(connect->method, "CONNECT");
  EXPECT_EQ(connect->target, "example.com:443");
  EXPECT_EQ(connect->version, "HTTP/1.1");
  // Refused inputs: a missing version, an extra token, a version that is not HTTP, and an empty
  // method.
  for (const std::string bad : {"CONNECT example.com:443", "GET / HTTP/1.1 extra", "GET / SPDY/3", " / HTTP/1.1"}) {
    EXPECT_FALSE(ParseRequestLine(bad).ok()) << bad;
  }
}

TEST(WebProxyRequest, ConnectTargetsBecomeTheAgentsRequestLine) {
  struct Case {
    std::string target;
    std::string line;  // empty: refused
  };
  // host:port becomes "host port\n". IPv6 must be bracketed and the brackets are dropped. Ports
  // must be digits in 1 to 65535, and hosts with spaces are refused.
  const std::vector<Case> cases = {
      {"127.0.0.1:8000", "127.0.0.1 8000\n"},
      {"[::1]:443", "::1 443\n"},
      {"host.example:65535", "host.example 65535\n"},
      {"host.example:0", ""},
      {"host.example:65536", ""},
      {"host.example:", ""},
      {"host.example", ""},
      {":80", ""},
      {"::1:443", ""},
      {"a b:80", ""},
      {"host:8o", ""},
  };
  for (const auto& c : cases) {
    const auto target = ParseConnectTarget(c.target);
    if (c.line.empty()) {
      EXPECT_FALSE(target.ok()) << c.target;
    } else {
      ASSERT_TRUE(target.ok()) << c.target << ": " << target.error();
      EXPECT_EQ(AgentRequestLine(*target), c.line);
    }
  }
}

TEST(WebProxyRequest, AgentAnswersAreOkOrErrorWithAReason) {
  EXPECT_TRUE(ParseAgentAnswer("OK")->ok);
  const auto refused = ParseAgentAnswer("ERROR dial tcp: connection refused");
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->reason, "dial tcp: connection refused");
  EXPECT_EQ(ParseAgentAnswer("ERROR")->reason, "");
  // Only an exact "OK", or "ERROR" optionally followed by a space and a reason, is accepted. Case
  // and trailing spaces matter.
  for (const std::string bad : {"", "ok", "OK ", "ERRORS x", "HTTP/1.1 200 OK"}) {
    EXPECT_FALSE(ParseAgentAnswer(bad).ok()) << bad;
  }
}

TEST(WebProxyRequest, ClosingAnswersCarryTheirBodyAsPlainText) {
  // Content-Length 8 is the byte length of "no route".
  EXPECT_EQ(ClosingAnswer("502 Bad Gateway", "no route"),
            "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 8\r\nConnection: close\r\n\r\n"
            "no route");
}

}  // namespace
}  // namespace corvane::devstack
