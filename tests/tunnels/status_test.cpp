/*
 * Tests that the tunnel status payloads serialize to exact JSON text, with keys in alphabetical
 * order and empty strings kept as values except where a key is left out.
 */
#include "tunnels/status.h"

#include <gtest/gtest.h>

#include "json/write.h"

namespace corvane::tunnels {
namespace {

// Dereferences the result of json::Serialize, so a failed serialization here is not handled.
std::string text(const boost::json::object& payload) { return *json::Serialize(boost::json::value(payload)); }

TEST(TunnelsStatus, TunnelStatusHasEveryKeyInAlphabeticalOrder) {
  // The instant is built with a sub-second part and a further argument, yet the expected timestamp
  // has whole seconds and ends in Z.
  const Time now = Time::FromUnix(1714979289, 987654321, 2 * 3600);
  EXPECT_EQ(text(TunnelStatusPayload("s-1", "", kStatusError, "session ID contains invalid character", now)),
            R"({"error":"session ID contains invalid character","session_id":"s-1","status":"error",)"
            R"("timestamp":"2024-05-06T07:08:09Z","tunnel_uuid":"","type":"tunnel_status"})");
  EXPECT_EQ(text(TunnelStatusPayload("", "tun-1", kStatusConnected, "", now)),
            R"({"error":"","session_id":"","status":"connected","timestamp":"2024-05-06T07:08:09Z",)"
            R"("tunnel_uuid":"tun-1","type":"tunnel_status"})");
}

TEST(TunnelsStatus, PersistentTunnelStatusHasErrorOnlyWhenThereIsOne) {
  // An empty error leaves the error key out entirely, whereas TunnelStatusPayload writes it even
  // when empty.
  EXPECT_EQ(text(PersistentTunnelStatusPayload("stopped", "", "")), R"({"jump_proxy_url":"","state":"stopped"})");
  EXPECT_EQ(text(PersistentTunnelStatusPayload("error", "failed to load CA certificates: no roots", "https://jp")),
            R"({"error":"failed to load CA certificates: no roots","jump_proxy_url":"https://jp","state":"error"})");
}

TEST(TunnelsStatus, TargetMismatch) {
  // The first argument is the required URL and the second is the established one, as the key names
  // show.
  EXPECT_EQ(text(PersistentTunnelTargetMismatchPayload("https://a", "")),
            R"({"established_jump_proxy_url":"","required_jump_proxy_url":"https://a"})");
}

}  // namespace
}  // namespace corvane::tunnels
