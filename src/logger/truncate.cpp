#include "logger/line_format.h"
#include "logger/maintenance.h"
#include "logger/posix_file.h"

namespace corvane::logger {

namespace {

// The suffix of content made of its last "\n"-separated pieces whose lengths, each
// counted with one newline, add up to at most limit.
std::string_view newestPieces(std::string_view content, int64_t limit) {
  // Walk back over the pieces; start is where the kept pieces begin.
  size_t start = content.size();
  int64_t sum = 0;
  size_t end = content.size();  // end of the piece under consideration
  for (;;) {
    const size_t nl = end == 0 ? std::string_view::npos : content.rfind('\n', end - 1);
    const size_t pieceStart = nl == std::string_view::npos ? 0 : nl + 1;
    sum += static_cast<int64_t>(end - pieceStart) + 1;
    if (sum > limit) break;
    start = pieceStart;
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  return content.substr(start);
}

}  // namespace

Error TruncateLogFile(const std::string& path, int64_t maxFileSize, const Time& now) {
  Result<std::string> content = ReadWholeFile(path);
  if (!content) return content.error();
  if (static_cast<int64_t>(content->size()) <= maxFileSize) return {};
  std::string rewritten = FormatLine(now, Level::Warn, "", "Log file truncated due to size limit");
  rewritten.push_back('\n');
  rewritten.append(newestPieces(*content, maxFileSize));
  return WriteWholeFile(path, rewritten, 0600);
}

}  // namespace corvane::logger
