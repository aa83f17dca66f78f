// Fuzz target: arbitrary bytes as the path of an SFTP request on Windows. Besides
// crashes, checks what the mapping promises: a path on a drive is "X:\" and then names
// without '.', '..', empty names, forward slashes or a second ':' (so no request reaches
// a file's alternate stream or climbs above its drive), and its client form leads back
// to it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "ssh/sftp_windows_paths.h"

namespace {

constexpr std::string_view kClientRoot = "/C:/Users/operator";

void checkNames(std::string_view path) {
  using corvane::fuzz::Check;
  std::string_view rest = path.substr(3);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\\');
    const std::string_view name = rest.substr(0, end);
    Check(!name.empty() && name != "." && name != "..", "an empty, '.' or '..' name in a drive path");
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
    Check(!rest.empty(), "a drive path ending in a separator");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using corvane::fuzz::Check;
  using corvane::ssh::sftp::WindowsTarget;
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const WindowsTarget target = corvane::ssh::sftp::ResolveWindowsClientPath(kClientRoot, path);
  if (target.kind != WindowsTarget::Kind::Path) {
    Check(target.path.empty(), "a path given with no drive target");
    return 0;
  }
  const std::string_view mapped = target.path;
  Check(mapped.size() >= 3 && mapped[1] == ':' && mapped[2] == '\\', "a drive path not starting with its drive");
  Check(mapped.find('/') == std::string_view::npos, "a forward slash in a drive path");
  Check(mapped.find(':', 2) == std::string_view::npos, "a ':' past the drive");
  checkNames(mapped);
  const WindowsTarget again =
      corvane::ssh::sftp::ResolveWindowsClientPath(kClientRoot, corvane::ssh::sftp::ClientFormOfWindowsPath(mapped));
  Check(again.kind == WindowsTarget::Kind::Path && again.path == target.path, "the client form leads elsewhere");
  return 0;
}
