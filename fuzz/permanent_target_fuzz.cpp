// Fuzz target: a permanent tunnel's target matching, with an allowed host, an allowed
// port, a requested host and a requested port taken from the input's lines. Checks what
// the rules promise, without resolving anything:
// - "*" for host and port admits every request; an empty list admits none;
// - the requested host's surrounding white space and letter case do not matter;
// - a host is admitted only by "*", by the same host after normalisation, by a network
//   (addresses only) or by a "*." suffix it ends with;
// - a port other than "*" admits only its exact decimal text;
// - overlap of two targets is symmetric, and every target overlaps itself.

#include <boost/asio/ip/address.hpp>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/ip_address.h"
#include "fuzz_check.h"
#include "permanent/target_match.h"
#include "sessionproxy/host_pattern.h"

namespace {

using namespace corvane::permanent;
using corvane::fuzz::Check;

std::string_view nextLine(std::string_view& input) {
  const std::size_t newline = input.find('\n');
  const std::string_view line = input.substr(0, newline);
  input = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  return line;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const AllowedTarget target{std::string(nextLine(input)), std::string(nextLine(input))};
  const std::string host(nextLine(input));
  const std::string_view portText = nextLine(input);
  int port = 0;
  for (char c : portText.substr(0, 5)) port = port * 10 + (static_cast<unsigned char>(c) % 10);

  const bool admitted = TargetMatches(target, host, port);
  Check(admitted == IsTargetAllowed({target}, host, port), "one target and a list of it disagree");
  Check(!IsTargetAllowed({}, host, port), "an empty list admitted a request");
  Check(TargetMatches({"*", "*"}, host, port), "\"*\" and \"*\" refused a request");
  // Letter case and surrounding white space of the request do not matter (lower-casing
  // touches ASCII letters only, so upper-casing them is its exact inverse here).
  Check(TargetMatches(target, " \t" + upper(host) + "\r\n", port) == admitted, "case or white space changed a match");

  if (admitted) {
    Check(target.Port == "*" || target.Port == std::to_string(port), "a port admitted by another text");
    const std::string allowedHost = NormalizeHostname(target.Host);
    const std::string requested = NormalizeHostname(host);
    if (allowedHost != "*" && allowedHost != requested) {
      // A network decides for an address; anything else can only be a suffix match.
      const bool network = allowedHost.find('/') != std::string::npos;
      if (!network || !corvane::ParseIP(requested)) {
        Check(allowedHost.size() > 2 && allowedHost.substr(0, 2) == "*." &&
                  endsWith(requested, std::string_view(allowedHost).substr(1)),
              "a host admitted by neither equality, network nor suffix");
      }
    }
  }

  const AllowedTarget other{host, std::string(portText)};
  Check(TargetsOverlap(target, other) == TargetsOverlap(other, target), "overlap is not symmetric");
  Check(TargetsOverlap(target, target), "a target does not overlap itself");
  return 0;
}
