/*
 * Converts between the client's slash-separated view of Windows paths and native drive paths, and
 * between Windows attributes and times and SFTP version 3 modes and times.
 * ResolveWindowsClientPath turns separators into slashes, prefixes a bare drive with a slash,
 * joins the path under the root, then classifies it by its first segment.
 */
#include "ssh/sftp_windows_paths.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "ssh/sftp_codec.h"

namespace corvane::ssh::sftp {

namespace {

// "C:" (any letter): a drive's name.
bool isDrive(std::string_view text) {
  return text.size() == 2 && std::isalpha(static_cast<unsigned char>(text[0])) != 0 && text[1] == ':';
}

bool startsWithDrive(std::string_view text) {
  // "C:" alone or followed by a separator qualifies; "C:x" does not.
  return text.size() >= 2 && isDrive(text.substr(0, 2)) && (text.size() == 2 || text[2] == '\\' || text[2] == '/');
}

// 100 ns ticks from 1601-01-01 to 1970-01-01.
constexpr uint64_t kUnixEpochTicks = 116444736000000000ULL;
constexpr uint64_t kTicksPerSecond = 10000000ULL;

}  // namespace

std::string ClientFormOfWindowsPath(std::string_view windowsPath) {
  std::string out(windowsPath);
  std::replace(out.begin(), out.end(), '\\', '/');
  if (startsWithDrive(windowsPath)) out.insert(out.begin(), '/');
  return out;
}

WindowsTarget ResolveWindowsClientPath(std::string_view clientRoot, std::string_view path) {
  std::string text(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  if (startsWithDrive(text)) text.insert(text.begin(), '/');
  const std::string joined = JoinPath(clientRoot, text);
  if (joined == "/") return {.kind = WindowsTarget::Kind::Drives};
  const std::size_t end = joined.find('/', 1);
  // For "/C:/x", end is 3 and first is "C:"; with no later slash, as in "/etc", npos keeps the
  // rest of the text.
  const std::string_view first = std::string_view(joined).substr(1, end == std::string::npos ? end : end - 1);
  // The drive's own colon sits at index 2, so any colon from index 3 on, as in "/C:/a:b", makes
  // the path Outside.
  if (!isDrive(first) || joined.find(':', 3) != std::string::npos) return {.kind = WindowsTarget::Kind::Outside};
  std::string native = joined.substr(1);
  std::replace(native.begin(), native.end(), '/', '\\');
  // A bare drive becomes its root "C:\", the form WindowsTarget documents.
  if (native.size() == 2) native.push_back('\\');
  return {.kind = WindowsTarget::Kind::Path, .path = std::move(native)};
}

uint32_t WindowsMode(bool directory, bool readOnly) {
  if (directory) return 040755;
  return readOnly ? 0100444 : 0100644;
}

uint32_t UnixTimeOfFileTime(uint64_t ticks) {
  // Times at or before 1970 become 0, since the unsigned result cannot go below it.
  if (ticks <= kUnixEpochTicks) return 0;
  const uint64_t seconds = (ticks - kUnixEpochTicks) / kTicksPerSecond;
  return static_cast<uint32_t>(std::min<uint64_t>(seconds, std::numeric_limits<uint32_t>::max()));
}

// Widened before multiplying, so even the largest seconds value cannot overflow.
uint64_t FileTimeOfUnixTime(uint32_t seconds) { return kUnixEpochTicks + uint64_t{seconds} * kTicksPerSecond; }

}  // namespace corvane::ssh::sftp
