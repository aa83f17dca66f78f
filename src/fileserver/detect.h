#pragma once
// Telling a file-transfer stream from any other stream by its first four bytes, without
// losing a byte of a stream that is not one.

#include <chrono>
#include <string_view>

#include "core/asio.h"
#include "core/stream.h"

namespace corvane::fileserver {

// First on every file-transfer stream.
inline constexpr std::string_view kFileTransferMagic = "CVFT";
// How long detection waits for the first four bytes.
inline constexpr std::chrono::milliseconds kDetectionWait{1000};

struct FileTransferDetection {
  // True: stream is the same stream with the magic consumed. False: stream replays
  // every byte detection read (none, or up to four), then continues with the stream.
  bool detected = false;
  Stream stream;
};

Awaitable<FileTransferDetection> IsFileTransferStream(Stream stream,
                                                      std::chrono::steady_clock::duration wait = kDetectionWait);

}  // namespace corvane::fileserver
