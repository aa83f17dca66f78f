/*
 * A blocking loopback TCP client standing in for an operator. The constructor connects once and
 * leaves fd_ at -1 on any failure. Send loops until every byte is written, and Receive loops until
 * n bytes arrive or the stream ends, fails or times out, so a stalled relay gives a short result
 * instead of hanging.
 */
#include "operator_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace corvane::devstack {

OperatorClient::OperatorClient(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  // The 10 s limits apply to each recv or send call, not to a whole Send or Receive.
  timeval limit{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

OperatorClient::~OperatorClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool OperatorClient::Send(const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL makes writing to a closed peer return an error instead of raising SIGPIPE in
    // the test process.
    const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool OperatorClient::ShutdownSend() { return ::shutdown(fd_, SHUT_WR) == 0; }

std::string OperatorClient::Receive(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

bool OperatorClient::AtEndOfStream() {
  char byte = 0;
  // A byte of data gives false, and so does a timeout or error (-1). Only a clean zero-length read
  // counts as end of stream.
  return ::recv(fd_, &byte, 1, 0) == 0;
}

}  // namespace corvane::devstack
