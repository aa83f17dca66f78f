#pragma once
// Small waits and reads of the tests, the same on every platform.

#include <chrono>
#include <string>
#include <thread>

namespace corvane::testing {

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// Polls until pred() holds or the limit passes; returns pred()'s last value.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace corvane::testing
