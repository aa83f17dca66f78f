#pragma once
// The session state machine: every rule of the multiplexing protocol, without I/O.
//
// A driver feeds it the peer's bytes (Receive), pulls the frames to send (Produce),
// passes time (Tick / NextDeadline) and forwards the application's stream operations.
// Results come back through the Observer, synchronously from within those calls; an
// observer must not call back into the machine (post completions instead).
//
// Reads and writes work on the application's own buffers: received payload goes
// straight into a waiting read (or a pooled chunk queue), and Produce copies pending
// write data straight into the output, so steady-state traffic allocates nothing.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "yamux/chunk_queue.h"
#include "yamux/config.h"
#include "yamux/frame.h"

namespace corvane::yamux {

using TimePoint = std::chrono::steady_clock::time_point;

enum class Side { kClient, kServer };

enum class StreamState : uint8_t {
  kSynSent,
  kSynReceived,
  kEstablished,
  kLocalClose,
  kRemoteClose,
  kClosed,
  kReset,
};

// Largest payload of one data frame: one bulk stream cannot hold the connection for
// longer than one TLS record.
inline constexpr std::size_t kMaxDataFrame = 16 * 1024;
// Stream IDs at or above this are never opened.
inline constexpr uint32_t kMaxStreamId = 0xFFFFFFFE;

class Observer {
 public:
  virtual ~Observer() = default;
  // A read or write started with StartRead/StartWrite finished; user is the stream's.
  virtual void ReadDone(void* user, std::size_t n, ErrorCode ec) = 0;
  virtual void WriteDone(void* user, std::size_t n, ErrorCode ec) = 0;
  // Accept may now return a stream (or the session ended).
  virtual void IncomingStream() = 0;
  // An open that had to wait for an acknowledgement slot may retry.
  virtual void OpenSlotFreed() = 0;
  // The peer has as many streams open as the limit allows: this and every further new
  // stream is reset until some end. Called once each time the limit is reached.
  virtual void InboundLimitReached(uint32_t limit) = 0;
  // Produce has something to write.
  virtual void OutputReady() = 0;
  // The session is over; Produce may still return a last go-away frame.
  virtual void Ended(const Error& reason) = 0;
};

struct StreamInfo {
  StreamState state;
  uint32_t sendWindow;
  uint32_t recvWindow;
  std::size_t buffered;
};

class Machine {
 public:
  // firstOwnId: the first ID this side opens, of its parity; 0 starts where the protocol
  // does (1 or 2). Only tests start elsewhere, to reach the end of the ID space.
  Machine(Side side, const Config& config, Observer& observer, TimePoint now, uint32_t firstOwnId = 0);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The peer's bytes, split anywhere.
  void Receive(const uint8_t* data, std::size_t n, TimePoint now);
  // Writes frames into out (capacity at least kHeaderSize); returns the bytes written.
  std::size_t Produce(uint8_t* out, std::size_t capacity);
  bool HasOutput() const;

  void Tick(TimePoint now);
  // The next time Tick has work; nullopt when no timer runs.
  std::optional<TimePoint> NextDeadline() const;

  // Opens a stream: its ID, or an error ("streams exhausted", "session shutdown", ...),
  // or resource_unavailable_try_again while the acknowledgement slots are all taken
  // (retry after OpenSlotFreed).
  struct OpenResult {
    uint32_t id = 0;
    ErrorCode ec;
  };
  OpenResult Open(void* user, TimePoint now);
  // The oldest stream waiting in the backlog, acknowledged now; nullopt when none.
  std::optional<uint32_t> Accept(void* user);

  // Ends the session without a go-away frame: the local close ("session shutdown"), or
  // the driver's connection failure.
  void Shutdown(const Error& reason);
  bool IsEnded() const { return ended_; }
  const Error& EndReason() const { return endReason_; }

  // The application's side of a stream it holds (from Open or Accept).
  void StartRead(uint32_t id, uint8_t* buffer, std::size_t n);
  void CancelRead(uint32_t id);
  void StartWrite(uint32_t id, const uint8_t* data, std::size_t n);
  void CancelWrite(uint32_t id);
  // The application has nothing more to send but still reads: FIN, and the stream close
  // timer (the peer must finish within it). Later writes fail.
  void ShutdownStream(uint32_t id, TimePoint now);
  // The application is done with the stream: FIN (unless sent), and the close timer.
  void CloseStream(uint32_t id, TimePoint now);

