#pragma once
// Which allowed target admits a requested host and port, with no I/O: a host name is
// never resolved, so a name never matches a network and an address never matches a
// name.
//
// Host rules: "*" admits any host; an equal host (both normalised) admits it; a host
// with "/" is a network that admits the addresses it contains; "*.suffix" admits names
// ending in ".suffix" (not "suffix" itself). Port rules: "*" or the exact decimal text.

#include <string>
#include <string_view>
#include <vector>

#include "permanent/permanent_tunnel_config.h"

namespace corvane::permanent {

// Surrounding spaces, tabs, carriage returns and line feeds removed, ASCII letters
// lower-cased, and one trailing "." removed.
std::string NormalizeHostname(std::string_view host);

// Does target admit host (as requested) and port?
bool TargetMatches(const AllowedTarget& target, std::string_view host, int port);

// The first target of targets that admits host and port decides; an empty list admits
// nothing.
bool IsTargetAllowed(const std::vector<AllowedTarget>& targets, std::string_view host, int port);

// Could one request match both targets? Compares the texts as written, for warnings
// about registrations that shadow each other.
bool TargetsOverlap(const AllowedTarget& a, const AllowedTarget& b);

}  // namespace corvane::permanent
