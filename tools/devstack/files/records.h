#pragma once
// The file-transfer records from the operator's side: requests out, responses in. The
// agent's side (fileserver/protocol.h) reads requests and writes responses; these are
// the other two directions of the same records.

#include <boost/json/value.hpp>
#include <string>

#include "core/error.h"
#include "fileserver/protocol.h"

namespace corvane::devstack {

// The first four bytes of a file-transfer stream.
inline constexpr std::string_view kFileTransferMagic = "CVFT";

// One compact JSON object followed by a line feed; empty fields are left out.
std::string EncodeFileMessage(const fileserver::FileMessage& message);

// A decoded JSON value as a response: an object whose members have the right types
// (absent members keep their defaults).
Result<fileserver::FileResponse> DecodeFileResponse(const boost::json::value& value);

}  // namespace corvane::devstack
