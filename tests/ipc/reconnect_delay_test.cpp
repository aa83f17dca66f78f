/*
 * Checks that NextReconnectDelay doubles the delay and caps it at the maximum: 40s becomes 60s
 * instead of 80s, and 32s becomes 60s instead of 64s.
 */
#include <gtest/gtest.h>

#include <vector>

#include "ipc/client.h"

namespace corvane::ipc {
namespace {

using namespace std::chrono_literals;

TEST(IpcNextReconnectDelay, DoublesUpToTheMaximum) {
  std::vector<std::chrono::nanoseconds> waits;
  std::chrono::nanoseconds delay = 5s;
  for (int i = 0; i < 7; ++i) {
    waits.push_back(delay);
    delay = NextReconnectDelay(delay, 60s);
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{5s, 10s, 20s, 40s, 60s, 60s, 60s}));
}

TEST(IpcNextReconnectDelay, DefaultsGiveOneSecondDoubling) {
  EXPECT_EQ(NextReconnectDelay(1s, 60s), 2s);
  EXPECT_EQ(NextReconnectDelay(32s, 60s), 60s);
  EXPECT_EQ(NextReconnectDelay(60s, 60s), 60s);
}

}  // namespace
}  // namespace corvane::ipc
