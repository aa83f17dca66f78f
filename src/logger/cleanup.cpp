/*
 * Removes one component's log files once they are older than the retention period. It walks the
 * directory, skipping directories, and takes files named with the component and "_". Each file's
 * date is read after stripping ".log.gz" or ".log", and the file is unlinked when that date falls
 * strictly before now minus retentionDays. A failed unlink only produces a warning, while
 * directory errors end the walk.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "logger/maintenance.h"
#include "logger/posix_file.h"

namespace corvane::logger {

namespace {

// The date part of a log file name after the component prefix: "<date>.log.gz" and
// "<date>.log" both give "<date>".
std::string_view dateOf(std::string_view rest) {
  if (rest.ends_with(".log.gz")) rest.remove_suffix(7);
  if (rest.ends_with(".log")) rest.remove_suffix(4);
  return rest;
}

}  // namespace

Error CleanupOldLogs(const std::string& logDir, std::string_view componentName, int retentionDays, const Time& now,
                     const OutputSink& out) {
  // Without a log directory there is nothing to clean.
  if (logDir.empty()) return {};
  std::error_code ec;
  std::filesystem::directory_iterator it(logDir, ec);
  if (ec) return PathError("open", logDir, ec.value());

  const Time cutoff = now.AddDays(-retentionDays);
  const std::string prefix = fmt::format("{}_", componentName);
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return PathError("readdirent", logDir, ec.value());
    const std::filesystem::directory_entry& entry = *it;
    std::error_code typeErr;
    // Links are not followed, so a link to a directory is not skipped, and unlink removes only the
    // link.
    if (entry.symlink_status(typeErr).type() == std::filesystem::file_type::directory) continue;
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    Result<Time> date = ParseDate(dateOf(std::string_view(name).substr(prefix.size())));
    // Names whose date cannot be parsed are kept, and so are files dated exactly at the cutoff.
    if (!date || !(*date < cutoff)) continue;
    const std::string path = entry.path().string();
    if (::unlink(path.c_str()) != 0) {
      out(fmt::format("Warning: Failed to remove old log file {}: {}\n", path, PathError("remove", path, errno)));
    }
  }
  if (ec) return PathError("readdirent", logDir, ec.value());
  return {};
}

}  // namespace corvane::logger
