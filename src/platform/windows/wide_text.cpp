/*
 * Converts between UTF-8 and UTF-16 with two calls each way: the first measures the result, the
 * second fills a buffer of that length.
 */
#include "platform/windows/wide_text.h"

#include <windows.h>

namespace corvane::platform {

Result<std::wstring> Widen(std::string_view text) {
  // MultiByteToWideChar treats a zero length as a failure, so empty text returns here.
  if (text.empty()) return std::wstring();
  const int size = static_cast<int>(text.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (n <= 0) return Error::New("text is not valid UTF-8");
  std::wstring wide(static_cast<size_t>(n), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), n) != n) {
    return Error::New("text is not valid UTF-8");
  }
  return wide;
}

std::string Narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  // Narrow has no error result: text that cannot be converted gives the same empty string as empty
  // input.
  if (n <= 0) return {};
  std::string narrow(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), n, nullptr, nullptr);
  return narrow;
}

}  // namespace corvane::platform
