#pragma once
// The file-system calls of the SFTP server, one implementation per system
// (posix/sftp_file_system.cpp, windows/sftp_file_system.cpp). Paths are the client's
// texts: each system resolves them (relative ones under its root) in its own path forms.
// Every call blocks; a failure carries the status the client is told and a message.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ssh/sftp_codec.h"

namespace corvane::ssh {

// A call's outcome: Ok, or the status and message of its failure.
struct FsStatus {
  sftp::Status status = sftp::Status::Ok;
  std::string message;
  bool ok() const { return status == sftp::Status::Ok; }
};

// One directory entry with what its "ls -l" line shows.
struct FsEntry {
  std::string name;
  sftp::Attributes attrs;
  uint32_t links = 1;
  std::string owner;
  std::string group;
};

class SftpFile {
 public:
  virtual ~SftpFile() = default;
  // Reads at offset into buffer, setting read to the bytes placed (0 at the end).
  virtual FsStatus ReadAt(uint64_t offset, std::span<char> buffer, std::size_t& read) = 0;
  // Writes all of data at offset (at the end for a file opened to append).
  virtual FsStatus WriteAt(uint64_t offset, std::string_view data) = 0;
  virtual FsStatus Stat(sftp::Attributes& attrs) = 0;
  virtual FsStatus SetAttributes(const sftp::Attributes& attrs) = 0;
  // Closes the file and reports what the close reports; the destructor closes it otherwise.
  virtual FsStatus Close() = 0;
};

class SftpDirectory {
 public:
  virtual ~SftpDirectory() = default;
  // The next entry into entry; entry stays empty at the end of the listing.
  virtual FsStatus Next(std::optional<FsEntry>& entry) = 0;
  virtual FsStatus Stat(sftp::Attributes& attrs) = 0;
  virtual FsStatus SetAttributes(const sftp::Attributes& attrs) = 0;
  virtual FsStatus Close() = 0;
};

class SftpFileSystem {
 public:
  virtual ~SftpFileSystem() = default;
  // Where relative paths start, in this system's form.
  virtual const std::string& Root() const = 0;
  // flags are the request's open flags; permissions those of a file it creates.
  virtual FsStatus Open(const std::string& path, uint32_t flags, uint32_t permissions,
                        std::unique_ptr<SftpFile>& file) = 0;
  virtual FsStatus OpenDirectory(const std::string& path, std::unique_ptr<SftpDirectory>& directory) = 0;
  // follow: the target of a symbolic link rather than the link.
  virtual FsStatus Stat(const std::string& path, bool follow, sftp::Attributes& attrs) = 0;
  virtual FsStatus SetAttributes(const std::string& path, const sftp::Attributes& attrs) = 0;
  virtual FsStatus Remove(const std::string& path) = 0;
  virtual FsStatus MakeDirectory(const std::string& path, uint32_t permissions) = 0;
  virtual FsStatus RemoveDirectory(const std::string& path) = 0;
  // Replaces an existing target, as a POSIX rename does.
  virtual FsStatus Rename(const std::string& from, const std::string& to) = 0;
  // The absolute client form of path (links resolved where it exists; a path that does
  // not exist yet is named by its text).
  virtual FsStatus RealPath(const std::string& path, std::string& resolved) = 0;
  virtual FsStatus ReadLink(const std::string& path, std::string& target) = 0;
  // A symbolic link at linkPath whose target is stored as sent.
  virtual FsStatus MakeLink(const std::string& target, const std::string& linkPath) = 0;
};

// This system's file system, relative paths under root.
std::unique_ptr<SftpFileSystem> NewSftpFileSystem(std::string root);

}  // namespace corvane::ssh
