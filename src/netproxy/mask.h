#pragma once
// Proxy URLs as they may appear in logs.

#include <string>
#include <string_view>

namespace corvane::netproxy {

// The URL with its user information replaced by "***:***" ("http://***:***@proxy:3128").
// A URL without user information comes back unchanged. Text that does not parse as a
// URL comes back unchanged too, except that anything before its last "@" (past a
// "scheme://") is masked the same way, since it may still hold a password.
std::string MaskProxyCredentials(std::string_view url);

}  // namespace corvane::netproxy
