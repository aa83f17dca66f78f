/*
 * Renders a file entry or a drive as one readable text line.
 */
#include "files/listing.h"

#include <fmt/format.h>

namespace corvane::devstack {

std::string FormatFileLine(const fileserver::FileInfo& info, std::string_view name) {
  // The size is right-aligned in twelve columns; a longer number widens that line.
  return fmt::format("{} {:>12} {}  {}{}", info.ModeString, info.Size, info.ModTimeAt, name, info.IsDir ? "/" : "");
}

std::string FormatDriveLine(const fileserver::DriveInfo& drive) {
  if (drive.Label.empty()) return fmt::format("{}  {}", drive.Path, drive.Type);
  return fmt::format("{}  {}  {}", drive.Path, drive.Type, drive.Label);
}

}  // namespace corvane::devstack