  std::optional<StreamInfo> Inspect(uint32_t id) const;
  std::size_t StreamCount() const { return streams_.size(); }
  // Received bytes buffered unread, all streams together.
  std::size_t BufferedBytes() const { return pool_.Buffered(); }

 private:
  struct StreamRec;
  void sendFin(StreamRec& s, TimePoint now);
  struct TimerEntry {
    TimePoint deadline;
    uint32_t id;
  };

  StreamRec* find(uint32_t id) const;
  void parse(const uint8_t* data, std::size_t n, TimePoint now);
  void handleHeader(const Header& h, TimePoint now);
  void handleStreamFrame(const Header& h);
  bool incoming(uint32_t id);
  bool processFlags(StreamRec& s, uint16_t flags);
  void handlePing(const Header& h, TimePoint now);
  void handleGoAway(uint32_t code);
  void deliver(uint32_t id, const uint8_t* data, std::size_t n);
  struct Grant {
    uint32_t wanted;
    uint32_t allowed;
  };
  Grant windowGrant(const StreamRec& s) const;
  void grantWindow(StreamRec& s, uint16_t flags);
  void regrant();
  void stopReceiving(StreamRec& s);
  void refuse(uint32_t id);
  void queueControl(StreamRec& s, uint16_t flags, uint32_t delta);
  void queueSend(StreamRec& s);
  void releaseSlot(StreamRec& s);
  void finishRead(StreamRec& s, std::size_t n);
  void completeRead(StreamRec& s);
  void failPending(StreamRec& s, ErrorCode readEc, ErrorCode writeEc);
  void maybeErase(StreamRec& s);
  using StreamMap = std::unordered_map<uint32_t, std::unique_ptr<StreamRec>>;
  StreamMap::iterator forget(StreamMap::iterator it);
  void fail(const Error& reason, std::optional<GoAwayCode> goAway);

  uint32_t ownParity_;  // 1 when this side opens odd IDs
  Config config_;
  Observer& observer_;
  ChunkPool pool_;

  StreamMap streams_;
  uint32_t nextId_;
  uint32_t unacked_ = 0;
  std::deque<uint32_t> acceptQueue_;
  std::deque<uint32_t> controlQueue_;
  std::deque<uint32_t> sendRing_;
  // Streams whose window update the receive budget held back, oldest first.
  std::deque<uint32_t> withheld_;
  // Receive windows granted to the peer and not yet used, all streams together.
  std::size_t windowsOut_ = 0;
  uint32_t inbound_ = 0;  // streams the peer opened that this side still tracks
  bool atInboundLimit_ = false;
  std::vector<uint32_t> resets_;  // refused streams that have no record
  std::vector<uint32_t> touched_;
  std::vector<uint32_t> filling_;  // streams whose pending read took payload in this Receive
  std::deque<TimerEntry> openTimers_;
  std::deque<TimerEntry> closeTimers_;

  static constexpr std::size_t kMaxPendingPingAcks = 64;
  static constexpr std::size_t kMaxPendingResets = 4096;
  std::array<uint32_t, kMaxPendingPingAcks> pingAcks_{};
  std::size_t pingAckHead_ = 0;
  std::size_t pingAckCount_ = 0;

  bool pingDue_ = false;  // our keep-alive ping waits to be written
  bool pingOutstanding_ = false;
  uint32_t pingId_ = 0;
  TimePoint pingSentAt_{};
  TimePoint nextPing_{};

  bool remoteGoAway_ = false;
  bool ended_ = false;
  Error endReason_;
  std::optional<GoAwayCode> goAwayToSend_;

  // Frame parser.
  std::array<uint8_t, kHeaderSize> header_{};
  std::size_t headerHave_ = 0;
  uint32_t payloadLeft_ = 0;
  uint32_t payloadStream_ = 0;  // 0: discard
};

}  // namespace corvane::yamux
