#pragma once
// The "sftp" subsystem of a session channel, as the channel sees it: bytes in, replies
// out. Each system starts its own (posix/sftp_start.cpp, windows/sftp_start.cpp).

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/error.h"
#include "ssh/sftp_codec.h"

namespace corvane::ssh {

class SftpService {
 public:
  virtual ~SftpService() = default;
  // Where relative paths start.
  virtual const std::string& Root() const = 0;
  // Serves every whole request in bytes (with what earlier calls left over) and appends
  // the replies to replies. An error means the stream cannot go on.
  virtual Error Feed(std::span<const uint8_t> bytes, sftp::ReplyBuffer& replies) = 0;
};

// This system's SFTP server, its relative paths under the account's home directory
// (else the temporary directory); an error where the system has none.
Result<std::unique_ptr<SftpService>> StartSftpService();

}  // namespace corvane::ssh
