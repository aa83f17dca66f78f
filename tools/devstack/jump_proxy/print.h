#pragma once
// The jump proxy's standard output: one line per event, flushed at once so that a test
// or a demo script reading the output sees each line as it happens.

#include <string_view>

namespace corvane::devstack {

// Prints "jump-proxy: " + line and a line feed, then flushes.
void PrintLine(std::string_view line);

}  // namespace corvane::devstack
