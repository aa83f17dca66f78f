#pragma once
// The contract every Stream keeps (order, gather writes, deadlines, cancellation, close,
// send-side shutdown), as a value-parametrised suite: a test binary instantiates
// StreamContract with the kinds of stream pair it can make, for example
//
//   INSTANTIATE_TEST_SUITE_P(Yamux, StreamContract, ::testing::Values(StreamKind{"Multiplexed", MakePair}),
//                            testing::StreamKindName);
//
// Deadlines run on a manual clock that each case advances, so no case waits on real time.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "core/stream.h"
#include "testing/manual_time_source.h"
#include "testing/stream_io.h"

namespace corvane::testing {

struct StreamPair {
  Stream a;
  Stream b;
  // Whatever the pair runs on and must outlive it (a multiplexed session, say).
  std::shared_ptr<void> carrier;
};

// A kind of stream pair, and how it legitimately differs from the others.
struct StreamKind {
  const char* name;
  // A connected pair on the calling coroutine's executor whose deadlines follow time.
  std::function<Awaitable<StreamPair>(TimeSourcePtr time)> make;
  // Whether ShutdownSend ends only the send direction; when not, it must fail and leave
  // both directions working.
  bool shutdownSend = true;
  // Closing ends the connection without a TLS close_notify: the peer may read the
  // "stream truncated" error instead of a clean end of stream.
  bool endMayBeTruncated = false;
};

// Printed in test names instead of the bytes of the record.
void PrintTo(const StreamKind& kind, std::ostream* os);
std::string StreamKindName(const ::testing::TestParamInfo<StreamKind>& info);

class StreamContract : public ::testing::TestWithParam<StreamKind> {
 protected:
  Awaitable<StreamPair> pair() { return GetParam().make(clock); }
  void expectEndOfStream(const ErrorCode& ec) const;
  // After the queued handlers ran (so operations started just before are pending),
  // moves the clock on by d.
  Awaitable<void> advance(std::chrono::nanoseconds d);

  asio::io_context io;
  std::shared_ptr<ManualTimeSource> clock = ManualTimeSource::New();
};

}  // namespace corvane::testing
