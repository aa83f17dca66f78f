#pragma once
// What the forwarder changes in the heads it relays, without I/O: the target authority,
// the request rewrite (Host, proxy headers, hop-by-hop headers, X-Forwarded-For) and the
// hop-by-hop clean-up of responses.

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include <string>
#include <string_view>

namespace corvane::httpforward {

namespace http = boost::beast::http;

// host ":" port, with an IPv6 host in square brackets: the Host the target sees.
std::string TargetAuthority(std::string_view host, int port);

// True when the "Upgrade" header equals "websocket", ignoring case.
bool IsWebSocketUpgrade(const http::fields& fields);

// Removes the hop-by-hop headers and every header named in "Connection" (a request's
// "Te: trailers" stays, as it says something to the target).
void RemoveHopByHopHeaders(http::fields& fields);

// The rewrite of a request that goes to the target: Host set to targetAuthority,
// the proxy headers and the hop-by-hop headers removed, clientIP appended to
// "X-Forwarded-For" (created when absent; an empty clientIP changes nothing there).
void RewriteRequestHeaders(http::fields& fields, std::string_view targetAuthority, std::string_view clientIP);

// The address part of a stream's remote address text ("host:port" or "[v6]:port"), as
// X-Forwarded-For carries it; empty for a text of another form (nothing is appended then).
std::string ClientIP(std::string_view remoteAddress);

}  // namespace corvane::httpforward
