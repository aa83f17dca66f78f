#pragma once
// Serving the REST handler over one TLS connection.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>

#include "core/cancel_scope.h"
#include "jump_proxy/api.h"

namespace corvane::devstack {

// Answers requests on the connection until the client closes it, asks for its close, it
// stays idle for a minute, or stop is cancelled. Prints one line per request: method,
// path (without the query) and status; never headers or bodies.
Awaitable<void> ServeApiConnection(Api& api, std::shared_ptr<asio::ssl::context> tls, asio::ip::tcp::socket socket,
                                   CancelScopePtr stop);

}  // namespace corvane::devstack
