#pragma once
// UTF-8, the program's text, to and from UTF-16, the text of Windows' wide calls.

#include <string>
#include <string_view>

#include "core/error.h"

namespace corvane::platform {

// The UTF-16 text of a UTF-8 one; refuses text that is not UTF-8.
Result<std::wstring> Widen(std::string_view text);
// The UTF-8 text of a UTF-16 one.
std::string Narrow(std::wstring_view text);

}  // namespace corvane::platform
