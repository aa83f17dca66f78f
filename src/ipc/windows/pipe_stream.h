#pragma once
// A Stream over one end of a named pipe (client or server), opened for overlapped I/O.

#include <boost/asio/windows/stream_handle.hpp>

#include <string>

#include "core/stream.h"

namespace corvane::ipc {

// The peer closing its end reads as the end of the stream; path names both ends.
Stream MakePipeStream(asio::windows::stream_handle handle, std::string path);

}  // namespace corvane::ipc
