/*
 * Builds relay options that pass each direction's end on as a half-close, and sorts copy errors
 * into expected ends and ones worth noting.
 */
#include "permanent/relay.h"

namespace corvane::permanent {

namespace {

using namespace std::chrono_literals;

constexpr auto kWriteLimit = 30s;

// An aborted operation, a closed descriptor and end of stream are the expected ways a relay
// direction ends.
bool isClosedError(const ErrorCode& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || ec == asio::error::eof;
}

}  // namespace

RelayOptions HalfClosingRelay(std::chrono::nanoseconds idleLimit) {
  RelayOptions options{.onCleanEnd = DirectionEnd::kHalfClose, .onFailure = DirectionEnd::kHalfClose};
  // A zero or negative idleLimit leaves options.limits unset.
  if (idleLimit > std::chrono::nanoseconds::zero()) options.limits = {.idle = idleLimit, .write = kWriteLimit};
  return options;
}

bool IsNotableCopyError(const CopyResult& result) {
  return (result.readError && !isClosedError(result.readError)) ||
         (result.writeError && !isClosedError(result.writeError));
}

}  // namespace corvane::permanent
