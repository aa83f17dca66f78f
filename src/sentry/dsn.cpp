/*
 * Splits a DSN into the parts the uploader needs and rebuilds from them the envelope endpoint and
 * the authentication header value; ParseDSN checks each part in turn and stops at the first
 * problem.
 */
#include "sentry/dsn.h"

#include <algorithm>
#include <boost/url/parse.hpp>

namespace corvane::sentry {

namespace {

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The key ends up in a request header, so nothing that could break the header passes.
bool validKey(std::string_view s) {
  // An empty key passes here; ParseDSN has already rejected it before this check.
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
  });
}

}  // namespace

Result<Dsn> ParseDSN(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Error::New("invalid DSN: not an absolute URL");
  const boost::urls::url_view& u = *parsed;

  Dsn dsn;
  dsn.scheme = u.scheme();
  // The scheme is compared lower-cased, so "HTTPS" is accepted and stored as "https".
  std::transform(dsn.scheme.begin(), dsn.scheme.end(), dsn.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (dsn.scheme != "http" && dsn.scheme != "https") return Errorf("invalid DSN: unsupported scheme {}", dsn.scheme);
  if (u.has_query() || u.has_fragment()) return Error::New("invalid DSN: unexpected query or fragment");

  if (!u.has_userinfo() || u.user().empty()) return Error::New("invalid DSN: missing public key");
  // Only the user part is kept; a secret after a colon in the userinfo is ignored.
  dsn.publicKey = u.user();
  if (!validKey(dsn.publicKey)) return Error::New("invalid DSN: invalid public key");

  dsn.host = u.encoded_host();
  if (dsn.host.empty()) return Error::New("invalid DSN: missing host");
  if (u.has_port()) {
    // An empty port after the colon fails allDigits, and "0" fails the number check; the port is
    // kept as text.
    if (!allDigits(u.port()) || u.port_number() == 0) return Error::New("invalid DSN: invalid port");
    dsn.port = u.port();
  }

  const std::string_view path = u.encoded_path();
  // The last path segment is the project id and everything before its slash the prefix: "/a/b/42"
  // gives prefix "/a/b" and id "42", "/42" gives prefix "", and an empty path or "/" has no id.
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return Error::New("invalid DSN: missing project id");
  dsn.projectId = std::string(path.substr(slash + 1));
  if (dsn.projectId.empty()) return Error::New("invalid DSN: missing project id");
  if (!allDigits(dsn.projectId)) return Error::New("invalid DSN: project id is not a number");
  dsn.pathPrefix = std::string(path.substr(0, slash));
  return dsn;
}

std::string EnvelopeURL(const Dsn& dsn) {
  std::string url = dsn.scheme + "://" + dsn.host;
  if (!dsn.port.empty()) url += ":" + dsn.port;
  // With prefix "/a/b" and id "42" the path becomes "/a/b/api/42/envelope/".
  return url + dsn.pathPrefix + "/api/" + dsn.projectId + "/envelope/";
}

std::string AuthHeader(const Dsn& dsn) {
  return "Sentry sentry_version=7, sentry_key=" + dsn.publicKey + ", sentry_client=" + std::string(kClientName) + "/" +
         std::string(kClientVersion);
}

}  // namespace corvane::sentry
