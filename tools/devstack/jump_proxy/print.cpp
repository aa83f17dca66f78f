/*
 * Formats the line by its explicit length, because a string_view need not be null-terminated.
 */
#include "jump_proxy/print.h"

#include <cstdio>

namespace corvane::devstack {

void PrintLine(std::string_view line) {
  std::fprintf(stdout, "jump-proxy: %.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stdout);
}

}  // namespace corvane::devstack
