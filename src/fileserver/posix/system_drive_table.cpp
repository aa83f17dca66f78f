/*
 * Builds the drive table from the environment variable named by kDrivesVariable, or from "C=/"
 * when it is unset or empty; parse errors are wrapped with the variable's name.
 */
#include <cstdlib>

#include "fileserver/drive_table.h"

namespace corvane::fileserver {

Result<std::shared_ptr<const DriveTable>> NewSystemDriveTable() {
  const char* text = std::getenv(std::string(kDrivesVariable).c_str());
  auto table = RootedDriveTable::Parse(text == nullptr || *text == '\0' ? "C=/" : text);
  if (!table) return Wrapf(table.error(), "invalid {}", kDrivesVariable);
  return std::shared_ptr<const DriveTable>(std::move(*table));
}

}  // namespace corvane::fileserver
