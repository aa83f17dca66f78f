#pragma once
// Real outbound proxies for tests, on free loopback ports: tinyproxy (HTTP CONNECT, with
// or without Basic authentication) and microsocks (SOCKS5, with or without a user name
// and password). Each is killed when its handle goes away.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace corvane::testing {

// The credentials the authenticating daemons require.
inline constexpr const char* kProxyUser = "user";
inline constexpr const char* kProxyPassword = "pass";

class ProxyDaemon {
 public:
  // argvFor(port) gives the command line for a port (after writing any config file).
  ProxyDaemon(const std::string& dir, const std::string& name,
              const std::function<std::vector<std::string>(uint16_t)>& argvFor);
  bool Ready() const { return process_ != nullptr; }
  uint16_t Port() const { return port_; }
  // What a daemon that never came up printed.
  std::string Output() const { return lastOutput_; }
  // The daemon's log file, for those that keep one (tinyproxy).
  std::string LogFile() const { return logFile_; }

 private:
  friend std::unique_ptr<ProxyDaemon> StartTinyproxy(const std::string& dir, bool auth);
  std::unique_ptr<Process> process_;
  uint16_t port_ = 0;
  std::string lastOutput_;
  std::string logFile_;
};

// tinyproxy allowing CONNECT to any port and logging connections to LogFile(); with
// Basic authentication (kProxyUser/kProxyPassword) when auth.
std::unique_ptr<ProxyDaemon> StartTinyproxy(const std::string& dir, bool auth);
// microsocks; requiring kProxyUser/kProxyPassword when auth.
std::unique_ptr<ProxyDaemon> StartMicrosocks(const std::string& dir, bool auth);

}  // namespace corvane::testing
