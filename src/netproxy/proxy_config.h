#pragma once
// The outbound proxy of one tunnel owner, fixed once built.

#include <string>

namespace corvane::netproxy {

// A proxy is in use only when URL is not empty. Password is a secret: it never reaches
// a log line or an error text.
struct ProxyConfig {
  std::string URL;  // scheme "http", "https", "socks5" or "socks5h" (any letter case)
  std::string Username;
  std::string Password;
};

}  // namespace corvane::netproxy
