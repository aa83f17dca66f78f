#pragma once
// Which realm names the KDC proxy resolves: DNS-shaped names only.

#include <string_view>

namespace corvane::kdcproxy {

// 1 to 253 characters; every dot-separated label 1 to 63 ASCII letters, digits and "-",
// neither starting nor ending with "-". Single-label names are valid.
bool IsValidDomain(std::string_view name);

}  // namespace corvane::kdcproxy
