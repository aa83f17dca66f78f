#pragma once
// A loopback port for a peer that cannot be told to pick one itself.

#include <cstdint>

namespace corvane::testing {

// A TCP port of 127.0.0.1 that was free a moment ago: bound and released.
uint16_t FreeLoopbackPort();

}  // namespace corvane::testing
