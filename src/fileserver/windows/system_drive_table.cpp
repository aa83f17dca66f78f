#include <windows.h>

#include <array>

#include "fileserver/drive_table.h"
#include "fileserver/windows_forms.h"
#include "platform/windows/wide_text.h"

namespace corvane::fileserver {

namespace {

std::string trimSpaces(std::string text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Windows' own drive letters; every path keeps its letter.
class WindowsDriveTable final : public DriveTable {
 public:
  Result<std::string> ToNative(std::string_view drivePath) const override { return DriveToWindowsPath(drivePath); }

  // Never an error: a path that no drive letter names (a network share, a volume
  // without a letter) is handed to the rules, which refuse it in their own words.
  Result<std::string> ToDrivePath(std::string_view nativePath) const override { return WindowsToDrivePath(nativePath); }

  std::vector<DriveInfo> Drives() const override {
    std::vector<DriveInfo> drives;
    const DWORD mask = ::GetLogicalDrives();
    for (int i = 0; i < 26; ++i) {
      if ((mask & (1u << i)) == 0) continue;
      const std::string letter(1, static_cast<char>('A' + i));
      const std::wstring root = {static_cast<wchar_t>(L'A' + i), L':', L'\\'};
      // An unreadable label (an empty card reader, a disconnected share) stays empty.
      std::array<wchar_t, MAX_PATH + 1> label{};
      if (!::GetVolumeInformationW(root.c_str(), label.data(), static_cast<DWORD>(label.size()), nullptr, nullptr,
                                   nullptr, nullptr, 0)) {
        label[0] = L'\0';
      }
      drives.push_back(DriveInfo{letter, letter + ":/", trimSpaces(platform::Narrow(label.data())),
                                 DriveTypeName(::GetDriveTypeW(root.c_str()))});
    }
    return drives;
  }

  Result<std::string> ShownWorkingDirectory(std::string_view nativePath) const override {
    return std::string(nativePath);
  }
};

}  // namespace

Result<std::shared_ptr<const DriveTable>> NewSystemDriveTable() {
  return std::shared_ptr<const DriveTable>(std::make_shared<WindowsDriveTable>());
}

}  // namespace corvane::fileserver
