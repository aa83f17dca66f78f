/*
 * Converts between Windows forms and the protocol's forms: drive paths against extended native
 * paths, Windows attributes against the mode word, drive-type codes against names, FILETIME ticks
 * against Time, and raw reparse data against a link target. Every function is pure and touches no
 * file system. ReparseLinkTarget checks every length against the buffer before reading, and it
 * decodes the UTF-16 name with narrowUTF16.
 */
#include "fileserver/windows_forms.h"

#include <array>
#include <chrono>

#include "core/unicode.h"
#include "fileserver/protocol.h"

namespace corvane::fileserver {

namespace {

constexpr std::string_view kExtendedPrefix = R"(\\?\)";
constexpr std::string_view kExtendedUNCPrefix = R"(\\?\UNC\)";

bool isASCIILetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool startsWithDrive(std::string_view path) { return path.size() >= 2 && isASCIILetter(path[0]) && path[1] == ':'; }

char upperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Reparse data is little-endian on every Windows machine.
uint32_t readLE(std::span<const std::byte> data, std::size_t at, std::size_t width) {
  uint32_t value = 0;
  // Byte i is shifted by 8·i, which reads width bytes, at most four, as little-endian.
  for (std::size_t i = 0; i < width; ++i) value |= static_cast<uint32_t>(data[at + i]) << (8 * i);
  return value;
}

// UTF-16LE to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrowUTF16(std::span<const std::byte> bytes) {
  std::string text;
  const std::size_t units = bytes.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    char32_t unit = readLE(bytes, 2 * i, 2);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
      const char32_t low = readLE(bytes, 2 * (i + 1), 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // For example, the pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    // A high surrogate with no low unit after it, or a stray low surrogate, reaches this check and
    // is replaced.
    if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
    text += EncodeRune(unit);
  }
  return text;
}

// "\??\C:\x" is "C:\x", "\??\UNC\srv\s" is "\\srv\s", any other NT path keeps its
// meaning in the extended form.
std::string usualForm(std::string target) {
  constexpr std::string_view kNTPrefix = R"(\??\)";
  if (!target.starts_with(kNTPrefix)) return target;
  std::string_view rest = std::string_view(target).substr(kNTPrefix.size());
  if (rest.starts_with(R"(UNC\)")) return R"(\\)" + std::string(rest.substr(4));
  if (startsWithDrive(rest)) return std::string(rest);
  return std::string(kExtendedPrefix) + std::string(rest);
}

}  // namespace

// For example, "C:/Users" becomes "\\?\C:\Users". The extended prefix makes Windows take the path
// as written, beyond MAX_PATH.
std::string DriveToWindowsPath(std::string_view drivePath) {
  std::string native(kExtendedPrefix);
  native.reserve(kExtendedPrefix.size() + drivePath.size());
  for (const char c : drivePath) native.push_back(c == '/' ? '\\' : c);
  return native;
}

// For example, "\\?\c:" becomes "C:/" and "\\?\UNC\srv\s" becomes "//srv/s".
std::string WindowsToDrivePath(std::string_view nativePath) {
  std::string path;
  if (nativePath.starts_with(kExtendedUNCPrefix)) {
    path = R"(\\)" + std::string(nativePath.substr(kExtendedUNCPrefix.size()));
  } else if (nativePath.starts_with(kExtendedPrefix)) {
    path = std::string(nativePath.substr(kExtendedPrefix.size()));
  } else {
    path = std::string(nativePath);
  }
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (startsWithDrive(path)) {
    path[0] = upperASCII(path[0]);
    // A bare drive such as "C:" gets its slash, so a drive root always reads as "C:/".
    if (path.size() == 2) path += '/';
  }
  return path;
}

// Same prefix removal as WindowsToDrivePath, but the backslashes are kept, since the result is
// still a native path.
std::string WithoutExtendedPrefix(std::string_view nativePath) {
  if (nativePath.starts_with(kExtendedUNCPrefix))
    return R"(\\)" + std::string(nativePath.substr(kExtendedUNCPrefix.size()));
  if (nativePath.starts_with(kExtendedPrefix)) return std::string(nativePath.substr(kExtendedPrefix.size()));
  return std::string(nativePath);
}

