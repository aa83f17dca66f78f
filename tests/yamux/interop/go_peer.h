#pragma once
// The HashiCorp yamux peer (peer.go) as a child process. It exits when this handle
// closes its stdin, so a failing test never leaves it behind. The tests name the binary
// their build made (YAMUX_GO_PEER); the benchmarks pass the path they were given.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corvane::yamux::testing {

class GoPeer {
 public:
  GoPeer(const std::string& binary, const std::vector<std::string>& args);
#ifdef YAMUX_GO_PEER
  explicit GoPeer(const std::vector<std::string>& args) : GoPeer(YAMUX_GO_PEER, args) {}
#endif
  ~GoPeer();
  GoPeer(const GoPeer&) = delete;
  GoPeer& operator=(const GoPeer&) = delete;

  // The "ADDR host:port" line of a listening peer.
  std::string ReadAddress();
  // The next line the peer prints (empty once it has exited).
  std::string ReadLine();
  // Exit status, or nullopt when the peer did not exit within limit (it is then killed).
  std::optional<int> Wait(std::chrono::seconds limit);

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  std::optional<int> status_;
};

}  // namespace corvane::yamux::testing
