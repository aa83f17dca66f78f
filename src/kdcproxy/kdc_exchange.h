#pragma once
// One Kerberos exchange with a KDC over TCP: the message with its 4-byte big-endian
// length in front, and the reply read back the same way. A new connection per exchange.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/cancel_scope.h"
#include "core/error.h"
#include "core/time_source.h"

namespace corvane::kdcproxy {

inline constexpr std::chrono::seconds kKdcConnectLimit{5};
inline constexpr std::chrono::seconds kKdcExchangeLimit{10};
inline constexpr std::size_t kMaxKdcReply = 1048576;

// The KDC's reply without its length prefix. Bounded by kKdcConnectLimit to connect and
// kKdcExchangeLimit overall; cancel closes the connection at once.
Awaitable<Result<std::string>> ForwardToKdc(CancelScopePtr cancel, std::string host, uint16_t port, std::string message,
                                            TimeSourcePtr time = DefaultTimeSource());

}  // namespace corvane::kdcproxy
