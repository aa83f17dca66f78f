#pragma once
// One session's mutual-TLS connection to the jump proxy. Whoever receives a Tunnel owns
// its connection; the multiplexer's bytes are the first to travel on it.

#include <string>

#include "core/stream.h"
#include "core/time.h"

namespace corvane::mtls {

struct Tunnel {
  std::string SessionID;
  std::string UserEmail;
  Stream conn;
  Time createdAt;

  void Close() {
    if (conn) conn.Close();
  }
};

}  // namespace corvane::mtls
