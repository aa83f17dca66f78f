#pragma once
// prependConn: a stream whose reads first replay bytes a detector already took from the
// wrapped stream, then continue with it. Everything else passes through.

#include <string>

#include "core/stream.h"

namespace corvane {

Stream PrependConn(Stream inner, std::string replay);

}  // namespace corvane
