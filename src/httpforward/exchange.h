#pragma once
// The state of one client connection of the forwarder while it serves a request, shared
// by the request loop, the reverse proxy and the WebSocket relay. Internal to the
// forwarder.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel_scope.h"
#include "core/stream.h"
#include "httpforward/forwarder.h"

namespace corvane::httpforward {

namespace beast = boost::beast;
namespace http = boost::beast::http;

struct Forwarder::Exchange {
  std::shared_ptr<Stream> client;  // shared with the callbacks that close it
  beast::flat_buffer buffer;       // bytes read from the client and not yet parsed
  std::string clientIP;
  CancelScopePtr force;  // closes whatever the connection is doing
  std::optional<http::request_parser<http::buffer_body>> request;
  std::string path;  // of the current request, for the log
};

// Writes a complete response with a plain-text body to the client.
Awaitable<ErrorCode> WritePlainResponse(Stream& client, http::status status, std::string_view text, unsigned version,
                                        bool keepAlive);

// The origin form ("/path?query") of a request target that may be in absolute form.
std::string OriginForm(std::string_view target);

// The path of a request target, without the query.
std::string_view TargetPath(std::string_view target);

}  // namespace corvane::httpforward
