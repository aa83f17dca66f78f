/*
 * Checks the retry policy: the default configuration's values, how RetryDelay grows with the
 * attempt number up to a ceiling, and which error texts IsTransientError counts as worth another
 * try. A status in an "HTTP <n>:" prefix is checked against the configuration's RetryableErrors,
 * and a set of transport failure texts counts as transient whatever the status says. The last test
 * swaps the status list to show that the list comes from the configuration.
 */
#include "providers/retry.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::providers {
namespace {

using namespace std::chrono_literals;

TEST(DefaultRetryConfig, FourAttemptsAfterOneTwoAndFourSeconds) {
  const RetryConfig config = DefaultRetryConfig();
  EXPECT_EQ(config.MaxRetries, 3);
  EXPECT_EQ(config.PerAttemptTimeout, 10s);
  EXPECT_EQ(config.RetryableErrors, (std::vector<int>{429, 500, 502, 503, 504}));
  // The delay doubles from InitialDelay on each attempt: attempt 1 waits 1 s, attempt 2 waits 2 s
  // and attempt 3 waits 4 s.
  EXPECT_EQ(RetryDelay(config, 1), 1s);
  EXPECT_EQ(RetryDelay(config, 2), 2s);
  EXPECT_EQ(RetryDelay(config, 3), 4s);
  EXPECT_EQ(RetryDelay(config, 6), 30s);  // 32 s capped
  // A very large attempt number must still give the cap, not a larger or wrapped value.
  EXPECT_EQ(RetryDelay(config, 60), 30s);
}

TEST(RetryDelay, FollowsFactorAndCap) {
  // Traced: 100 ms, then ×1.5 = 150 ms, then ×1.5 = 225 ms, then 337.5 ms, which is capped to 250
  // ms.
  RetryConfig config{.MaxRetries = 5, .InitialDelay = 100ms, .MaxDelay = 250ms, .BackoffFactor = 1.5};
  EXPECT_EQ(RetryDelay(config, 1), 100ms);
  EXPECT_EQ(RetryDelay(config, 2), 150ms);
  EXPECT_EQ(RetryDelay(config, 3), 225ms);
  EXPECT_EQ(RetryDelay(config, 4), 250ms);
}

TEST(IsTransientError, StatusesAndTransportFailures) {
  const RetryConfig config = DefaultRetryConfig();
  struct Case {
    std::string text;
    bool transient;
  };
  // The status is read from between "HTTP" and the colon, and spaces around it are tolerated. A
  // non-number gives no status. 501 is not in the default list. The transport texts are transient
  // with or without a status, while "context canceled", certificate failures and parse failures
  // are not.
  const Case cases[] = {
      {"HTTP 503: unavailable", true},
      {"HTTP 429: slow down", true},
      {"HTTP 500: ", true},
      {"HTTP 504:", true},
      {"HTTP 404: not found", false},
      {"HTTP 401: unauthorized", false},
      {"HTTP 501: not implemented", false},
      {"HTTP  502 : padded", true},
      {"HTTP abc: garbled", false},
      {"HTTP 404: upstream said unexpected EOF", true},  // the texts decide when the status does not
      {"request failed: GET \"http://x\": Failed to connect to 127.0.0.1 port 9: Connection refused", true},
      {"request failed: read: connection reset by peer", true},
      {"dial tcp: lookup api.example: no such host", true},
      {"request failed: i/o timeout", true},
      {"net/http: TLS handshake timeout", true},
      {"Temporary failure in name resolution", true},
      {"context deadline exceeded", true},
      {"write: broken pipe", true},
      {"GET \"http://x\": Couldn't connect to server", true},
      {"GET \"http://x\": Could not resolve host: api.invalid", true},
      {"GET \"http://x\": Operation timed out after 10001 milliseconds", true},
      {"GET \"http://x\": Empty reply from server", true},
      {"GET \"http://x\": Recv failure: Connection reset by peer", true},
      {"failed to parse permanent tunnels response: bad json", false},
      {"context canceled", false},
      {"x509: certificate signed by unknown authority", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTransientError(Error::New(c.text), config), c.transient) << c.text;
  // An empty Error, meaning no failure, is never transient.
  EXPECT_FALSE(IsTransientError(Error(), config));

  // Replacing the list means 418 now retries and 503, which is retried by default, no longer does.
  RetryConfig only418 = config;
  only418.RetryableErrors = {418};
  EXPECT_TRUE(IsTransientError(Error::New("HTTP 418: teapot"), only418));
  EXPECT_FALSE(IsTransientError(Error::New("HTTP 503: unavailable"), only418));
}

}  // namespace
}  // namespace corvane::providers
