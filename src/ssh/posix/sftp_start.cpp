/*
 * Starts the SFTP service for a session. It builds a SftpServer over a file system rooted at the
 * effective user's home directory, or at the temporary directory when the account lookup gives no
 * absolute home.
 */
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include "ssh/sftp_file_system.h"
#include "ssh/sftp_server.h"

namespace corvane::ssh {

namespace {

// This account's home directory, else the temporary directory.
std::string sftpRoot() {
  std::array<char, 4096> buffer{};
  passwd account{};
  passwd* found = nullptr;
  // Only a home that starts with '/' is used; an empty or relative one falls through to the
  // temporary directory.
  if (::getpwuid_r(::geteuid(), &account, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  std::error_code ignored;
  return std::filesystem::temp_directory_path(ignored).string();
}

}  // namespace

Result<std::unique_ptr<SftpService>> StartSftpService() {
  return std::unique_ptr<SftpService>(std::make_unique<SftpServer>(NewSftpFileSystem(sftpRoot())));
}

}  // namespace corvane::ssh
