#pragma once
// An operator's local TCP connection, blocking, every wait bounded by a receive and
// send timeout.

#include <cstdint>
#include <string>

namespace corvane::devstack {

class OperatorClient {
 public:
  // Connects to 127.0.0.1:port; Connected() tells whether it worked.
  explicit OperatorClient(uint16_t port);
  ~OperatorClient();
  OperatorClient(const OperatorClient&) = delete;
  OperatorClient& operator=(const OperatorClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  bool Send(const std::string& data);
  bool ShutdownSend();
  // Exactly n bytes, or fewer when the stream ended, failed or timed out.
  std::string Receive(std::size_t n);
  // True when the peer ended its direction (a clean end of stream) within the timeout.
  bool AtEndOfStream();

 private:
  int fd_ = -1;
};

}  // namespace corvane::devstack
