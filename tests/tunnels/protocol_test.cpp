/*
 * Checks the table from protocol names to protocols. Each accepted name must map to one protocol,
 * that protocol's service (TCP forwarding, SOCKS5 proxy or none) and its default target port, and
 * every other spelling must be refused.
 */
#include "tunnels/protocol.h"

#include <gtest/gtest.h>

namespace corvane::tunnels {
namespace {

TEST(SessionProtocol, EachNameParsesToItsProtocolWithItsServiceAndDefaultPort) {
  struct Case {
    std::string_view name;
    SessionProtocol protocol;
    SessionService service;
    uint16_t defaultPort;
  };
  // Powershell expects SSH's port 22, and each protocol without a port of its own expects 0.
  const Case cases[] = {
      {"ssh", SessionProtocol::kSSH, SessionService::kTCPForwarding, 22},
      {"rdp", SessionProtocol::kRDP, SessionService::kTCPForwarding, 3389},
      {"telnet", SessionProtocol::kTelnet, SessionService::kTCPForwarding, 23},
      {"tcp", SessionProtocol::kTCP, SessionService::kTCPForwarding, 0},
      {"tcp-forward", SessionProtocol::kTCPForward, SessionService::kTCPForwarding, 0},
      {"powershell", SessionProtocol::kPowerShell, SessionService::kTCPForwarding, 22},
      {"web", SessionProtocol::kWeb, SessionService::kSOCKS5Proxy, 0},
      {"dbclient", SessionProtocol::kDBClient, SessionService::kSOCKS5Proxy, 0},
      {"shell", SessionProtocol::kShell, SessionService::kNone, 0},
  };
  for (const Case& c : cases) {
    // Tags any failure with the case's name, so the failing row can be told apart within the loop.
    SCOPED_TRACE(c.name);
    const auto parsed = ParseSessionProtocol(c.name);
    // The case is dropped here if parsing failed, so the dereferences of parsed below never touch
    // an empty optional.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, c.protocol);
    EXPECT_EQ(ServiceFor(*parsed), c.service);
    EXPECT_EQ(DefaultTargetPort(*parsed), c.defaultPort);
  }
}

TEST(SessionProtocol, OnlyExactLowerCaseNamesParse) {
  // Matching is exact: other letter case, surrounding spaces, an underscore for the hyphen,
  // unknown names and the empty string are all refused.
  for (std::string_view name : {"", "SSH", "Ssh", " ssh", "ssh ", "tcp_forward", "vnc", "web-proxy"}) {
    EXPECT_FALSE(ParseSessionProtocol(name).has_value()) << '"' << name << '"';
  }
}

}  // namespace
}  // namespace corvane::tunnels
