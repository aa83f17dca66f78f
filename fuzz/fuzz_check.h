#pragma once
// What a fuzz target uses to state its invariants: a failed check prints what broke and
// aborts, so both libFuzzer and the corpus replay report the input as a crash.

#include <cstdio>
#include <cstdlib>

namespace corvane::fuzz {

inline void Check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "invariant violated: %s\n", what);
  std::abort();
}

}  // namespace corvane::fuzz
