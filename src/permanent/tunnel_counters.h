#pragma once
// The running figures of one permanent tunnel, shared by its connections, and the
// stream wrapper that keeps them while a connection relays.

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/stream.h"

namespace corvane::permanent {

struct TunnelCounters {
  std::atomic<uint64_t> connections{0};  // connections that reached the relay
  std::atomic<uint64_t> active{0};       // of those, the ones still open
  std::atomic<uint64_t> bytesToTarget{0};
  std::atomic<uint64_t> bytesFromTarget{0};
  std::atomic<uint64_t> refusals{0};  // requests refused or failed before the relay
};

// Which way a tunnel stream's reads flow.
enum class ReadsFlow { kFromTarget, kToTarget };

// inner, counted as one connection of counters while it exists: the bytes read from and
// written to it are added as they pass. Closing acts once; everything else passes
// through.
Stream CountedTunnelStream(Stream inner, std::shared_ptr<TunnelCounters> counters, ReadsFlow reads);

}  // namespace corvane::permanent
