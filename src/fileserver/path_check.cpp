/*
 * Checks a Windows-style request path, rewrites it into one canonical "X:/a/b" form and matches
 * that form against two fixed lists of system locations. ValidatePath first refuses malformed
 * text. It then turns backslashes into slashes, drops "." and empty elements and upper-cases the
 * drive letter. The lists are compared element by element, ignoring ASCII case and trailing dots
 * and spaces, on every drive letter alike. A read is refused only inside a sensitive location; a
 * write is also refused at a drive root and inside the protected directories.
 */
#include "fileserver/path_check.h"

#include <array>
#include <vector>

namespace corvane::fileserver {

namespace {

// Closed to every access, on every drive.
constexpr std::array<std::string_view, 6> kSensitiveLocations = {
    "/Windows/System32/config", "/Windows/System32/drivers/etc",
    "/Windows/repair",          "/Windows/Panther",
    "/Users/All Users",         "/Recovery",
};

// Closed to changes, on every drive.
constexpr std::array<std::string_view, 9> kProtectedDirectories = {
    "/Windows",      "/Program Files", "/Program Files (x86)",
    "/ProgramData",  "/Recovery",      "/System Volume Information",
    "/$Recycle.Bin", "/Boot",          "/EFI",
};

bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char toLowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Empty elements from leading, repeated or trailing slashes are skipped, and the loop runs until
// pos passes the end, so the text after the last slash is kept: "/a//b/" gives {"a", "b"} and ""
// gives none.
std::vector<std::string_view> splitElements(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t next = text.find('/', pos);
    if (next == std::string_view::npos) next = text.size();
    if (next > pos) out.push_back(text.substr(pos, next - pos));
    pos = next + 1;
  }
  return out;
}

// Windows ignores trailing dots and spaces of a name ("Windows." opens "Windows"), so
// the rules compare names without them.
std::string_view windowsName(std::string_view name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  return name;
}

bool sameName(std::string_view a, std::string_view b) {
  a = windowsName(a);
  b = windowsName(b);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (toLowerASCII(a[i]) != toLowerASCII(b[i])) return false;
  }
  return true;
}

// True when rest (the normalised text after "X:") is location or lies below it.
bool within(std::string_view rest, std::string_view location) {
  const auto pathElements = splitElements(rest);
  const auto locationElements = splitElements(location);
  // A path with fewer elements than the location cannot lie in it; otherwise only the location's
  // elements are compared, so any deeper elements of the path are ignored.
  if (pathElements.size() < locationElements.size()) return false;
  for (std::size_t i = 0; i < locationElements.size(); ++i) {
    if (!sameName(pathElements[i], locationElements[i])) return false;
  }
  return true;
}

// Collapses repeated "/", drops "." elements and a trailing "/"; the result starts with "/".
std::string cleanSlashPath(std::string_view text) {
  std::string out;
  for (std::string_view element : splitElements(text)) {
    if (element == ".") continue;
    out += '/';
    out += element;
  }
  return out.empty() ? "/" : out;
}

}  // namespace

Result<std::string> ValidatePath(std::string_view path, bool write) {
  if (path.empty()) return Error::New("path cannot be empty");
  if (path.find('\0') != std::string_view::npos) return Error::New("invalid path: contains null byte");
  if (path.size() > kMaxPathLength) return Errorf("path too long (max {} characters)", kMaxPathLength);
  if (path.starts_with("\\\\") || path.starts_with("//")) return Error::New("UNC paths are not allowed");
  // Any run of two dots is refused, so a name such as "a..b" fails here too, not only a ".."
  // element.
  if (path.find("..") != std::string_view::npos) return Error::New("directory traversal not allowed");
  if (path.size() < 2 || !isASCIILetter(path[0]) || path[1] != ':') {
    return Error::New("invalid path format for Windows agent");
  }
  // Colons after the drive prefix are refused, so "C:a:b" fails; the drive letter's own colon, at
  // index 1, is not searched.
  if (path.substr(2).find_first_of("\"*:<>?|") != std::string_view::npos) {
    return Error::New("path contains invalid characters");
  }

  std::string slashed(path.substr(2));
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  // The letter was checked to be ASCII, so any value from 'a' up is lower case: 'd' becomes 'D'.
  const char letter = static_cast<char>(path[0] >= 'a' ? path[0] - 'a' + 'A' : path[0]);
  const std::string rest = cleanSlashPath(slashed);
  // rest always starts with "/", so the result has the form "X:/...".
  std::string normalised = std::string(1, letter) + ":" + rest;

  // Trace: "d:\windows.\system32\Config\SAM" gives rest "/windows./system32/Config/SAM", which
  // lies within "/Windows/System32/config" once case and the trailing dot are ignored, so even a
  // read is refused.
  for (std::string_view location : kSensitiveLocations) {
    if (within(rest, location)) return Error::New("access to sensitive system path not allowed");
  }
  if (!write) return normalised;

  // "C:" and "C:\" both clean to rest "/", so neither can be written, though both can be read.
  if (rest == "/") return Error::New("cannot modify drive root directly");
  for (std::string_view directory : kProtectedDirectories) {
    if (within(rest, directory)) return Errorf("cannot modify Windows system path: {}", directory);
  }
  return normalised;
}

}  // namespace corvane::fileserver
