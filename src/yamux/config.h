#pragma once
// Session settings, and the two constructions the tunnels use.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "core/error.h"

namespace corvane::yamux {

// Every stream starts with this window in each direction.
inline constexpr uint32_t kInitialStreamWindow = 256 * 1024;

struct Config {
  // Incoming streams waiting for Accept, and this side's opened streams not yet
  // acknowledged by the peer.
  uint32_t acceptBacklog = 256;
  bool enableKeepAlive = true;
  std::chrono::steady_clock::duration keepAliveInterval = std::chrono::seconds(30);
  // Bound of one connection write, and of the wait for a keep-alive answer.
  std::chrono::steady_clock::duration connectionWriteTimeout = std::chrono::seconds(10);
  uint32_t maxStreamWindowSize = kInitialStreamWindow;
  // A stream this side closed that the peer does not close within this time is reset.
  std::chrono::steady_clock::duration streamCloseTimeout = std::chrono::minutes(5);
  // An opened stream not acknowledged within this time ends the session.
  std::chrono::steady_clock::duration streamOpenTimeout = std::chrono::seconds(75);
  // Receive memory of the whole session: bytes buffered unread plus the windows granted
  // to the peer and not yet used. Window updates that would go past it are withheld (the
  // senders wait), except those that bring a stream back to the initial window, so a
  // stream whose reader keeps up always receives.
  std::size_t receiveBudget = 32 * 1024 * 1024;
  // Streams opened by the peer that exist at once (waiting for Accept, held by the
  // application, or closed by it and waiting for the peer's end); more are reset.
  uint32_t maxInboundStreams = 2048;
};

// The settings of a per-session tunnel and of the persistent agent tunnel.
Config SessionTunnelConfig();
Config PersistentTunnelConfig();

// Rejects settings the protocol cannot run with.
Error VerifyConfig(const Config& config);

}  // namespace corvane::yamux
