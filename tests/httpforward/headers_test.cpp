/*
 * Table tests of the forwarder's header helpers on Beast field lists: request rewriting,
 * hop-by-hop removal in responses, target authority, WebSocket upgrade detection, client address
 * extraction and request-target forms. fieldsOf and headersOf convert to and from ordered
 * name/value lists, so each expectation checks order and duplicates as well as contents.
 */
#include "httpforward/headers.h"

#include <gtest/gtest.h>

#include <boost/beast/http/fields.hpp>

#include <string>
#include <utility>
#include <vector>

#include "httpforward/exchange.h"

namespace corvane::httpforward {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Inserts in order and keeps duplicate names, as a parsed request would.
http::fields fieldsOf(const Headers& headers) {
  http::fields fields;
  for (const auto& [name, value] : headers) fields.insert(name, value);
  return fields;
}

Headers headersOf(const http::fields& fields) {
  Headers out;
  for (const auto& field : fields) out.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return out;
}

// The expected outputs show the rewrite order: surviving fields keep their order, then Te if kept,
// then Host with the target authority, then X-Forwarded-For when a client IP is given. Every
// X-Forwarded-For line, whatever the case of its name, is merged into one value with the client IP
// last; an empty client IP leaves those lines in place. Te survives only as exactly "trailers",
// trimmed and lower-cased.
TEST(RequestRewrite, HostProxyHopByHopAndForwardedFor) {
  const struct {
    std::string name;
    Headers in;
    std::string clientIP;
    Headers out;
  } cases[] = {
      {"host replaced, client address creates X-Forwarded-For",
       {{"Host", "operator.example"}, {"Accept", "*/*"}},
       "192.0.2.7",
       {{"Accept", "*/*"}, {"Host", "10.0.0.5:80"}, {"X-Forwarded-For", "192.0.2.7"}}},
      {"proxy headers removed",
       {{"Proxy-Authorization", "Basic c2VjcmV0"},
        {"Proxy-Connection", "keep-alive"},
        {"Proxy-Authenticate", "Basic"},
        {"X-Keep", "1"}},
       "",
       {{"X-Keep", "1"}, {"Host", "10.0.0.5:80"}}},
      {"hop-by-hop removed, with the names Connection lists",
       {{"Connection", "keep-alive, X-Hop"},
        {"Connection", "X-Other"},
        {"X-Hop", "a"},
        {"X-Other", "b"},
        {"Keep-Alive", "timeout=5"},
        {"Upgrade", "h2c"},
        {"Trailer", "X-T"},
        {"Transfer-Encoding", "chunked"},
        {"X-Keep", "1"}},
       "",
       {{"X-Keep", "1"}, {"Host", "10.0.0.5:80"}}},
      {"Te kept only as trailers",
       {{"Te", " Trailers "}, {"X-Keep", "1"}},
       "",
       {{"X-Keep", "1"}, {"Te", "trailers"}, {"Host", "10.0.0.5:80"}}},
      {"Te with codings removed", {{"Te", "gzip, trailers"}}, "", {{"Host", "10.0.0.5:80"}}},
      {"X-Forwarded-For appended to every earlier line",
       {{"X-Forwarded-For", "203.0.113.1"}, {"Accept", "*/*"}, {"x-forwarded-for", "203.0.113.2, 203.0.113.3"}},
       "2001:db8::7",
       {{"Accept", "*/*"},
        {"Host", "10.0.0.5:80"},
        {"X-Forwarded-For", "203.0.113.1, 203.0.113.2, 203.0.113.3, 2001:db8::7"}}},
      {"X-Forwarded-For left alone without a client address",
       {{"X-Forwarded-For", "203.0.113.1"}},
       "",
       {{"X-Forwarded-For", "203.0.113.1"}, {"Host", "10.0.0.5:80"}}},
  };
  for (const auto& c : cases) {
    http::fields fields = fieldsOf(c.in);
    RewriteRequestHeaders(fields, "10.0.0.5:80", c.clientIP);
    EXPECT_EQ(headersOf(fields), c.out) << c.name;
  }
}

// Connection and the names it lists are removed, as is Transfer-Encoding; repeated Set-Cookie
// lines stay separate and in order.
TEST(ResponseCleanUp, HopByHopRemovedOthersKept) {
  http::fields fields = fieldsOf({{"Connection", "close, X-Hop"},
                                  {"X-Hop", "1"},
                                  {"Transfer-Encoding", "chunked"},
                                  {"Content-Type", "text/html"},
                                  {"Set-Cookie", "a=1"},
                                  {"Set-Cookie", "b=2"}});
  RemoveHopByHopHeaders(fields);
  EXPECT_EQ(headersOf(fields), (Headers{{"Content-Type", "text/html"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}));
}

// The port is written even when it is the default for the scheme, and IPv6 hosts get brackets.
TEST(TargetAuthority, PortAlwaysWrittenIPv6Bracketed) {
  const struct {
    std::string host;
    int port;
    std::string authority;
  } cases[] = {
      {"10.0.0.5", 8080, "10.0.0.5:8080"},
      {"intranet.corp", 80, "intranet.corp:80"},
      {"intranet.corp", 443, "intranet.corp:443"},
      {"2001:db8::5", 8443, "[2001:db8::5]:8443"},
  };
  for (const auto& c : cases) EXPECT_EQ(TargetAuthority(c.host, c.port), c.authority) << c.host;
}

// Only the Upgrade value decides: Connection: Upgrade alone is not an upgrade, and an h2c upgrade
// is not a WebSocket one.
TEST(WebSocketUpgrade, UpgradeHeaderComparedWithoutCase) {
  const struct {
    Headers headers;
    bool upgrade;
  } cases[] = {
      {{{"Upgrade", "websocket"}}, true}, {{{"Upgrade", "WebSocket"}}, true},   {{{"upgrade", "WEBSOCKET"}}, true},
      {{{"Upgrade", "h2c"}}, false},      {{{"Connection", "Upgrade"}}, false}, {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsWebSocketUpgrade(fieldsOf(c.headers)), c.upgrade) << (c.headers.empty() ? "" : c.headers[0].second);
  }
}

// The port and any IPv6 brackets are stripped. A remote without a port, such as "pipe", or an
// empty one gives an empty address.
TEST(ClientIP, AddressWithoutPort) {
  const struct {
    std::string remote;
    std::string ip;
  } cases[] = {
      {"192.0.2.7:40000", "192.0.2.7"},
      {"[2001:db8::7]:443", "2001:db8::7"},
      {"pipe", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientIP(c.remote), c.ip) << c.remote;
}

// OriginForm drops scheme and authority from an absolute target, keeping the query and supplying
// "/" when the path is empty. TargetPath drops only the query and leaves an absolute target's
// prefix. Both leave "*" unchanged.
TEST(RequestTarget, OriginFormAndPath) {
  const struct {
    std::string target;
    std::string originForm;
    std::string path;
  } cases[] = {
      {"/app/x?y=1", "/app/x?y=1", "/app/x"},
      {"/", "/", "/"},
      {"http://operator.example/app/x?y=1", "/app/x?y=1", "http://operator.example/app/x"},
      {"http://operator.example", "/", "http://operator.example"},
      {"http://operator.example?q", "/?q", "http://operator.example"},
      {"*", "*", "*"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OriginForm(c.target), c.originForm) << c.target;
    EXPECT_EQ(TargetPath(c.target), c.path) << c.target;
  }
}

}  // namespace
}  // namespace corvane::httpforward
