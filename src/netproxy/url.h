#pragma once
// URL parsing for proxy settings, with the leniency proxy URLs meet in the field.

#include <boost/url/url.hpp>

#include <string>
#include <string_view>

#include "core/error.h"

namespace corvane::netproxy {

// Parses an absolute URL or a relative reference. The scheme comes back in lower case.
// A user-information part may hold unescaped "@" (the last "@" of the authority ends
// it), as passwords are often written. Error texts never repeat the input, which may
// hold a password.
Result<boost::urls::url> ParseURL(std::string_view text);

// text without surrounding ASCII white space.
std::string_view TrimSpace(std::string_view text);
// text with ASCII letters in lower case.
std::string LowerASCII(std::string_view text);

}  // namespace corvane::netproxy
