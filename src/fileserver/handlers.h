#pragma once
// The operations of the service, each on paths that passed their checks. Blocking.

#include "fileserver/drive_table.h"
#include "fileserver/file_system.h"
#include "fileserver/protocol.h"

namespace corvane::fileserver {

// Reads and writes carry at most this much payload; a read without a length moves 1 MiB.
inline constexpr int64_t kMaxChunkBytes = 4 * 1024 * 1024;
inline constexpr int64_t kDefaultReadBytes = 1024 * 1024;
// Base64 text of one write.
inline constexpr std::size_t kMaxDataChars = 8 * 1024 * 1024;

// Each fills the response's outcome (success, error, data, files, info, drives).
void HandleList(const FsPath& dir, FileResponse& response);
void HandleStat(const FsPath& path, FileResponse& response);
void HandleRead(const FsPath& path, int64_t offset, int64_t length, FileResponse& response);
void HandleWrite(const FsPath& path, const FileMessage& message, FileResponse& response);
void HandleMkdir(const DriveTable& drives, const FsPath& path, bool recursive, FileResponse& response);
void HandleRmdir(const FsPath& path, FileResponse& response);
void HandleRemove(const FsPath& path, FileResponse& response);
void HandleRename(const FsPath& from, const FsPath& to, FileResponse& response);
void HandleChmod(const FsPath& path, uint32_t mode, FileResponse& response);
void HandleReadlink(const DriveTable& drives, const FsPath& path, FileResponse& response);
void HandleSymlink(const FsPath& target, const FsPath& link, FileResponse& response);
void HandleRealpath(const DriveTable& drives, const FsPath& path, FileResponse& response);
void HandlePwd(const DriveTable& drives, FileResponse& response);
void ListAvailableDrives(const DriveTable& drives, FileResponse& response);

}  // namespace corvane::fileserver
