/*
 * Checks that a name has DNS host-name shape, label by label, splitting at each dot.
 */
#include "kdcproxy/realm.h"

#include <cstddef>

namespace corvane::kdcproxy {

namespace {

bool isLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool isValidLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!isLabelChar(c)) return false;
  }
  return true;
}

}  // namespace

bool IsValidDomain(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  for (;;) {
    const std::size_t dot = name.find('.');
    // An empty label, as in "a..b", "a." or ".a", fails here.
    if (!isValidLabel(name.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

}  // namespace corvane::kdcproxy
