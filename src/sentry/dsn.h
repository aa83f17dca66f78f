#pragma once
// The reporting endpoint: "<scheme>://<public key>[:<secret>]@<host>[:<port>][<path>]/<project id>".
//
// The public key authenticates every upload, so it is kept out of every text this module
// produces except the authentication header itself: parse errors never echo the DSN.

#include <string>
#include <string_view>

#include "core/error.h"

namespace corvane::sentry {

struct Dsn {
  std::string scheme;  // "http" or "https"
  std::string publicKey;
  std::string host;        // as written, IPv6 literals keep their brackets
  std::string port;        // empty when the DSN names none
  std::string pathPrefix;  // "" or "/a/b" (no trailing slash)
  std::string projectId;   // decimal digits
};

Result<Dsn> ParseDSN(std::string_view text);

// "<scheme>://<host>[:<port>]<path prefix>/api/<project id>/envelope/"
std::string EnvelopeURL(const Dsn& dsn);

// The value of the "X-Sentry-Auth" header of every upload.
std::string AuthHeader(const Dsn& dsn);

// "corvane-tunnels/4.0.0": how this client names itself to the service.
inline constexpr std::string_view kClientName = "corvane-tunnels";
inline constexpr std::string_view kClientVersion = "4.0.0";

}  // namespace corvane::sentry
