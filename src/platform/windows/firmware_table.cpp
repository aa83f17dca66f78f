/*
 * Reads the raw SMBIOS data from Windows in two calls, one for the size and one for the bytes, and
 * hands the bytes to UUIDFromRawSMBIOS.
 */
#include "platform/windows/firmware_table.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "platform/smbios.h"

namespace corvane::platform {

namespace {

// The provider signature 'RSMB' as the 32-bit value the interface takes.
constexpr DWORD kRawSMBIOSProvider = 0x52534D42;

Error errorCode(DWORD code) {
  return Error::FromCode(ErrorCode(static_cast<int>(code), boost::system::system_category()));
}

}  // namespace

Result<std::string> FirmwareTableUUID(const re2::RE2& uuidPattern) {
  const UINT size = ::GetSystemFirmwareTable(kRawSMBIOSProvider, 0, nullptr, 0);
  // A zero size with no error code still means there is nothing to read.
  if (size == 0) {
    if (const DWORD code = ::GetLastError(); code != ERROR_SUCCESS) {
      return Wrapf(errorCode(code), "GetSystemFirmwareTable size query failed");
    }
    return Error::New("GetSystemFirmwareTable size query returned 0");
  }
  // Keeps the size within what iterator and span offsets can express.
  if (static_cast<uint64_t>(size) > static_cast<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
    return Errorf("raw SMBIOS data too large: {}", size);
  }
  std::vector<uint8_t> buffer(size);
  const UINT read = ::GetSystemFirmwareTable(kRawSMBIOSProvider, 0, buffer.data(), size);
  // A failed read reports the system's last error code.
  if (read == 0) return Wrapf(errorCode(::GetLastError()), "GetSystemFirmwareTable read failed");
  // The table can grow between the two calls.
  if (read > size) return Errorf("GetSystemFirmwareTable buffer too small: need {} bytes, have {}", read, size);
  // Only the bytes the second call reported are passed on, not the whole buffer.
  return UUIDFromRawSMBIOS(std::span<const uint8_t>(buffer.data(), read), uuidPattern);
}

}  // namespace corvane::platform
