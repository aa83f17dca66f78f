#include "jump_proxy/loopback.h"

namespace corvane::devstack {

using tcp = asio::ip::tcp;

Result<tcp::acceptor> ListenLoopback(const asio::any_io_executor& executor) {
  tcp::acceptor acceptor(executor);
  ErrorCode ec;
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind({asio::ip::address_v4::loopback(), 0}, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::FromCode(ec, "listen on 127.0.0.1");
  return acceptor;
}

}  // namespace corvane::devstack
