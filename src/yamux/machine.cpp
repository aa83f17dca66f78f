#include "yamux/machine.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <boost/asio/error.hpp>

#include "yamux/errors.h"

namespace corvane::yamux {

namespace {

// Received chunks kept for reuse: enough for a few streams' full windows.
constexpr std::size_t kPooledChunks = 256;

ErrorCode tryAgain() { return make_error_code(boost::system::errc::resource_unavailable_try_again); }

}  // namespace

struct Machine::StreamRec {
  uint32_t id = 0;
  StreamState state = StreamState::kSynSent;
  void* user = nullptr;
  bool appClosed = false;
  bool unacked = false;
  bool inbound = false;    // opened by the peer
  bool ackOwed = false;    // opened by the peer and not yet acknowledged
  bool receiving = false;  // the peer may still send: recvWindow counts in windowsOut_
  bool withheld = false;   // waits in withheld_ for room in the receive budget
  bool controlQueued = false;
  bool inSendRing = false;
  bool touched = false;
  uint16_t controlFlags = 0;
  uint32_t controlDelta = 0;
  uint32_t sendWindow = kInitialStreamWindow;
  uint32_t recvWindow = kInitialStreamWindow;
  TimePoint closeDeadline{};
  ChunkQueue received;
  uint8_t* readBuffer = nullptr;
  std::size_t readSize = 0;
  // Payload copied into the pending read during the current Receive; the read completes
  // when its buffer is full or the Receive call ends.
  std::size_t readFilled = 0;
  bool readPending = false;
  bool filling = false;
  const uint8_t* writeData = nullptr;
  std::size_t writeSize = 0;
  std::size_t written = 0;
  bool writePending = false;
};

Machine::Machine(Side side, const Config& config, Observer& observer, TimePoint now, uint32_t firstOwnId)
    : ownParity_(side == Side::kClient ? 1 : 0),
      config_(config),
      observer_(observer),
      pool_(kPooledChunks),
      nextId_(firstOwnId != 0 ? firstOwnId : (side == Side::kClient ? 1 : 2)) {
  if (config_.enableKeepAlive) nextPing_ = now + config_.keepAliveInterval;
}

Machine::~Machine() {
  for (auto& [id, s] : streams_) s->received.Clear(pool_);
}

Machine::StreamRec* Machine::find(uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

// ---- Receiving ------------------------------------------------------------------------

void Machine::Receive(const uint8_t* data, std::size_t n, TimePoint now) {
  parse(data, n, now);
  // Reads that took payload complete once per Receive: the frames of one transport read
  // go straight into the application's buffer instead of through the chunk queue.
  for (uint32_t id : filling_) {
    StreamRec* s = find(id);
    if (s == nullptr) continue;
    s->filling = false;
    if (s->readPending && s->readFilled > 0) finishRead(*s, s->readFilled);
  }
  filling_.clear();
  regrant();
}

void Machine::parse(const uint8_t* data, std::size_t n, TimePoint now) {
  while (n > 0 && !ended_) {
    if (payloadLeft_ > 0) {
      const std::size_t take = std::min<std::size_t>(n, payloadLeft_);
      if (payloadStream_ != 0) deliver(payloadStream_, data, take);
      payloadLeft_ -= static_cast<uint32_t>(take);
      data += take;
      n -= take;
      continue;
    }
    Header h;
    if (headerHave_ == 0 && n >= kHeaderSize) {
      h = DecodeHeader(data);
      data += kHeaderSize;
      n -= kHeaderSize;
    } else {
      const std::size_t take = std::min(n, kHeaderSize - headerHave_);
      std::memcpy(header_.data() + headerHave_, data, take);
      headerHave_ += take;
      data += take;
      n -= take;
      if (headerHave_ < kHeaderSize) return;
      headerHave_ = 0;
      h = DecodeHeader(header_.data());
    }
    handleHeader(h, now);
  }
}

void Machine::handleHeader(const Header& h, TimePoint now) {
  if (h.version != kProtoVersion) return fail(MakeError(Errc::invalid_version), std::nullopt);
  switch (static_cast<FrameType>(h.type)) {
    case FrameType::kData:
    case FrameType::kWindowUpdate:
      return handleStreamFrame(h);
    case FrameType::kPing:
      return handlePing(h, now);
    case FrameType::kGoAway:
      return handleGoAway(h.length);
  }
  fail(MakeError(Errc::invalid_msg_type), std::nullopt);
}

void Machine::handleStreamFrame(const Header& h) {
  const bool isData = h.type == static_cast<uint8_t>(FrameType::kData);
  if (isData) {
    payloadLeft_ = h.length;
    payloadStream_ = 0;
  }
  if ((h.flags & kSyn) != 0 && !incoming(h.streamId)) return;
  StreamRec* s = find(h.streamId);
  // Frames for streams this side no longer tracks are dropped (data read and discarded).
  if (s == nullptr || s->state == StreamState::kReset || s->state == StreamState::kClosed) return;
  const uint32_t id = s->id;
  // Payload after the peer's own FIN is read and discarded: its window no longer counts
  // in the receive budget, so buffering it would escape the bound.
  const bool peerFinished = s->state == StreamState::kRemoteClose;
  if (!processFlags(*s, h.flags)) return;
  s = find(id);
  if (s == nullptr || s->state == StreamState::kReset || (isData && peerFinished)) return;
  if (!isData) {
    const uint64_t window = uint64_t{s->sendWindow} + h.length;
    s->sendWindow = static_cast<uint32_t>(std::min<uint64_t>(window, std::numeric_limits<uint32_t>::max()));
    if (s->writePending && s->sendWindow > 0) queueSend(*s);
    return;
  }
  if (h.length > s->recvWindow) return fail(MakeError(Errc::recv_window_exceeded), GoAwayCode::kProtocolError);
  s->recvWindow -= h.length;
  if (s->receiving) windowsOut_ -= h.length;
  payloadStream_ = id;
}

bool Machine::incoming(uint32_t id) {
  // IDs of this side's parity (and 0) are this side's to open: a peer using them would
  // collide with our own streams.
  if (id == 0 || id % 2 == ownParity_) {
    fail(MakeError(Errc::wrong_side_stream_id), GoAwayCode::kProtocolError);
    return false;
  }
  if (streams_.count(id) != 0) {
    fail(MakeError(Errc::duplicate_stream), GoAwayCode::kProtocolError);
    return false;
  }
  if (inbound_ >= config_.maxInboundStreams) {
    if (!atInboundLimit_) {
      atInboundLimit_ = true;
      observer_.InboundLimitReached(config_.maxInboundStreams);
    }
    refuse(id);
    return false;
  }
  if (acceptQueue_.size() >= config_.acceptBacklog) {
    refuse(id);
    return false;
  }
  auto rec = std::make_unique<StreamRec>();
  rec->id = id;
  rec->state = StreamState::kSynReceived;
  rec->inbound = true;
  rec->ackOwed = true;
  rec->receiving = true;
  windowsOut_ += rec->recvWindow;
  ++inbound_;
  streams_.emplace(id, std::move(rec));
  acceptQueue_.push_back(id);
  observer_.IncomingStream();
  return true;
}

void Machine::refuse(uint32_t id) {
  if (resets_.size() >= kMaxPendingResets) return;
  resets_.push_back(id);
  observer_.OutputReady();
}

bool Machine::processFlags(StreamRec& s, uint16_t flags) {
  if ((flags & kAck) != 0) {
    if (s.state == StreamState::kSynSent) s.state = StreamState::kEstablished;
    releaseSlot(s);
  }
  // A reset supersedes a FIN in the same frame (and may forget the stream).
  if ((flags & kRst) != 0) {
    s.state = StreamState::kReset;
    s.received.Clear(pool_);
    stopReceiving(s);
    failPending(s, make_error_code(Errc::connection_reset), make_error_code(Errc::connection_reset));
    releaseSlot(s);
    maybeErase(s);
    return true;
  }
  if ((flags & kFin) != 0) {
    stopReceiving(s);
    switch (s.state) {
      case StreamState::kSynSent:
      case StreamState::kSynReceived:
      case StreamState::kEstablished:
        s.state = StreamState::kRemoteClose;
        completeRead(s);
        break;
      case StreamState::kLocalClose:
        s.state = StreamState::kClosed;
        completeRead(s);
        maybeErase(s);
        break;
      default:
        fail(MakeError(Errc::unexpected_flag), GoAwayCode::kProtocolError);
        return false;
    }
  }
  return true;
}

void Machine::handlePing(const Header& h, TimePoint now) {
  if ((h.flags & kSyn) != 0) {
    // A peer that sends pings faster than it reads the answers loses the excess.
    if (pingAckCount_ < kMaxPendingPingAcks) {
      pingAcks_[(pingAckHead_ + pingAckCount_) % kMaxPendingPingAcks] = h.length;
      ++pingAckCount_;
      observer_.OutputReady();
    }
    return;
  }
  if ((h.flags & kAck) != 0 && pingOutstanding_ && h.length == pingId_) {
    pingOutstanding_ = false;
    nextPing_ = std::max(now, pingSentAt_ + config_.keepAliveInterval);
  }
}

void Machine::handleGoAway(uint32_t code) {
  switch (static_cast<GoAwayCode>(code)) {
    case GoAwayCode::kNormal:
      remoteGoAway_ = true;
      observer_.OpenSlotFreed();  // waiting opens fail now
      return;
    case GoAwayCode::kProtocolError:
      return fail(MakeError(Errc::remote_protocol_error), std::nullopt);
    case GoAwayCode::kInternalError:
      return fail(MakeError(Errc::remote_internal_error), std::nullopt);
  }
  fail(MakeError(Errc::unexpected_go_away), std::nullopt);
}

void Machine::deliver(uint32_t id, const uint8_t* data, std::size_t n) {
  StreamRec* s = find(id);
  if (s == nullptr || s->appClosed || s->state == StreamState::kReset) return;
  if (s->readPending && s->received.Size() == 0) {
    const std::size_t take = std::min(n, s->readSize - s->readFilled);
    std::memcpy(s->readBuffer + s->readFilled, data, take);
    s->readFilled += take;
    data += take;
    n -= take;
    if (s->readFilled == s->readSize) {
      finishRead(*s, s->readFilled);
    } else if (!s->filling) {
      s->filling = true;
      filling_.push_back(id);
    }
  }
  if (n > 0) s->received.Append(pool_, data, n);
}

// ---- Sending --------------------------------------------------------------------------

// A window update may raise the stream's window to the maximum within the session's
// receive budget (bytes buffered plus windows granted, all streams). Bringing a stream
// back to the initial window is always allowed, so a stream whose reader has drained it
// receives whatever the other streams hold.
Machine::Grant Machine::windowGrant(const StreamRec& s) const {
  if (!s.receiving) return {0, 0};
  const std::size_t held = s.received.Size() + s.recvWindow;
  if (held >= config_.maxStreamWindowSize) return {0, 0};
  const std::size_t wanted = config_.maxStreamWindowSize - held;
  const std::size_t committed = windowsOut_ + pool_.Buffered();
  const std::size_t room = config_.receiveBudget > committed ? config_.receiveBudget - committed : 0;
  const std::size_t floor = held < kInitialStreamWindow ? kInitialStreamWindow - held : 0;
  return {static_cast<uint32_t>(wanted), static_cast<uint32_t>(std::min(wanted, std::max(room, floor)))};
}

// Without a flag to carry, an update waits until it is worth a frame: half the maximum
// window wanted, and when the budget cuts it, half the initial window allowed. A stream
// the budget cut waits in withheld_ for the room that reads and closes free.
void Machine::grantWindow(StreamRec& s, uint16_t flags) {
  const Grant grant = windowGrant(s);
  const bool worthAFrame = grant.wanted >= config_.maxStreamWindowSize / 2;
  if (worthAFrame && grant.allowed < grant.wanted && !s.withheld) {
    s.withheld = true;
    withheld_.push_back(s.id);
  }
  if (flags == 0 && !s.ackOwed && (!worthAFrame || grant.allowed < kInitialStreamWindow / 2)) return;
  s.recvWindow += grant.allowed;
  windowsOut_ += grant.allowed;
  queueControl(s, flags, grant.allowed);
}

// Room in the budget goes to the streams held back, oldest first, once it is worth a
// frame (a stream's refill to the initial window comes with its own reads).
void Machine::regrant() {
  for (std::size_t n = withheld_.size(); n > 0 && !ended_; --n) {
    if (windowsOut_ + pool_.Buffered() + kInitialStreamWindow / 2 > config_.receiveBudget) return;
    StreamRec* s = find(withheld_.front());
    withheld_.pop_front();
    if (s == nullptr || !s->withheld) continue;
    s->withheld = false;
    grantWindow(*s, 0);
  }
}

void Machine::stopReceiving(StreamRec& s) {
  if (!s.receiving) return;
  s.receiving = false;
  windowsOut_ -= s.recvWindow;
}

// The first frame this side sends on a stream the peer opened carries the ACK, whatever
// the stream's state: a peer that opened, wrote and closed before Accept still waits for it.
void Machine::queueControl(StreamRec& s, uint16_t flags, uint32_t delta) {
  if (s.ackOwed) {
    flags |= kAck;
    s.ackOwed = false;
  }
  s.controlFlags |= flags;
  s.controlDelta += delta;
  if (!s.controlQueued) {
    s.controlQueued = true;
    controlQueue_.push_back(s.id);
  }
  observer_.OutputReady();
}

void Machine::queueSend(StreamRec& s) {
  if (s.inSendRing) return;
  s.inSendRing = true;
  sendRing_.push_back(s.id);
  observer_.OutputReady();
}

bool Machine::HasOutput() const {
  if (ended_) return goAwayToSend_.has_value();
  return pingAckCount_ > 0 || pingDue_ || !resets_.empty() || !controlQueue_.empty() || !sendRing_.empty();
}

std::size_t Machine::Produce(uint8_t* out, std::size_t capacity) {
  std::size_t used = 0;
  auto emit = [&](FrameType type, uint16_t flags, uint32_t id, uint32_t length) {
    EncodeHeader(Header{kProtoVersion, static_cast<uint8_t>(type), flags, id, length}, out + used);
    used += kHeaderSize;
  };
  auto room = [&] { return capacity - used; };

  if (ended_) {
    if (goAwayToSend_ && room() >= kHeaderSize) {
      emit(FrameType::kGoAway, 0, 0, static_cast<uint32_t>(*goAwayToSend_));
      goAwayToSend_.reset();
    }
    return used;
  }
  // Control first: answers and window updates must not wait behind bulk data.
  while (pingAckCount_ > 0 && room() >= kHeaderSize) {
    emit(FrameType::kPing, kAck, 0, pingAcks_[pingAckHead_]);
    pingAckHead_ = (pingAckHead_ + 1) % kMaxPendingPingAcks;
    --pingAckCount_;
  }
  if (pingDue_ && room() >= kHeaderSize) {
    emit(FrameType::kPing, kSyn, 0, pingId_);
    pingDue_ = false;
  }
  std::size_t r = 0;
  for (; r < resets_.size() && room() >= kHeaderSize; ++r) emit(FrameType::kWindowUpdate, kRst, resets_[r], 0);
  resets_.erase(resets_.begin(), resets_.begin() + static_cast<std::ptrdiff_t>(r));
  while (!controlQueue_.empty() && room() >= kHeaderSize) {
    StreamRec* s = find(controlQueue_.front());
    controlQueue_.pop_front();
    if (s == nullptr || !s->controlQueued) continue;
    emit(FrameType::kWindowUpdate, s->controlFlags, s->id, s->controlDelta);
    s->controlQueued = false;
    s->controlFlags = 0;
    s->controlDelta = 0;
    maybeErase(*s);
  }
  // Data, round-robin: each stream with data and window sends one frame per turn.
  while (!sendRing_.empty() && room() > kHeaderSize) {
    StreamRec* s = find(sendRing_.front());
    sendRing_.pop_front();
    if (s == nullptr || !s->inSendRing) continue;
    s->inSendRing = false;
    if (!s->writePending || s->sendWindow == 0) continue;
    const std::size_t n =
        std::min({s->writeSize - s->written, std::size_t{s->sendWindow}, kMaxDataFrame, room() - kHeaderSize});
    emit(FrameType::kData, 0, s->id, static_cast<uint32_t>(n));
    std::memcpy(out + used, s->writeData + s->written, n);
    used += n;
    s->written += n;
    s->sendWindow -= static_cast<uint32_t>(n);
    if (!s->touched) {
      s->touched = true;
      touched_.push_back(s->id);
    }
    if (s->written < s->writeSize && s->sendWindow > 0) {
      s->inSendRing = true;
      sendRing_.push_back(s->id);
    }
  }
  // A write completes with what went into this batch; the application's next write
  // joins the ring again behind the other streams.
  for (uint32_t id : touched_) {
    StreamRec* s = find(id);
    if (s == nullptr) continue;
    s->touched = false;
    if (!s->writePending) continue;
    s->writePending = false;
    observer_.WriteDone(s->user, s->written, {});
    s->written = 0;
  }
  touched_.clear();
  return used;
}

// ---- Timers ---------------------------------------------------------------------------

void Machine::Tick(TimePoint now) {
  while (!ended_ && !openTimers_.empty() && openTimers_.front().deadline <= now) {
    StreamRec* s = find(openTimers_.front().id);
    openTimers_.pop_front();
    if (s != nullptr && s->unacked) return fail(MakeError(Errc::stream_open_timeout), std::nullopt);
  }
  while (!ended_ && !closeTimers_.empty() && closeTimers_.front().deadline <= now) {
    const TimerEntry entry = closeTimers_.front();
    closeTimers_.pop_front();
    StreamRec* s = find(entry.id);
    if (s == nullptr || s->state != StreamState::kLocalClose || s->closeDeadline != entry.deadline) continue;
    // The peer never closed its side: reset and forget the stream.
    s->state = StreamState::kReset;
    stopReceiving(*s);
    releaseSlot(*s);
    queueControl(*s, kRst, 0);
  }
  regrant();
  if (ended_ || !config_.enableKeepAlive) return;
  if (pingOutstanding_) {
    if (now >= pingSentAt_ + config_.connectionWriteTimeout) fail(MakeError(Errc::keepalive_timeout), std::nullopt);
    return;
  }
  if (now >= nextPing_) {
    ++pingId_;
    pingDue_ = true;
    pingOutstanding_ = true;
    pingSentAt_ = now;
    observer_.OutputReady();
  }
}

std::optional<TimePoint> Machine::NextDeadline() const {
  if (ended_) return std::nullopt;
  std::optional<TimePoint> next;
  auto consider = [&](TimePoint t) {
    if (!next || t < *next) next = t;
  };
  if (!openTimers_.empty()) consider(openTimers_.front().deadline);
  if (!closeTimers_.empty()) consider(closeTimers_.front().deadline);
  if (config_.enableKeepAlive) consider(pingOutstanding_ ? pingSentAt_ + config_.connectionWriteTimeout : nextPing_);
  return next;
}

// ---- Session --------------------------------------------------------------------------

Machine::OpenResult Machine::Open(void* user, TimePoint now) {
  if (ended_) return {0, make_error_code(Errc::session_shutdown)};
  if (remoteGoAway_) return {0, make_error_code(Errc::remote_go_away)};
  if (nextId_ >= kMaxStreamId) return {0, make_error_code(Errc::streams_exhausted)};
  if (unacked_ >= config_.acceptBacklog) return {0, tryAgain()};
  const uint32_t id = nextId_;
  nextId_ += 2;
  auto rec = std::make_unique<StreamRec>();
  StreamRec& s = *rec;
  s.id = id;
  s.state = StreamState::kSynSent;
  s.user = user;
  s.unacked = true;
  s.receiving = true;
  windowsOut_ += s.recvWindow;
  ++unacked_;
  streams_.emplace(id, std::move(rec));
  // The SYN announces this side's extra receive window at once.
  grantWindow(s, kSyn);
  openTimers_.push_back({now + config_.streamOpenTimeout, id});
  return {id, {}};
}

std::optional<uint32_t> Machine::Accept(void* user) {
  while (!ended_ && !acceptQueue_.empty()) {
    StreamRec* s = find(acceptQueue_.front());
    acceptQueue_.pop_front();
    if (s == nullptr) continue;
    s->user = user;
    if (s->state == StreamState::kReset) return s->id;
    if (s->state == StreamState::kSynReceived) s->state = StreamState::kEstablished;
    // The ACK goes out now with the window the stream may have, even when it grants
    // nothing (the peer already closed its side, or the budget is spent).
    grantWindow(*s, 0);
    return s->id;
  }
  return std::nullopt;
}

void Machine::Shutdown(const Error& reason) { fail(reason, std::nullopt); }

void Machine::fail(const Error& reason, std::optional<GoAwayCode> goAway) {
  if (ended_) return;
  ended_ = true;
  endReason_ = reason;
  goAwayToSend_ = goAway;
  acceptQueue_.clear();
  controlQueue_.clear();
  sendRing_.clear();
  resets_.clear();
  withheld_.clear();
  openTimers_.clear();
  closeTimers_.clear();
  pingAckCount_ = 0;
  pingDue_ = false;
  // Streams the application holds stay until it closes them: buffered data can still be
  // read, then reads end; writes fail.
  for (auto it = streams_.begin(); it != streams_.end();) {
    StreamRec& s = *it->second;
    s.controlQueued = false;
    s.inSendRing = false;
    s.withheld = false;
    stopReceiving(s);
    if (s.state != StreamState::kReset) s.state = StreamState::kClosed;
    failPending(s, {}, make_error_code(Errc::session_shutdown));
    it = s.user == nullptr ? forget(it) : std::next(it);
  }
  unacked_ = 0;
  observer_.Ended(reason);
  observer_.IncomingStream();
  observer_.OpenSlotFreed();
  if (goAway) observer_.OutputReady();
}

// ---- Streams --------------------------------------------------------------------------

void Machine::StartRead(uint32_t id, uint8_t* buffer, std::size_t n) {
  StreamRec* s = find(id);
  if (s == nullptr) return observer_.ReadDone(nullptr, 0, make_error_code(Errc::stream_closed));
  s->readBuffer = buffer;
  s->readSize = n;
  s->readPending = true;
  completeRead(*s);
  regrant();
}

void Machine::finishRead(StreamRec& s, std::size_t n) {
  s.readPending = false;
  s.readFilled = 0;
  observer_.ReadDone(s.user, n, {});
  if (!ended_ && s.state != StreamState::kReset) grantWindow(s, 0);
}

void Machine::completeRead(StreamRec& s) {
  if (!s.readPending) return;
  // Payload already in the read's buffer goes first (the queue is empty then).
  if (s.readFilled > 0) return finishRead(s, s.readFilled);
  if (s.received.Size() > 0) return finishRead(s, s.received.Take(pool_, s.readBuffer, s.readSize));
  switch (s.state) {
    case StreamState::kReset:
      s.readPending = false;
      return observer_.ReadDone(s.user, 0, make_error_code(Errc::connection_reset));
    case StreamState::kRemoteClose:
    case StreamState::kClosed:
      s.readPending = false;
      return observer_.ReadDone(s.user, 0, boost::asio::error::eof);
    default:
      return;
  }
}

void Machine::CancelRead(uint32_t id) {
  if (StreamRec* s = find(id)) {
    s->readPending = false;
    s->readFilled = 0;
  }
}

void Machine::StartWrite(uint32_t id, const uint8_t* data, std::size_t n) {
  StreamRec* s = find(id);
  if (s == nullptr) return observer_.WriteDone(nullptr, 0, make_error_code(Errc::stream_closed));
  if (ended_) return observer_.WriteDone(s->user, 0, make_error_code(Errc::session_shutdown));
  switch (s->state) {
    case StreamState::kLocalClose:
    case StreamState::kClosed:
      return observer_.WriteDone(s->user, 0, make_error_code(Errc::stream_closed));
    case StreamState::kReset:
      return observer_.WriteDone(s->user, 0, make_error_code(Errc::connection_reset));
    default:
      break;
  }
  s->writeData = data;
  s->writeSize = n;
  s->written = 0;
  s->writePending = true;
  if (s->sendWindow > 0) queueSend(*s);
}

void Machine::CancelWrite(uint32_t id) {
  if (StreamRec* s = find(id)) s->writePending = false;
}

void Machine::CloseStream(uint32_t id, TimePoint now) {
  StreamRec* s = find(id);
  if (s == nullptr) return;
  s->user = nullptr;
  s->appClosed = true;
  s->readPending = false;
  s->readFilled = 0;
  s->writePending = false;
  s->received.Clear(pool_);
  stopReceiving(*s);
  if (ended_) return maybeErase(*s);
  sendFin(*s, now);
  maybeErase(*s);
  regrant();
}

void Machine::ShutdownStream(uint32_t id, TimePoint now) {
  StreamRec* s = find(id);
  if (s == nullptr || s->appClosed || ended_) return;
  sendFin(*s, now);
}

void Machine::sendFin(StreamRec& s, TimePoint now) {
  switch (s.state) {
    case StreamState::kSynSent:
    case StreamState::kSynReceived:
    case StreamState::kEstablished:
      s.state = StreamState::kLocalClose;
      queueControl(s, kFin, 0);
      s.closeDeadline = now + config_.streamCloseTimeout;
      closeTimers_.push_back({s.closeDeadline, s.id});
      return;
    case StreamState::kRemoteClose:
      s.state = StreamState::kClosed;
      queueControl(s, kFin, 0);
      return;
    default:
      return;  // FIN already sent, or the stream was reset
  }
}

void Machine::failPending(StreamRec& s, ErrorCode readEc, ErrorCode writeEc) {
  if (s.readPending) {
    // Payload that arrived before the failure is read first; the error ends the next read.
    if (readEc && s.readFilled == 0) {
      s.readPending = false;
      observer_.ReadDone(s.user, 0, readEc);
    } else {
      completeRead(s);
    }
  }
  if (s.writePending) {
    s.writePending = false;
    observer_.WriteDone(s.user, 0, writeEc);
  }
}

void Machine::releaseSlot(StreamRec& s) {
  if (!s.unacked) return;
  s.unacked = false;
  --unacked_;
  observer_.OpenSlotFreed();
}

void Machine::maybeErase(StreamRec& s) {
  const bool over = s.state == StreamState::kClosed || s.state == StreamState::kReset;
  if (!over || !s.appClosed || s.controlQueued) return;
  releaseSlot(s);
  forget(streams_.find(s.id));
}

Machine::StreamMap::iterator Machine::forget(StreamMap::iterator it) {
  StreamRec& s = *it->second;
  stopReceiving(s);
  s.received.Clear(pool_);
  // The limit is reported again only after a quarter of it has been freed, so a peer
  // that stays at the limit does not fill the log.
  if (s.inbound && --inbound_ <= config_.maxInboundStreams - config_.maxInboundStreams / 4) atInboundLimit_ = false;
  return streams_.erase(it);
}

std::optional<StreamInfo> Machine::Inspect(uint32_t id) const {
  const StreamRec* s = find(id);
  if (s == nullptr) return std::nullopt;
  return StreamInfo{s->state, s->sendWindow, s->recvWindow, s->received.Size()};
}

}  // namespace corvane::yamux
