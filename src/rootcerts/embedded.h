#pragma once
// Data compiled into the program at configure time (see CMakeLists.txt beside this file and
// cmake/JumpProxyCA.cmake). Used by public_roots.cpp and rootcerts.cpp only.

#include <span>
#include <string_view>

namespace corvane::rootcerts {

struct EmbeddedDistrustAfter {
  std::string_view sha256;  // lower-case hex of the root's DER
  std::string_view date;    // RFC 3339
};

// One PEM block per root of data/public_roots.pem, in the file's order.
std::span<const std::string_view> EmbeddedPublicRootPEMs();
// The rows of data/distrust_after.txt.
std::span<const EmbeddedDistrustAfter> EmbeddedDistrustAfterDates();

// The jump-proxy CA certificate chosen at build time (CORVANE_JUMP_PROXY_CA).
std::string_view JumpProxyCAPEM();

}  // namespace corvane::rootcerts
