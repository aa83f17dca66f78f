// The idle easy handles a client keeps between calls: reused for the origin they served,
// and only a few kept per origin, whatever a burst of parallel calls left behind.

#include <gtest/gtest.h>

#include "httpclient/transfer.h"

namespace corvane::httpclient {
namespace {

ClientOptions keeping(int perHost, int total) {
  ClientOptions options;
  options.MaxIdleConnectionsPerHost = perHost;
  options.MaxIdleConnections = total;
  return options;
}

TEST(IdlePool, KeepsAtMostThePerHostNumberForEachOriginAndReusesThemNewestFirst) {
  Client::Shared pool(keeping(2, 100));
  const std::string origin = " https://127.0.0.1:8443";
  CURL* first = pool.TakeHandle(origin);
  CURL* second = pool.TakeHandle(origin);
  CURL* third = pool.TakeHandle(origin);
  ASSERT_TRUE(first && second && third);
  EXPECT_TRUE(first != second && second != third && first != third);
  pool.ReturnHandle(first, origin);
  pool.ReturnHandle(second, origin);
  pool.ReturnHandle(third, origin);  // past the per-origin limit: cleaned up

  // Another origin never takes these handles (their connections are for the first one).
  CURL* other = pool.TakeHandle(" https://127.0.0.1:9443");
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(other != first && other != second);
  pool.ReturnHandle(other, " https://127.0.0.1:9443");

  EXPECT_EQ(pool.TakeHandle(origin), second);
  EXPECT_EQ(pool.TakeHandle(origin), first);
  CURL* fresh = pool.TakeHandle(origin);
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(fresh != first && fresh != second);
  for (CURL* handle : {first, second, fresh}) pool.ReturnHandle(handle, origin);
}

TEST(IdlePool, TheTotalLimitHoldsAcrossOrigins) {
  Client::Shared pool(keeping(2, 3));
  const std::vector<std::string> origins = {" https://a:1", " https://b:1", " https://c:1", " https://d:1"};
  std::vector<CURL*> handles;
  for (const std::string& origin : origins) handles.push_back(pool.TakeHandle(origin));
  for (std::size_t i = 0; i < origins.size(); ++i) pool.ReturnHandle(handles[i], origins[i]);
  // The first three were kept; the fourth origin's handle was cleaned up.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(pool.TakeHandle(origins[i]), handles[i]) << origins[i];
  CURL* fourth = pool.TakeHandle(origins[3]);
  ASSERT_NE(fourth, nullptr);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NE(fourth, handles[i]);
  for (std::size_t i = 0; i < 3; ++i) pool.ReturnHandle(handles[i], origins[i]);
  pool.ReturnHandle(fourth, origins[3]);
}

}  // namespace
}  // namespace corvane::httpclient
