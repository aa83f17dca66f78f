#pragma once
// Work on log files that are no longer open for writing: truncation to the size
// limit, gzip compression of a finished day, and deletion past the retention period.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"
#include "logger/logger.h"

namespace corvane::logger {

// Keeps the newest whole lines of the file that fit in maxFileSize bytes, after a
// marker line saying the file was truncated (stamped with now). A file of at most
// maxFileSize bytes is left unchanged.
Error TruncateLogFile(const std::string& path, int64_t maxFileSize, const Time& now);

// Compresses path to path + ".gz" and deletes path. Failures are reported to out as
// warning lines; the original file is then kept.
void CompressLogFile(const std::string& path, const OutputSink& out);

// Deletes the files "<component>_<date>.log" and "<component>_<date>.log.gz" in logDir
// whose date (taken as midnight UTC) lies before now minus retentionDays days. A file
// that cannot be deleted is reported to out and the walk goes on; a directory that
// cannot be listed is the returned error.
Error CleanupOldLogs(const std::string& logDir, std::string_view componentName, int retentionDays, const Time& now,
                     const OutputSink& out);

}  // namespace corvane::logger