uint32_t WindowsModeWord(const WindowsAttributes& attributes) {
  uint32_t mode = attributes.readOnly ? 0444 : 0666;
  // A symlink returns early, before the directory bits are added, so a link to a directory shows
  // only as a link.
  if (attributes.reparse == ReparseKind::kSymlink) return mode | kModeSymlink;
  // For example, a read-only directory gets 0444 | 0111 = 0555 plus kModeDir.
  if (attributes.directory) mode |= kModeDir | 0111;
  switch (attributes.type) {
    case WindowsFileType::kCharacter:
      mode |= kModeDevice | kModeCharDevice;
      break;
    case WindowsFileType::kPipe:
      mode |= kModeNamedPipe;
      break;
    case WindowsFileType::kDisk:
      break;
  }
  constexpr uint32_t kTypeBits =
      kModeDir | kModeSymlink | kModeNamedPipe | kModeSocket | kModeDevice | kModeCharDevice | kModeIrregular;
  // A socket or irregular bit is added only when no type is set yet. A deduplicated file stays a
  // regular file.
  if ((mode & kTypeBits) == 0) {
    if (attributes.reparse == ReparseKind::kUnixSocket) mode |= kModeSocket;
    if (attributes.reparse == ReparseKind::kOther) mode |= kModeIrregular;
  }
  return mode;
}

std::string DriveTypeName(unsigned driveType) {
  static constexpr std::array<std::string_view, 7> kNames = {"unknown", "no_root", "removable", "fixed",
                                                             "network", "cdrom",   "ramdisk"};
  // A code outside the table reads as "unknown".
  return std::string(driveType < kNames.size() ? kNames[driveType] : kNames[0]);
}

Time FromFileTime(uint64_t ticks) {
  // 1601-01-01 to 1970-01-01 in 100-ns ticks.
  constexpr int64_t kUnixEpochTicks = 116444736000000000;
  const auto sinceEpoch =
      std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>(static_cast<int64_t>(ticks) - kUnixEpochTicks);
  return Time::Local(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceEpoch)));
}

Result<std::string> ReparseLinkTarget(std::span<const std::byte> data) {
  constexpr std::size_t kHeader = 8;
  constexpr uint32_t kRelativeFlag = 1;
  if (data.size() < kHeader) return Error::New("reparse data too short");
  const uint32_t tag = readLE(data, 0, 4);
  // The header is a four-byte tag, a two-byte length of what follows, and two reserved bytes.
  const std::size_t dataLength = readLE(data, 4, 2);
  if (kHeader + dataLength > data.size()) return Error::New("reparse data too short");
  const bool symlink = tag == kReparseTagSymlink;
  if (!symlink && tag != kReparseTagMountPoint) return Errorf("unsupported reparse point (tag {:#x})", tag);
  // Four name fields, then the symbolic link's flags, then the names themselves.
  const std::size_t names = kHeader + 8 + (symlink ? 4 : 0);
  if (names > kHeader + dataLength) return Error::New("reparse data too short");
  // The first offset and length pair is read, and the offset counts from the start of the names.
  const std::size_t offset = readLE(data, kHeader, 2);
  const std::size_t length = readLE(data, kHeader + 2, 2);
  // An odd length cannot be whole UTF-16 units, and the name must end within the declared data.
  if (length % 2 != 0 || names + offset + length > kHeader + dataLength) return Error::New("malformed reparse data");
  std::string target = narrowUTF16(data.subspan(names + offset, length));
  const bool relative = symlink && (readLE(data, kHeader + 8, 4) & kRelativeFlag) != 0;
  // A relative symbolic link target is returned as stored. Absolute targets and mount points get
  // their usual form.
  return relative ? target : usualForm(std::move(target));
}

}  // namespace corvane::fileserver
