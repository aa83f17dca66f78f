#pragma once
// An SFTP version 3 server over one channel's bytes. It has the file system with the
// rights of this process, like the shell the same user already has: no path rules
// apply. The requests are handled here once; the file calls behind them are the system's
// (sftp_file_system.h). Every call blocks on the file system; it runs on its connection's
// thread.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "core/error.h"
#include "ssh/sftp_codec.h"
#include "ssh/sftp_file_system.h"
#include "ssh/sftp_service.h"

namespace corvane::ssh {

class SftpServer final : public SftpService {
 public:
  explicit SftpServer(std::unique_ptr<SftpFileSystem> files) : files_(std::move(files)) {}
  ~SftpServer() override = default;
  SftpServer(const SftpServer&) = delete;
  SftpServer& operator=(const SftpServer&) = delete;

  const std::string& Root() const override { return files_->Root(); }

  // An error means the stream cannot go on (a packet past the size limit, or a request
  // before the version exchange).
  Error Feed(std::span<const uint8_t> bytes, sftp::ReplyBuffer& replies) override;

 private:
  // One of them is set.
  struct OpenHandle {
    std::unique_ptr<SftpFile> file;
    std::unique_ptr<SftpDirectory> directory;
  };

  void serve(const sftp::Request& request, sftp::ReplyBuffer& replies);
  // The reply to any request but a read.
  std::string answer(const sftp::Request& request);
  std::string open(const sftp::Request& request);
  std::string close(const sftp::Request& request);
  // Reads from the file straight into the reply.
  void read(const sftp::Request& request, sftp::ReplyBuffer& replies);
  std::string write(const sftp::Request& request);
  std::string stat(const sftp::Request& request, bool follow);
  std::string fstat(const sftp::Request& request);
  std::string fsetstat(const sftp::Request& request);
  std::string opendir(const sftp::Request& request);
  std::string readdir(const sftp::Request& request);
  std::string realpath(const sftp::Request& request);
  std::string readlink(const sftp::Request& request);
  // The handle's entry, or none for a handle this client does not hold.
  OpenHandle* find(const std::string& handle);
  std::string addHandle(OpenHandle handle, uint32_t id);

  std::unique_ptr<SftpFileSystem> files_;
  sftp::PacketFramer framer_;
  bool initialised_ = false;
  std::map<std::string, OpenHandle> handles_;
  uint64_t nextHandle_ = 0;
};

}  // namespace corvane::ssh
