#pragma once
// Small helpers of the permanent-tunnel tests: bounded waiting for a condition that
// another thread makes true, and counting lines of a captured log.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "testing/files_and_waits.h"

namespace corvane::permanent::testing {

// Polls cond for up to 10 s; its last answer.
template <class Cond>
bool Eventually(Cond cond) {
  return corvane::testing::Eventually(std::move(cond), std::chrono::seconds(10));
}

inline std::size_t Occurrences(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace corvane::permanent::testing
