/*
 * Sets SO_RCVTIMEO and SO_SNDTIMEO on the socket's native handle to limit in whole seconds, passed
 * as a timeval with zero microseconds.
 */
#include <sys/socket.h>
#include <sys/time.h>

#include "testing/socket_time_limit.h"

namespace corvane::testing {

void LimitBlockingCalls(boost::asio::ip::tcp::socket& socket, std::chrono::seconds limit) {
  const timeval bound{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
}

}  // namespace corvane::testing
