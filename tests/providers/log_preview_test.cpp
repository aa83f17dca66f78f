#include "providers/log_preview.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::providers {
namespace {

TEST(IsSensitiveLogField, SecretsWhateverTheirSpelling) {
  struct Case {
    std::string key;
    bool sensitive;
  };
  const Case cases[] = {
      {"jwt", true},
      {"apikey", true},
      {"api_key", true},
      {"agentkey", true},
      {"password", true},
      {"agent_key", true},
      {"jwt_token", true},
      {"privatekey", true},
      {"private_key", true},
      {"signed_grant", true},
      {"authorization", true},
      {"jump_proxy_jwt", true},
      {"Agent_Key", true},
      {"  JWT_TOKEN ", true},
      {"db_password", true},
      {"refresh_jwt", true},
      {"name", false},
      {"tunnel_uuid", false},
      {"passwords", false},
      {"jwt_expiry", false},
      {"password_hint", false},
      {"api", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSensitiveLogField(c.key), c.sensitive) << c.key;
}

TEST(SanitizeJSONForLog, RedactsAtAnyDepthSortsKeysAndKeepsMarkup) {
  struct Case {
    std::string body;
    std::string preview;
  };
  const Case cases[] = {
      {"", ""},
      {"not json <&>", "not json <&>"},
      {R"({"b":1,"a":"x"})", R"({"a":"x","b":1})"},
      {R"({"tunnels":[{"jwt_token":"eyJ.a.b","name":"n"}],"success":true})",
       R"({"success":true,"tunnels":[{"jwt_token":"<redacted>","name":"n"}]})"},
      {R"({"Agent_Key":{"nested":"secret"},"db_password":12,"refresh_jwt":null})",
       R"({"Agent_Key":"<redacted>","db_password":"<redacted>","refresh_jwt":"<redacted>"})"},
      {R"([{"z":{"y":{"password":"p"}}}])", R"([{"z":{"y":{"password":"<redacted>"}}}])"},
      {"  {\"m\": \"a<b>&c\"}\n", R"({"m":"a<b>&c"})"},
      {R"("just a string")", R"("just a string")"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeJSONForLog(c.body), c.preview) << c.body;
}

TEST(LogPreview, CutsAt500BytesWithMarker) {
  const std::string body(2000, 'x');
  const std::string preview = LogPreview(body);
  EXPECT_EQ(preview, std::string(500, 'x') + "... (truncated)");
  EXPECT_EQ(LogPreview(std::string(500, 'y')), std::string(500, 'y'));

  // The cut applies to the redacted text, so no secret survives in the first 500 bytes.
  const std::string longJSON = R"({"jwt":")" + std::string(1000, 's') + R"(","pad":")" + std::string(600, 'p') + "\"}";
  const std::string redacted = LogPreview(longJSON);
  EXPECT_EQ(redacted.find('s'), std::string::npos);
  EXPECT_TRUE(redacted.starts_with(R"({"jwt":"<redacted>","pad":"ppp)"));
  EXPECT_TRUE(redacted.ends_with("... (truncated)"));
}

TEST(WithoutSecrets, KeepsBodiesWithoutSecretsAsReceived) {
  EXPECT_EQ(WithoutSecrets(R"({"b":1, "a":2})"), R"({"b":1, "a":2})");
  EXPECT_EQ(WithoutSecrets("plain text"), "plain text");
  EXPECT_EQ(WithoutSecrets(R"({"error":"bad","jwt_token":"eyJ.x.y"})"), R"({"error":"bad","jwt_token":"<redacted>"})");
}

}  // namespace
}  // namespace corvane::providers
