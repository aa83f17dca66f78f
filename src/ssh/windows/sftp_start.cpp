#include <windows.h>

#include <array>
#include <string>

#include "platform/windows/wide_text.h"
#include "ssh/sftp_file_system.h"
#include "ssh/sftp_server.h"

namespace corvane::ssh {

namespace {

// The variable's value, or empty when it is unset (or longer than any path).
std::wstring environmentValue(const wchar_t* name) {
  std::array<wchar_t, 32768> value{};
  const DWORD n = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  return n > 0 && n < value.size() ? std::wstring(value.data(), n) : std::wstring();
}

// This account's profile folder, else the temporary folder; without its trailing
// backslash (a drive's root keeps it).
std::string sftpRoot() {
  std::wstring root = environmentValue(L"USERPROFILE");
  if (root.empty()) {
    std::array<wchar_t, MAX_PATH + 1> temp{};
    const DWORD n = ::GetTempPathW(static_cast<DWORD>(temp.size()), temp.data());
    if (n > 0 && n < temp.size()) root.assign(temp.data(), n);
  }
  while (root.size() > 3 && root.back() == L'\\') root.pop_back();
  return platform::Narrow(root);
}

}  // namespace

Result<std::unique_ptr<SftpService>> StartSftpService() {
  return std::unique_ptr<SftpService>(std::make_unique<SftpServer>(NewSftpFileSystem(sftpRoot())));
}

}  // namespace corvane::ssh
