#include "sentry/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace corvane::sentry {

namespace {

void fill(unsigned char* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    // Without a working random source no identifier can be trusted to be unique.
    throw std::runtime_error("cryptographic random source failed");
  }
}

}  // namespace

std::string RandomHexID(size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<unsigned char> raw(bytes);
  do {
    fill(raw.data(), raw.size());
  } while (std::all_of(raw.begin(), raw.end(), [](unsigned char b) { return b == 0; }));
  std::string out;
  out.reserve(bytes * 2);
  for (const unsigned char b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

double RandomUnit() {
  uint64_t bits = 0;
  fill(reinterpret_cast<unsigned char*>(&bits), sizeof bits);
  // The top 53 bits fill a double's mantissa exactly.
  return static_cast<double>(bits >> 11) * 0x1.0p-53;
}

}  // namespace corvane::sentry
