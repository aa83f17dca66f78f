#include "netproxy/url.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

namespace corvane::netproxy {

namespace {

bool hasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// Where the authority starts ("scheme://" or a leading "//"), or npos.
std::size_t authorityStart(std::string_view text) {
  const std::size_t colon = text.find(':');
  const std::size_t slash = text.find('/');
  const std::size_t schemeEnd = (colon != std::string_view::npos && colon < slash) ? colon + 1 : 0;
  return text.substr(schemeEnd).starts_with("//") ? schemeEnd + 2 : std::string_view::npos;
}

// Escapes every "@" of the authority but the last, so that the user information keeps
// them all.
std::string escapeUserInfoAts(std::string_view text) {
  const std::size_t start = authorityStart(text);
  if (start == std::string_view::npos) return std::string(text);
  const std::size_t end = std::min(text.find_first_of("/?#", start), text.size());
  const std::size_t last = text.substr(0, end).rfind('@');
  if (last == std::string_view::npos || last < start) return std::string(text);
  std::string out(text.substr(0, start));
  for (std::size_t i = start; i < last; ++i) {
    if (text[i] == '@') {
      out += "%40";
    } else {
      out += text[i];
    }
  }
  out.append(text.substr(last));
  return out;
}

bool isScheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

Error syntaxError(std::string_view text) {
  if (text.starts_with(':')) return Error::New("missing protocol scheme");
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view before = text.substr(0, colon);
    // A host:port without a scheme, for example: the colon sits in a relative path.
    if (!isScheme(before) && before.find('/') == std::string_view::npos) {
      return Error::New("first path segment in URL cannot contain colon");
    }
  }
  return Error::New("malformed URL");
}

}  // namespace

Result<boost::urls::url> ParseURL(std::string_view text) {
  if (hasControlCharacter(text)) return Error::New("invalid control character in URL");
  const std::string escaped = escapeUserInfoAts(text);
  auto parsed = boost::urls::parse_uri_reference(escaped);
  if (!parsed) return syntaxError(text);
  // After an authority the path is empty or absolute: "host:abc" is a bad port, not a
  // path (this Boost.URL lets it through).
  if (parsed->has_authority() && !parsed->encoded_path().empty() && !parsed->encoded_path().starts_with('/')) {
    return Error::New("invalid port after host");
  }
  boost::urls::url url(*parsed);
  if (url.has_scheme()) {
    url.set_scheme(LowerASCII(url.scheme()));
  }
  return url;
}

std::string_view TrimSpace(std::string_view text) {
  const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string LowerASCII(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace corvane::netproxy
