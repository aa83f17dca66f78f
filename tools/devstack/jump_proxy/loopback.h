#pragma once
// Listeners on 127.0.0.1 with a port chosen by the kernel.

#include <boost/asio/ip/tcp.hpp>

#include "core/asio.h"
#include "core/error.h"

namespace corvane::devstack {

Result<asio::ip::tcp::acceptor> ListenLoopback(const asio::any_io_executor& executor);

}  // namespace corvane::devstack
