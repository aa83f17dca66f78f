#include "sentry/dsn.h"

#include <gtest/gtest.h>

namespace corvane::sentry {
namespace {

struct GoodDSN {
  std::string text;
  Dsn want;
  std::string envelopeURL;
};

TEST(SentryDSN, ParsesValidDSNs) {
  const GoodDSN cases[] = {
      {"https://abc123@o1.ingest.example.io/42",
       {"https", "abc123", "o1.ingest.example.io", "", "", "42"},
       "https://o1.ingest.example.io/api/42/envelope/"},
      {"http://pub:secret@localhost:9000/sentry/prefix/7",
       {"http", "pub", "localhost", "9000", "/sentry/prefix", "7"},
       "http://localhost:9000/sentry/prefix/api/7/envelope/"},
      {"https://k@[::1]:8443/1", {"https", "k", "[::1]", "8443", "", "1"}, "https://[::1]:8443/api/1/envelope/"},
      {"HTTPS://Key_1-x@Host.Example/3",
       {"https", "Key_1-x", "Host.Example", "", "", "3"},
       "https://Host.Example/api/3/envelope/"},
  };
  for (const GoodDSN& c : cases) {
    SCOPED_TRACE(c.text);
    auto dsn = ParseDSN(c.text);
    ASSERT_TRUE(dsn.ok()) << dsn.error().Text();
    EXPECT_EQ(dsn->scheme, c.want.scheme);
    EXPECT_EQ(dsn->publicKey, c.want.publicKey);
    EXPECT_EQ(dsn->host, c.want.host);
    EXPECT_EQ(dsn->port, c.want.port);
    EXPECT_EQ(dsn->pathPrefix, c.want.pathPrefix);
    EXPECT_EQ(dsn->projectId, c.want.projectId);
    EXPECT_EQ(EnvelopeURL(*dsn), c.envelopeURL);
  }
}

TEST(SentryDSN, RefusesMalformedDSNsWithoutEchoingTheKey) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "invalid DSN: not an absolute URL"},
      {"secretkey@host/1", "invalid DSN: not an absolute URL"},
      {"ftp://secretkey@host/1", "invalid DSN: unsupported scheme ftp"},
      {"https://host/1", "invalid DSN: missing public key"},
      {"https://:secretkey@host/1", "invalid DSN: missing public key"},
      {"https://secret%0Akey@host/1", "invalid DSN: invalid public key"},
      {"https://secret,key@host/1", "invalid DSN: invalid public key"},
      {"https://secretkey@/1", "invalid DSN: missing host"},
      {"https://secretkey@host:0/1", "invalid DSN: invalid port"},
      {"https://secretkey@host", "invalid DSN: missing project id"},
      {"https://secretkey@host/", "invalid DSN: missing project id"},
      {"https://secretkey@host/prefix/", "invalid DSN: missing project id"},
      {"https://secretkey@host/project", "invalid DSN: project id is not a number"},
      {"https://secretkey@host/1?x=y", "invalid DSN: unexpected query or fragment"},
      {"https://secretkey@host/1#top", "invalid DSN: unexpected query or fragment"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto dsn = ParseDSN(text);
    ASSERT_FALSE(dsn.ok());
    EXPECT_EQ(dsn.error().Text(), want);
    EXPECT_EQ(dsn.error().Text().find("secret"), std::string::npos);
  }
}

TEST(SentryDSN, AuthHeaderNamesVersionKeyAndClient) {
  auto dsn = ParseDSN("https://pub:secret@host/42");
  ASSERT_TRUE(dsn.ok());
  EXPECT_EQ(AuthHeader(*dsn), "Sentry sentry_version=7, sentry_key=pub, sentry_client=corvane-tunnels/4.0.0");
}

}  // namespace
}  // namespace corvane::sentry
