/*
 * Builds both tunnel presets from one template that differs only in keep-alive interval, and
 * checks a Config for values the session cannot run with.
 */
#include "yamux/config.h"

namespace corvane::yamux {

namespace {

Config tunnelConfig(std::chrono::seconds keepAlive) {
  Config c;
  c.acceptBacklog = 512;
  c.enableKeepAlive = true;
  c.keepAliveInterval = keepAlive;
  c.connectionWriteTimeout = std::chrono::seconds(5);
  c.maxStreamWindowSize = 1024 * 1024;
  c.streamCloseTimeout = std::chrono::seconds(300);
  c.streamOpenTimeout = std::chrono::seconds(75);
  return c;
}

}  // namespace

Config SessionTunnelConfig() { return tunnelConfig(std::chrono::seconds(10)); }
Config PersistentTunnelConfig() { return tunnelConfig(std::chrono::seconds(5)); }

Error VerifyConfig(const Config& config) {
  if (config.acceptBacklog == 0) return Error::New("backlog must be positive");
  if (config.maxInboundStreams == 0) return Error::New("inbound stream limit must be positive");
  // The interval matters only when keep-alives are on, so it is checked only then.
  if (config.enableKeepAlive && config.keepAliveInterval <= std::chrono::steady_clock::duration::zero()) {
    return Error::New("keep-alive interval must be positive");
  }
  if (config.connectionWriteTimeout <= std::chrono::steady_clock::duration::zero()) {
    return Error::New("connection write timeout must be positive");
  }
  // The maximum window may not be smaller than the window every stream starts with, since windows
  // only grow from there.
  if (config.maxStreamWindowSize < kInitialStreamWindow) {
    return Errorf("MaxStreamWindowSize must be larger than {}", kInitialStreamWindow);
  }
  return {};
}

}  // namespace corvane::yamux
