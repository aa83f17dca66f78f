#include "core/blocking.h"

#include <openssl/crypto.h>

namespace corvane {

asio::thread_pool& BlockingPool() {
  // Enough for a few slow calls at once (a firmware query, a file transfer, an HTTP
  // request) without letting blocking work grow without bound.
  static asio::thread_pool pool(4);
  return pool;
}

void EndBlockingWork() { OPENSSL_thread_stop(); }

}  // namespace corvane
