/*
 * Drives the yamux Machine directly, with no socket or real clock: each test feeds raw frames
 * through Receive, calls the machine's stream and timer methods at explicit times offset from
 * kStart, then checks the frames Drain returns and the callbacks the Recorder logged. Because time
 * is passed in, every deadline can be hit to the second. Parameterized suites cover ID exhaustion,
 * acknowledgement, session-ending errors and pending reads; single tests cover windows, budget,
 * limits, timeouts and scheduling.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include <boost/asio/error.hpp>

#include "machine_harness.h"
#include "yamux/errors.h"

namespace corvane::yamux {
namespace {

using namespace std::chrono_literals;
using testing::Data;
using testing::Done;
using testing::Drain;
using testing::Frame;
using testing::Recorder;
using testing::Window;

constexpr uint8_t kData = static_cast<uint8_t>(FrameType::kData);
constexpr uint8_t kWindowUpdate = static_cast<uint8_t>(FrameType::kWindowUpdate);
constexpr uint8_t kPing = static_cast<uint8_t>(FrameType::kPing);
constexpr uint8_t kGoAway = static_cast<uint8_t>(FrameType::kGoAway);

// 1000 h past the clock's epoch; every time in these tests is an offset from it.
const TimePoint kStart = TimePoint() + 1000h;

struct Fixture {
  // config and rec are declared before machine, so both exist when the machine is built with the
  // Recorder as its observer.
  explicit Fixture(Side side, Config c = SessionTunnelConfig(), uint32_t firstOwnId = 0)
      : config(c), machine(side, c, rec, kStart, firstOwnId) {}
  void Feed(const std::vector<uint8_t>& bytes, TimePoint at = kStart) {
    // All bytes go in one Receive, which the pending-read cases depend on.
    machine.Receive(bytes.data(), bytes.size(), at);
  }
  Config config;
  Recorder rec;
  Machine machine;
};

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Opaque user pointers, never dereferenced; they only key the Recorder's maps.
void* const kUserA = reinterpret_cast<void*>(0x10);
void* const kUserB = reinterpret_cast<void*>(0x20);

TEST(YamuxMachine, ClientOpensOddIdsWithSynAndExtraWindow) {
  Fixture f(Side::kClient);
  EXPECT_EQ(f.machine.Open(kUserA, kStart).id, 1u);
  EXPECT_EQ(f.machine.Open(kUserB, kStart).id, 3u);
  auto frames = Drain(f.machine);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].header.type, kWindowUpdate);
  EXPECT_EQ(frames[0].header.flags, kSyn);
  EXPECT_EQ(frames[0].header.streamId, 1u);
  // 786432 is the extra window: 1 MiB maximum minus the 256 KiB initial window.
  EXPECT_EQ(frames[0].header.length, 786432u);
  EXPECT_EQ(frames[1].header.streamId, 3u);
}

TEST(YamuxMachine, ServerOpensEvenIds) {
  Fixture f(Side::kServer);
  EXPECT_EQ(f.machine.Open(kUserA, kStart).id, 2u);
  // Server IDs are even, starting at 2 and stepping by 2.
  EXPECT_EQ(f.machine.Open(kUserA, kStart).id, 4u);
}

struct ExhaustionCase {
  const char* name;
  Side side;
  uint32_t firstOwnId;
  std::vector<uint32_t> opened;  // the IDs still handed out, in order
};

class YamuxMachineExhaustion : public ::testing::TestWithParam<ExhaustionCase> {};

// The last IDs below 0xFFFFFFFE are handed out; then every open fails with "streams
// exhausted" while the session and its streams go on.
TEST_P(YamuxMachineExhaustion, OpensFailOnceTheNextIdWouldReachTheEnd) {
  // Client from 0xFFFFFFFB gets ...FB and ...FD, and the next ID, ...FF, is refused; the server
  // from ...FA gets ...FA and ...FC, and ...FE is refused.
  const ExhaustionCase& c = GetParam();
  Fixture f(c.side, SessionTunnelConfig(), c.firstOwnId);
  for (uint32_t id : c.opened) {
    const auto opened = f.machine.Open(kUserA, kStart);
    EXPECT_FALSE(opened.ec) << opened.ec.message();
    EXPECT_EQ(opened.id, id);
  }
  // Two attempts show that the refusal repeats and queues nothing.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto refused = f.machine.Open(kUserB, kStart);
    EXPECT_EQ(refused.ec, Errc::streams_exhausted);
    EXPECT_EQ(refused.ec.message(), "streams exhausted");
  }
  EXPECT_FALSE(f.machine.IsEnded());
  auto frames = Drain(f.machine);
  ASSERT_EQ(frames.size(), c.opened.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].header.flags, kSyn);
    EXPECT_EQ(frames[i].header.streamId, c.opened[i]);
  }
  // The last stream handed out still completes its handshake.
  f.Feed(Window(c.opened.back(), kAck, 0));
  EXPECT_EQ(f.machine.Inspect(c.opened.back())->state, StreamState::kEstablished);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, YamuxMachineExhaustion,
    ::testing::Values(ExhaustionCase{"Client", Side::kClient, 0xFFFFFFFBu, {0xFFFFFFFBu, 0xFFFFFFFDu}},
                      ExhaustionCase{"Server", Side::kServer, 0xFFFFFFFAu, {0xFFFFFFFAu, 0xFFFFFFFCu}}),
    [](const ::testing::TestParamInfo<ExhaustionCase>& info) { return info.param.name; });

TEST(YamuxMachine, AcceptAnswersWithAckAndExtraWindow) {
  Fixture f(Side::kClient);
  // Their SYN brings 786432 extra, so our send window is 262144 + 786432 = 1048576.
  f.Feed(Window(2, kSyn, 786432));
  EXPECT_EQ(f.rec.incoming, 1);
  ASSERT_EQ(f.machine.Accept(kUserA), 2u);
  auto frames = Drain(f.machine);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header.flags, kAck);
  EXPECT_EQ(frames[0].header.length, 786432u);
  EXPECT_EQ(f.machine.Inspect(2)->sendWindow, 1048576u);
  EXPECT_EQ(f.machine.Inspect(2)->state, StreamState::kEstablished);
}

// Whatever reached us before Accept (data, the peer's FIN), the first frame this side
// sends on the stream carries the acknowledgement, and no later frame repeats it: a peer
// that never sees its stream acknowledged ends the whole session at its open timeout.
struct AckCase {
  const char* name;
  std::vector<uint8_t> beforeAccept;  // one Receive
};

class YamuxMachineAck : public ::testing::TestWithParam<AckCase> {};

TEST_P(YamuxMachineAck, FirstFrameOnTheStreamCarriesTheOnlyAck) {
  Fixture f(Side::kClient);
  f.Feed(GetParam().beforeAccept);
  ASSERT_EQ(f.machine.Accept(kUserA), 2u);
  std::vector<Frame> sent = Drain(f.machine);
  std::vector<uint8_t> buf(64 * 1024);
  // The first read takes any buffered data and the second can see end of stream; CloseStream then
  // sends our FIN.
  f.machine.StartRead(2, buf.data(), buf.size());
  f.machine.StartRead(2, buf.data(), buf.size());
  f.machine.CloseStream(2, kStart);
  // Frames sent at Accept and after the close are checked together.
  for (Frame& fr : Drain(f.machine)) sent.push_back(std::move(fr));
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().header.flags & kAck, kAck) << "the first frame acknowledges";
  const auto acks =
      std::count_if(sent.begin(), sent.end(), [](const Frame& fr) { return (fr.header.flags & kAck) != 0; });
  EXPECT_EQ(acks, 1);
  EXPECT_EQ(sent.back().header.flags & kFin, kFin) << "the stream is closed our way too";
  EXPECT_FALSE(f.machine.IsEnded());
}

INSTANTIATE_TEST_SUITE_P(Cases, YamuxMachineAck,
                         ::testing::Values(AckCase{"Syn", Window(2, kSyn, 0)},
                                           AckCase{"SynAndData", concat(Window(2, kSyn, 0), Data(2, 10))},
                                           AckCase{"SynDataAndFin",
                                                   concat(concat(Window(2, kSyn, 0), Data(2, 10)), Window(2, kFin, 0))},
                                           AckCase{"SynWithFin", Window(2, kSyn | kFin, 0)},
                                           AckCase{"SynWithDataAndFin", Data(2, 300, kSyn | kFin)}),
                         [](const auto& info) { return std::string(info.param.name); });

struct EndCase {
  const char* name;
  std::vector<uint8_t> bytes;
  Errc reason;
  bool goAway;
};

class YamuxMachineEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(YamuxMachineEnds, SessionEndsWithReason) {
  Fixture f(Side::kClient);
  f.Feed(GetParam().bytes);
  ASSERT_TRUE(f.machine.IsEnded());
  EXPECT_TRUE(Is(f.rec.ended, make_error_code(GetParam().reason))) << f.rec.ended.Text();
  auto frames = Drain(f.machine);
  // Protocol errors detected on our side queue one go-away with code 1; header errors and their
  // go-aways send nothing.
  if (GetParam().goAway) {
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].header.type, kGoAway);
    EXPECT_EQ(frames[0].header.length, 1u);
  } else {
    EXPECT_TRUE(frames.empty());
  }
}

std::vector<uint8_t> withVersion(std::vector<uint8_t> frame, uint8_t version) {
  // Byte 0 is the version field.
  frame[0] = version;
  return frame;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, YamuxMachineEnds,
    ::testing::Values(
        EndCase{"Version1", withVersion(testing::Encode(kPing, kSyn, 0, 1), 1), Errc::invalid_version, false},
        EndCase{"Type4", testing::Encode(4, 0, 0, 0), Errc::invalid_msg_type, false},
        EndCase{"FrameBeyondInitialWindow", concat(Window(2, kSyn, 0), Data(2, 300 * 1024)), Errc::recv_window_exceeded,
                true},
        EndCase{"DuplicateSyn", concat(Window(2, kSyn, 0), Window(2, kSyn, 0)), Errc::duplicate_stream, true},
        EndCase{"SecondFin", concat(Window(2, kSyn | kFin, 0), Window(2, kFin, 0)), Errc::unexpected_flag, true},
        EndCase{"SynWithOurOwnParity", Window(1, kSyn, 0), Errc::wrong_side_stream_id, true},
        EndCase{"SynForStreamZero", Window(0, kSyn, 0), Errc::wrong_side_stream_id, true},
        EndCase{"GoAwayProtocolError", testing::Encode(kGoAway, 0, 0, 1), Errc::remote_protocol_error, false},
        EndCase{"GoAwayInternalError", testing::Encode(kGoAway, 0, 0, 2), Errc::remote_internal_error, false},
        EndCase{"GoAwayUnknown", testing::Encode(kGoAway, 0, 0, 9), Errc::unexpected_go_away, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(YamuxMachine, FrameOf300KiBIsAcceptedAfterTheAckWindowUpdate) {
  Fixture f(Side::kClient);
  // Accept's ACK grants the extra 786432, so 300 KiB now fits.
  f.Feed(Window(2, kSyn, 0));
  ASSERT_EQ(f.machine.Accept(kUserA), 2u);
  Drain(f.machine);
  f.Feed(Data(2, 300 * 1024));
  EXPECT_FALSE(f.machine.IsEnded());
  EXPECT_EQ(f.machine.Inspect(2)->buffered, 300u * 1024);
  // 1048576 - 307200 = 741376 left in the window.
  EXPECT_EQ(f.machine.Inspect(2)->recvWindow, 1048576u - 300 * 1024);
}

TEST(YamuxMachine, FullBacklogRefusesWithRst) {
  Fixture f(Side::kClient);
  // SYNs for IDs 2 to 1026: the first 512 are reported, and the 513th (1026) is reset.
  for (uint32_t i = 1; i <= 513; ++i) f.Feed(Window(2 * i, kSyn, 0));
  EXPECT_EQ(f.rec.incoming, 512);
  auto frames = Drain(f.machine);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header.flags, kRst);
  EXPECT_EQ(frames[0].header.streamId, 1026u);
  // Accepting one makes room again.
  ASSERT_EQ(f.machine.Accept(kUserA), 2u);
  // Accepting stream 2 freed a slot, so 1028 is reported.
  f.Feed(Window(1028, kSyn, 0));
  EXPECT_EQ(f.rec.incoming, 513);
}

// Frames this side sent on one stream.
std::vector<Frame> on(uint32_t id, const std::vector<Frame>& frames) {
  std::vector<Frame> out;
  for (const Frame& fr : frames) {
    if (fr.header.streamId == id) out.push_back(fr);
  }
  return out;
}

// The receive budget counts bytes buffered unread plus windows granted and unused. Past
// it, updates are held back except those that refill a drained stream to the initial
// window; room freed by a reader goes to the streams held back.
TEST(YamuxMachine, BudgetWithholdsWindowUpdatesUntilReadersDrain) {
  constexpr uint32_t kMiB = 1024 * 1024;
  Config c = SessionTunnelConfig();
  c.enableKeepAlive = false;
  // 1 MiB of buffered bytes plus unused granted windows.
  c.receiveBudget = kMiB;
  Fixture f(Side::kClient, c);
  f.Feed(Window(2, kSyn, 0));
  ASSERT_EQ(f.machine.Accept(kUserA), 2u);
  auto sent = Drain(f.machine);
  ASSERT_EQ(sent.size(), 1u);
  // With nothing buffered, A's acknowledgement carries the full 786432.
  EXPECT_EQ(sent[0].header.length, 786432u) << "within the budget: the full window";
  // 1 MiB fills A's window and spends the whole budget.
  f.Feed(Data(2, kMiB));  // A's reader does not read: the budget is spent
  EXPECT_EQ(f.machine.BufferedBytes(), kMiB);

  f.Feed(Window(4, kSyn, 0));
  ASSERT_EQ(f.machine.Accept(kUserB), 4u);
  sent = Drain(f.machine);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.flags, kAck);
  EXPECT_EQ(sent[0].header.length, 0u) << "past the budget: acknowledged, no extra window";

  // B's reader keeps up: each time it drains its stream, the initial window comes back.
  std::vector<uint8_t> buf(kMiB);
  for (int round = 0; round < 3; ++round) {
    // Each round B receives its initial window, its read drains it, and the update refills exactly
    // that much. A's 1 MiB stays buffered throughout.
    f.Feed(Data(4, kInitialStreamWindow));
    f.machine.StartRead(4, buf.data(), buf.size());
    sent = Drain(f.machine);
    ASSERT_EQ(sent.size(), 1u) << "round " << round;
    EXPECT_EQ(sent[0].header.length, kInitialStreamWindow);
    EXPECT_EQ(f.machine.BufferedBytes(), kMiB);
  }

  // A's sender is done and its reader drains: the room goes to B, none to A.
  f.Feed(Window(2, kFin, 0));
  f.machine.StartRead(2, buf.data(), buf.size());
  EXPECT_EQ(f.rec.reads[kUserA].at(0).n, kMiB);
  sent = Drain(f.machine);
  EXPECT_TRUE(on(2, sent).empty());
  ASSERT_EQ(on(4, sent).size(), 1u);
  // B's window grows from kInitialStreamWindow to the 1 MiB the drained budget now allows.
  EXPECT_EQ(on(4, sent)[0].header.length, kMiB - kInitialStreamWindow);
  EXPECT_EQ(f.machine.Inspect(4)->recvWindow, kMiB);
  EXPECT_EQ(f.machine.BufferedBytes(), 0u);
}

// Streams the peer opens past the limit are reset, once the limit is reached the
// observer hears of it once, and a stream that ends makes room again. Streams this
// side opens do not count.
TEST(YamuxMachine, InboundStreamsPastTheLimitAreReset) {
  Config c = SessionTunnelConfig();
  c.maxInboundStreams = 3;
  Fixture f(Side::kClient, c);
  // With a limit of 3, streams 2, 4 and 6 are reported, 8 and 10 are reset, and the limit is
  // reported once.
  for (uint32_t id : {2u, 4u, 6u, 8u, 10u}) f.Feed(Window(id, kSyn, 0));
  EXPECT_EQ(f.rec.incoming, 3);
  EXPECT_EQ(f.rec.limitReached, 1);
  auto sent = Drain(f.machine);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header.flags, kRst);
  EXPECT_EQ(sent[0].header.streamId, 8u);
  EXPECT_EQ(sent[1].header.streamId, 10u);
  // Our own open is not counted against the inbound limit.
  EXPECT_FALSE(f.machine.Open(kUserB, kStart).ec);

  ASSERT_EQ(f.machine.Accept(kUserA), 2u);
  f.machine.CloseStream(2, kStart);
  Drain(f.machine);  // our FIN goes out; the peer's ends the stream
  // Our FIN and then theirs end stream 2, which frees a place for 12.
  f.Feed(Window(2, kFin, 0));
  f.Feed(Window(12, kSyn, 0));
  EXPECT_EQ(f.rec.incoming, 4);
  f.Feed(Window(14, kSyn, 0));
  // Reaching the limit again, at 14, reports it a second time.
  EXPECT_EQ(f.rec.limitReached, 2);
  EXPECT_EQ(on(14, Drain(f.machine)).at(0).header.flags, kRst);
  EXPECT_FALSE(f.machine.IsEnded());
}

TEST(YamuxMachine, PingIsAnsweredWithTheSameValue) {
  Fixture f(Side::kClient);
  f.Feed(testing::Encode(kPing, kSyn, 0, 7));
  auto frames = Drain(f.machine);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header.type, kPing);
  EXPECT_EQ(frames[0].header.flags, kAck);
  // The ping's value is echoed back in the length field.
  EXPECT_EQ(frames[0].header.length, 7u);
}

TEST(YamuxMachine, KeepAlivePingsAndTimesOutWithoutAnswer) {
  Fixture f(Side::kClient);
  // The first ping is due 10 s after start.
  EXPECT_EQ(f.machine.NextDeadline(), kStart + 10s);
  f.machine.Tick(kStart + 9s);
  EXPECT_TRUE(Drain(f.machine).empty());
  f.machine.Tick(kStart + 10s);
  auto frames = Drain(f.machine);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header.flags, kSyn);
  // Answered: the next ping follows one interval after the first.
  f.Feed(testing::Encode(kPing, kAck, 0, frames[0].header.length), kStart + 11s);
  // 20 s is one interval after the first ping at 10 s, not after the answer at 11 s.
  EXPECT_EQ(f.machine.NextDeadline(), kStart + 20s);
  f.machine.Tick(kStart + 20s);
  frames = Drain(f.machine);
  ASSERT_EQ(frames.size(), 1u);
  // Not answered within the connection write timeout.
  f.machine.Tick(kStart + 24s);
  EXPECT_FALSE(f.machine.IsEnded());
  // The unanswered ping sent at 20 s ends the session at 25 s, 5 s later.
  f.machine.Tick(kStart + 25s);
  ASSERT_TRUE(f.machine.IsEnded());
  EXPECT_TRUE(Is(f.rec.ended, make_error_code(Errc::keepalive_timeout)));
}

TEST(YamuxMachine, UnacknowledgedOpenEndsSessionAfterOpenTimeout) {
  Config c = SessionTunnelConfig();
  c.enableKeepAlive = false;
  Fixture g(Side::kClient, c);
  ASSERT_EQ(g.machine.Open(kUserA, kStart).id, 1u);
  // With keep-alive off, the only deadline is the unacknowledged open's, 75 s after it.
  EXPECT_EQ(g.machine.NextDeadline(), kStart + 75s);
  g.machine.Tick(kStart + 74s);
  EXPECT_FALSE(g.machine.IsEnded());
  g.machine.Tick(kStart + 75s);
  ASSERT_TRUE(g.machine.IsEnded());
  EXPECT_TRUE(Is(g.rec.ended, make_error_code(Errc::stream_open_timeout)));
  EXPECT_TRUE(Drain(g.machine).empty()) << "no go-away on an open timeout";
}

TEST(YamuxMachine, AcknowledgedOpenDoesNotTimeOut) {
  Config c = SessionTunnelConfig();
  c.enableKeepAlive = false;
  Fixture f(Side::kClient, c);
  ASSERT_EQ(f.machine.Open(kUserA, kStart).id, 1u);
  // The ACK at kStart clears the open deadline, so even 80 s later the session lives.
  f.Feed(Window(1, kAck, 786432));
  f.machine.Tick(kStart + 80s);
  EXPECT_FALSE(f.machine.IsEnded());
  EXPECT_EQ(f.machine.Inspect(1)->state, StreamState::kEstablished);
}

TEST(YamuxMachine, OpensBeyondBacklogWaitForAcknowledgement) {
  Config c = SessionTunnelConfig();
  c.acceptBacklog = 2;
  Fixture f(Side::kClient, c);
  EXPECT_EQ(f.machine.Open(kUserA, kStart).id, 1u);
  EXPECT_EQ(f.machine.Open(kUserA, kStart).id, 3u);
  const auto third = f.machine.Open(kUserA, kStart);
  // A backlog of 2 counts our opens not yet acknowledged; the third is refused and uses no ID.
  EXPECT_EQ(third.ec, boost::system::errc::resource_unavailable_try_again);
  f.Feed(Window(1, kAck, 0));
  EXPECT_EQ(f.rec.slotsFreed, 1);
  // Stream 1's ACK frees a slot, reported once, and the next open gets 5.
  EXPECT_EQ(f.machine.Open(kUserA, kStart).id, 5u);
}

TEST(YamuxMachine, ClosedStreamIsResetAfterCloseTimeout) {
  Config c = SessionTunnelConfig();
  c.enableKeepAlive = false;
  Fixture f(Side::kClient, c);
  f.Feed(Window(2, kSyn, 0));
  ASSERT_EQ(f.machine.Accept(kUserA), 2u);
  f.machine.CloseStream(2, kStart);
  auto frames = Drain(f.machine);
  ASSERT_EQ(frames.size(), 1u);
  // The first frame on the accepted stream carries both our ACK and our FIN.
  EXPECT_EQ(frames[0].header.flags, kAck | kFin);
  // Without the peer's FIN, a 300 s close deadline is set.
  EXPECT_EQ(f.machine.NextDeadline(), kStart + 300s);
  f.machine.Tick(kStart + 300s);
  frames = Drain(f.machine);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header.flags, kRst);
  EXPECT_EQ(f.machine.StreamCount(), 0u);
}

TEST(YamuxMachine, BothFinsForgetTheStream) {
  Config c = SessionTunnelConfig();
  c.enableKeepAlive = false;
  Fixture f(Side::kClient, c);
  f.Feed(Window(2, kSyn, 0));
  ASSERT_EQ(f.machine.Accept(kUserA), 2u);
  f.machine.CloseStream(2, kStart);
  Drain(f.machine);
  f.Feed(Window(2, kFin, 0));
  // Both FINs remove the stream at once, which leaves no deadline to fire.
  EXPECT_EQ(f.machine.StreamCount(), 0u);
  f.machine.Tick(kStart + 300s);
  EXPECT_TRUE(Drain(f.machine).empty()) << "no reset for a stream closed both ways";
}

TEST(YamuxMachine, HalfCloseDeliversDataThenEndOfStreamAndKeepsWriting) {
  Fixture f(Side::kClient);
  f.Feed(Window(2, kSyn, 0));
  ASSERT_EQ(f.machine.Accept(kUserA), 2u);
  f.Feed(concat(Data(2, 10), Window(2, kFin, 0)));
  uint8_t buf[64];
  f.machine.StartRead(2, buf, sizeof buf);
  f.machine.StartRead(2, buf, sizeof buf);
  ASSERT_EQ(f.rec.reads[kUserA].size(), 2u);
  // The first read gets the 10 bytes and the second gets end of stream.
  EXPECT_EQ(f.rec.reads[kUserA][0].n, 10u);
  EXPECT_EQ(f.rec.reads[kUserA][1].ec, boost::asio::error::eof);
  f.machine.StartWrite(2, buf, 5);
  Drain(f.machine);
  ASSERT_EQ(f.rec.writes[kUserA].size(), 1u);
  // Only their direction is closed, so our 5-byte write still completes.
  EXPECT_EQ(f.rec.writes[kUserA][0].n, 5u);
}

TEST(YamuxMachine, ResetFailsPendingReadAndLaterWrites) {
  Fixture f(Side::kClient);
  f.Feed(Window(2, kSyn, 0));
  ASSERT_EQ(f.machine.Accept(kUserA), 2u);
  uint8_t buf[8];
  f.machine.StartRead(2, buf, sizeof buf);
  f.Feed(Window(2, kRst, 0));
  ASSERT_EQ(f.rec.reads[kUserA].size(), 1u);
  // The reset fails the waiting read.
  EXPECT_EQ(f.rec.reads[kUserA][0].ec, make_error_code(Errc::connection_reset));
  f.machine.StartWrite(2, buf, sizeof buf);
  // A write after the reset completes at once with the same error.
  EXPECT_EQ(f.rec.writes[kUserA].at(0).ec, make_error_code(Errc::connection_reset));
}

// A pending read takes the payload of every frame of one Receive, up to its size, and
// completes once; what does not fit waits for the next read. A reset or the end of the
// stream in the same Receive comes after the data.
struct PendingReadCase {
  const char* name;
  std::size_t readSize;
  std::vector<uint8_t> frames;
  Done first;
  std::size_t buffered;        // left for later reads after the first
  std::optional<Done> second;  // the next read, when it completes at once
};

class YamuxMachinePendingRead : public ::testing::TestWithParam<PendingReadCase> {};

TEST_P(YamuxMachinePendingRead, TakesTheFramesOfOneReceive) {
  const PendingReadCase& c = GetParam();
  Fixture f(Side::kClient);
  f.Feed(Window(2, kSyn, 0));
  ASSERT_EQ(f.machine.Accept(kUserA), 2u);
  std::vector<uint8_t> buf(c.readSize, 0);
  f.machine.StartRead(2, buf.data(), buf.size());
  f.Feed(c.frames);
  ASSERT_EQ(f.rec.reads[kUserA].size(), 1u) << "one completion for the whole Receive";
  EXPECT_EQ(f.rec.reads[kUserA][0].n, c.first.n);
  EXPECT_EQ(f.rec.reads[kUserA][0].ec, c.first.ec);
  // Every delivered byte must be a payload byte (0xAB), so no header bytes leak into the data.
  EXPECT_EQ(std::count(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(c.first.n), 0xAB),
            static_cast<std::ptrdiff_t>(c.first.n));
  const auto info = f.machine.Inspect(2);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->buffered, c.buffered);
  f.machine.StartRead(2, buf.data(), buf.size());
  ASSERT_EQ(f.rec.reads[kUserA].size(), c.second ? 2u : 1u);
  if (!c.second) return;
  EXPECT_EQ(f.rec.reads[kUserA][1].n, c.second->n);
  EXPECT_EQ(f.rec.reads[kUserA][1].ec, c.second->ec);
}

INSTANTIATE_TEST_SUITE_P(Cases, YamuxMachinePendingRead,
                         ::testing::Values(PendingReadCase{"ThreeFramesFitOneRead",
                                                           100,
                                                           concat(concat(Data(2, 10), Data(2, 20)), Data(2, 30)),
                                                           {60, {}},
                                                           0,
                                                           std::nullopt},
                                           PendingReadCase{"OverflowWaitsForTheNextRead",
                                                           25,
                                                           concat(concat(Data(2, 10), Data(2, 20)), Data(2, 30)),
                                                           {25, {}},
                                                           35,
                                                           Done{25, {}}},
                                           PendingReadCase{"EndOfStreamAfterTheData",
                                                           100,
                                                           concat(Data(2, 10), Window(2, kFin, 0)),
                                                           {10, {}},
                                                           0,
                                                           Done{0, boost::asio::error::eof}},
                                           PendingReadCase{"ResetAfterTheData",
                                                           100,
                                                           concat(Data(2, 10), Window(2, kRst, 0)),
                                                           {10, {}},
                                                           0,
                                                           Done{0, make_error_code(Errc::connection_reset)}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(YamuxMachine, FramesForUnknownStreamsAreDiscarded) {
  Fixture f(Side::kClient);
  // Data for 40 and a window update for 42 refer to unknown streams. The data's 100-byte payload
  // is skipped so parsing stays in step with the ping after it.
  f.Feed(concat(concat(Data(40, 100), Window(42, 0, 5)), testing::Encode(kPing, kSyn, 0, 3)));
  EXPECT_FALSE(f.machine.IsEnded());
  EXPECT_EQ(f.machine.StreamCount(), 0u);
  auto frames = Drain(f.machine);
  ASSERT_EQ(frames.size(), 1u) << "the ping after the discarded payload is parsed";
  EXPECT_EQ(frames[0].header.length, 3u);
}

TEST(YamuxMachine, PayloadAfterThePeersFinIsDiscarded) {
  Fixture f(Side::kClient);
  f.Feed(concat(concat(Window(2, kSyn, 0), Data(2, 10, kFin)), Data(2, 20)));
  EXPECT_FALSE(f.machine.IsEnded());
  // The FIN frame's 10 bytes are buffered, and the 20 sent after it are dropped without ending the
  // session.
  EXPECT_EQ(f.machine.Inspect(2)->buffered, 10u) << "the FIN frame's own payload counts, later payload not";
}

TEST(YamuxMachine, ReceiveHandlesAnySplit) {
  Fixture f(Side::kClient);
  auto bytes = concat(concat(Window(2, kSyn, 0), Data(2, 1000)), testing::Encode(kPing, kSyn, 0, 9));
  // One byte per Receive: partial headers and payloads must carry over between calls.
  for (uint8_t b : bytes) f.machine.Receive(&b, 1, kStart);
  EXPECT_EQ(f.machine.Inspect(2)->buffered, 1000u);
  EXPECT_EQ(Drain(f.machine).size(), 1u);
}

TEST(YamuxMachine, WritesStopAtZeroWindowAndResumeOnUpdate) {
  Fixture f(Side::kClient);
  ASSERT_EQ(f.machine.Open(kUserA, kStart).id, 1u);
  std::vector<uint8_t> data(300 * 1024, 1);
  std::size_t sent = 0;
  // A write may complete in part; the loop stops when a StartWrite completes nothing, meaning the
  // window is spent.
  for (int i = 0; i < 100 && sent < data.size(); ++i) {
    const std::size_t before = f.rec.writes[kUserA].size();
    f.machine.StartWrite(1, data.data() + sent, data.size() - sent);
    for (const auto& fr : Drain(f.machine)) EXPECT_LE(fr.payload.size(), kMaxDataFrame);
    if (f.rec.writes[kUserA].size() == before) break;  // waiting on the window
    sent += f.rec.writes[kUserA].back().n;
  }
  // Before the ACK, the stream may send only its 256 KiB initial window.
  EXPECT_EQ(sent, 256u * 1024);
  EXPECT_EQ(f.machine.Inspect(1)->sendWindow, 0u);
  f.Feed(Window(1, kAck, 4096));
  auto frames = Drain(f.machine);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header.length, 4096u);
  // The 4096-byte update releases exactly one 4096-byte frame and one completion of that size.
  EXPECT_EQ(f.rec.writes[kUserA].back().n, 4096u);
}

TEST(YamuxMachine, WindowUpdateOnlyAfterHalfTheMaximumIsRead) {
  Config c = SessionTunnelConfig();
  c.enableKeepAlive = false;
  Fixture f(Side::kClient, c);
  f.Feed(Window(2, kSyn, 0));
  ASSERT_EQ(f.machine.Accept(kUserA), 2u);
  Drain(f.machine);
  f.Feed(Data(2, 600 * 1024));
  std::vector<uint8_t> buf(600 * 1024);
  f.machine.StartRead(2, buf.data(), 500 * 1024);
  // 500 KiB read is below half of the 1 MiB maximum (512 KiB), so no update is sent yet.
  EXPECT_TRUE(Drain(f.machine).empty()) << "500 KiB read: increment below half the window";
  f.machine.StartRead(2, buf.data(), 100 * 1024);
  auto frames = Drain(f.machine);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header.flags, 0);
  // 600 KiB is now past half, so one update without flags returns all 600 KiB and the window is
  // back at 1 MiB.
  EXPECT_EQ(frames[0].header.length, 600u * 1024);
  EXPECT_EQ(f.machine.Inspect(2)->recvWindow, 1048576u);
}

TEST(YamuxMachine, DataIsSplitAndStreamsTakeTurns) {
  Fixture f(Side::kClient);
  ASSERT_EQ(f.machine.Open(kUserA, kStart).id, 1u);
  ASSERT_EQ(f.machine.Open(kUserB, kStart).id, 3u);
  Drain(f.machine);
  std::vector<uint8_t> a(40000, 'a'), b(40000, 'b');
  f.machine.StartWrite(1, a.data(), a.size());
  f.machine.StartWrite(3, b.data(), b.size());
  // Room for exactly four full data frames with their headers.
  std::vector<uint8_t> out(4 * (kHeaderSize + kMaxDataFrame));
  const std::size_t n = f.machine.Produce(out.data(), out.size());
  EXPECT_EQ(n, out.size());
  std::vector<uint32_t> order;
  for (std::size_t at = 0; at < n;) {
    const Header h = DecodeHeader(out.data() + at);
    EXPECT_EQ(h.length, kMaxDataFrame);
    order.push_back(h.streamId);
    at += kHeaderSize + h.length;
  }
  // Full-size frames alternate between the two streams.
  EXPECT_EQ(order, (std::vector<uint32_t>{1, 3, 1, 3}));
  // A's write completes with the two frames that went out.
  EXPECT_EQ(f.rec.writes[kUserA].at(0).n, 2 * kMaxDataFrame);
}

TEST(YamuxMachine, ControlFramesGoAheadOfData) {
  Fixture f(Side::kClient);
  ASSERT_EQ(f.machine.Open(kUserA, kStart).id, 1u);
  Drain(f.machine);
  std::vector<uint8_t> a(1000, 'a');
  f.machine.StartWrite(1, a.data(), a.size());
  f.Feed(testing::Encode(kPing, kSyn, 0, 5));
  auto frames = Drain(f.machine);
  ASSERT_EQ(frames.size(), 2u);
  // The ping's answer, queued after the data, is sent ahead of it.
  EXPECT_EQ(frames[0].header.type, kPing);
  EXPECT_EQ(frames[1].header.type, kData);
}

TEST(YamuxMachine, NormalGoAwayStopsOpensOnly) {
  Fixture f(Side::kClient);
  f.Feed(testing::Encode(kGoAway, 0, 0, 0));
  EXPECT_FALSE(f.machine.IsEnded());
  // Go-away code 0 does not end the session: our opens fail while the peer's still arrive.
  EXPECT_EQ(f.machine.Open(kUserA, kStart).ec, make_error_code(Errc::remote_go_away));
  f.Feed(Window(2, kSyn, 0));
  EXPECT_EQ(f.machine.Accept(kUserA), 2u);
}

TEST(YamuxMachine, ShutdownEndsStreamsWithoutGoAway) {
  Fixture f(Side::kClient);
  ASSERT_EQ(f.machine.Open(kUserA, kStart).id, 1u);
  uint8_t buf[4];
  f.machine.StartRead(1, buf, sizeof buf);
  // A zero-byte write left waiting, whose completion is checked below.
  f.machine.StartWrite(1, buf, 0);
  f.machine.Shutdown(MakeError(Errc::session_shutdown));
  // Shutdown sends nothing: no go-away and no FIN.
  EXPECT_TRUE(Drain(f.machine).empty());
  // A waiting read ends as end of stream, while a waiting write fails with the shutdown reason.
  EXPECT_EQ(f.rec.reads[kUserA].at(0).ec, boost::asio::error::eof);
  EXPECT_EQ(f.rec.writes[kUserA].at(0).ec, make_error_code(Errc::session_shutdown));
  EXPECT_EQ(f.machine.Open(kUserA, kStart).ec, make_error_code(Errc::session_shutdown));
  f.machine.CloseStream(1, kStart);
  // After shutdown, CloseStream drops the stream at once.
  EXPECT_EQ(f.machine.StreamCount(), 0u);
}

}  // namespace
}  // namespace corvane::yamux
