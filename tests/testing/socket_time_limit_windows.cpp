/*
 * Sets the Winsock receive and send timeouts on the socket's native handle.
 */
#include <winsock2.h>

#include "testing/socket_time_limit.h"

namespace corvane::testing {

void LimitBlockingCalls(boost::asio::ip::tcp::socket& socket, std::chrono::seconds limit) {
  // Windows takes the bound in milliseconds.
  const DWORD bound = static_cast<DWORD>(std::chrono::milliseconds(limit).count());
  // Winsock's setsockopt takes the value as const char*, so the DWORD is passed through a cast;
  // for example, 5 s is passed as 5000.
  const auto* value = reinterpret_cast<const char*>(&bound);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, value, sizeof bound);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, value, sizeof bound);
}

}  // namespace corvane::testing
