#pragma once
// Identifiers and sampling draws from the cryptographic random source, so ids of different
// processes of one trace never collide and nothing needs seeding.

#include <cstddef>
#include <string>

namespace corvane::sentry {

// 2*bytes lower-case hex digits, never all zero: event and trace ids (16 bytes), span ids (8).
std::string RandomHexID(size_t bytes);
// A uniform draw in [0, 1).
double RandomUnit();

}  // namespace corvane::sentry
