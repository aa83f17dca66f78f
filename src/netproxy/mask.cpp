#include "netproxy/mask.h"

#include "netproxy/url.h"

namespace corvane::netproxy {

namespace {

constexpr std::string_view kMasked = "***:***";

std::string maskUnparsable(std::string_view text) {
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const std::size_t separator = text.find("://");
  const std::size_t start = (separator != std::string_view::npos && separator < at) ? separator + 3 : 0;
  std::string out(text.substr(0, start));
  out.append(kMasked).append(text.substr(at));
  return out;
}

}  // namespace

std::string MaskProxyCredentials(std::string_view url) {
  auto parsed = ParseURL(url);
  if (!parsed) return maskUnparsable(url);
  if (!parsed->has_userinfo()) return std::string(url);
  parsed->set_encoded_userinfo(kMasked);
  return std::string(parsed->buffer());
}

}  // namespace corvane::netproxy
