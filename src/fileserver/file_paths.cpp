/*
 * Splits a drive path at its last '/', treating a drive root as its own final element and its own
 * parent.
 */
#include "fileserver/file_system.h"

namespace corvane::fileserver {

std::string FinalElement(std::string_view drivePath) {
  const std::size_t slash = drivePath.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == drivePath.size()) return "/";
  return std::string(drivePath.substr(slash + 1));
}

std::string ParentPath(std::string_view drivePath) {
  const std::size_t slash = drivePath.rfind('/');
  // The slash of "C:/a" is at index 2, so its parent is the drive root "C:/".
  if (slash == std::string_view::npos || slash <= 2) return std::string(drivePath.substr(0, 3));
  return std::string(drivePath.substr(0, slash));
}

}  // namespace corvane::fileserver
