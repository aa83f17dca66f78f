#include "providers/assignments.h"

#include <gtest/gtest.h>

namespace corvane::providers {
namespace {

TEST(DecodePermanentTunnelsResponse, EveryField) {
  auto decoded = DecodePermanentTunnelsResponse(R"({"success":true,"message":"ok","tunnels":[{
      "tunnel_uuid":"t-1","name":"db","org_id":"o","source_agent_uuid":"s","destination_agent_uuid":"d",
      "local_port":15432,"bind_address":"127.0.0.1",
      "allowed_targets":[{"host":"db.internal","port":"5432"},{"host":"*","port":"*"}],
      "jump_proxy_uuid":"jp","jump_proxy_url":"https://jp","jump_proxy_tunnel_url":"https://jpt",
      "jwt_token":"eyJ","status":"active","unknown":[1,2]}]})");
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_TRUE(decoded->Success);
  EXPECT_EQ(decoded->Message, "ok");
  ASSERT_EQ(decoded->Tunnels.size(), 1u);
  const auto& t = decoded->Tunnels[0];
  EXPECT_EQ(t.TunnelUUID, "t-1");
  EXPECT_EQ(t.Name, "db");
  EXPECT_EQ(t.OrgID, "o");
  EXPECT_EQ(t.SourceAgentUUID, "s");
  EXPECT_EQ(t.DestinationAgentUUID, "d");
  EXPECT_EQ(t.LocalPort, 15432);
  EXPECT_EQ(t.BindAddress, "127.0.0.1");
  ASSERT_EQ(t.AllowedTargets.size(), 2u);
  EXPECT_EQ(t.AllowedTargets[0].Host, "db.internal");
  EXPECT_EQ(t.AllowedTargets[0].Port, "5432");
  EXPECT_EQ(t.AllowedTargets[1].Host, "*");
  EXPECT_EQ(t.AllowedTargets[1].Port, "*");
  EXPECT_EQ(t.JumpProxyUUID, "jp");
  EXPECT_EQ(t.JumpProxyURL, "https://jp");
  EXPECT_EQ(t.JumpProxyTunnelURL, "https://jpt");
  EXPECT_EQ(t.JWTToken, "eyJ");
  EXPECT_EQ(t.Status, "active");
}

TEST(DecodePermanentTunnelsResponse, AbsentAndMalformedParts) {
  struct Case {
    std::string body;
    bool ok;
    std::size_t tunnels;
  };
  const Case cases[] = {
      {R"({"success":true})", true, 0},
      {R"({"success":true,"tunnels":null})", true, 0},
      {R"({"success":true,"tunnels":[]})", true, 0},
      {R"({"success":true,"tunnels":[{"tunnel_uuid":"a"},{"tunnel_uuid":"b"}]})", true, 2},
      {R"({"success":true,"tunnels":[{"allowed_targets":[{"host":"h","port":443}]}]})", false, 0},
      {R"({"success":true,"tunnels":[{"local_port":"80"}]})", false, 0},
      {R"({"success":"yes"})", false, 0},
      {R"({"success":true,"tunnels":{}})", false, 0},
      {R"({"success":true,"tunnels":[1]})", false, 0},
      {R"([])", false, 0},
      {"<html>", false, 0},
  };
  for (const auto& c : cases) {
    auto decoded = DecodePermanentTunnelsResponse(c.body);
    EXPECT_EQ(decoded.ok(), c.ok) << c.body;
    if (decoded) {
      EXPECT_EQ(decoded->Tunnels.size(), c.tunnels) << c.body;
    }
  }
}

}  // namespace
}  // namespace corvane::providers
