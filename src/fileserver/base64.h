#pragma once
// Standard, padded Base64 (RFC 4648 section 4): line feeds and carriage returns are
// skipped; anything else outside the alphabet and a missing or misplaced "=" are errors.
// Bits that padding leaves over are ignored, as common decoders do.

#include <string>
#include <string_view>

#include "core/error.h"

namespace corvane::fileserver {

std::string EncodeBase64(std::string_view bytes);

// Fails with "illegal base64 data at input byte N".
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace corvane::fileserver
