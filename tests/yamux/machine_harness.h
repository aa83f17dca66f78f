/*
 * Lets tests drive a Machine by hand. Recorder implements Observer by logging each read and write
 * completion under the user pointer of its stream, counting incoming streams, freed open slots and
 * limit reports, and keeping the last end reason. OutputReady records nothing, because tests pull
 * output themselves. Encode, Data and Window build raw frames to feed through Receive, and Drain
 * takes all pending output from Produce and splits it back into frames.
 */
#pragma once
// A machine with a recording observer, and helpers to speak raw frames to it.

#include <cstdint>
#include <map>
#include <vector>

#include "yamux/frame.h"
#include "yamux/machine.h"

namespace corvane::yamux::testing {

struct Done {
  // One completion: the byte count and the error reported with it.
  std::size_t n = 0;
  ErrorCode ec;
};

class Recorder final : public Observer {
 public:
  void ReadDone(void* user, std::size_t n, ErrorCode ec) override { reads[user].push_back({n, ec}); }
  void WriteDone(void* user, std::size_t n, ErrorCode ec) override { writes[user].push_back({n, ec}); }
  void IncomingStream() override { ++incoming; }
  void OpenSlotFreed() override { ++slotsFreed; }
  void InboundLimitReached(uint32_t) override { ++limitReached; }
  void OutputReady() override {}
  void Ended(const Error& reason) override { ended = reason; }

  // Completions in the order they arrived, one list per user pointer.
  std::map<void*, std::vector<Done>> reads;
  std::map<void*, std::vector<Done>> writes;
  int incoming = 0;
  int slotsFreed = 0;
  int limitReached = 0;
  Error ended;
};

struct Frame {
  Header header;
  std::vector<uint8_t> payload;
};

inline std::vector<uint8_t> Encode(uint8_t type, uint16_t flags, uint32_t id, uint32_t length,
                                   std::size_t payload = 0) {
  // The header overwrites the first bytes, so every payload byte is 0xAB; read tests count that
  // value to check delivered data.
  std::vector<uint8_t> out(kHeaderSize + payload, 0xAB);
  EncodeHeader(Header{kProtoVersion, type, flags, id, length}, out.data());
  return out;
}

inline std::vector<uint8_t> Data(uint32_t id, std::size_t n, uint16_t flags = 0) {
  // The length equals the payload size, so the frame is well-formed.
  return Encode(static_cast<uint8_t>(FrameType::kData), flags, id, static_cast<uint32_t>(n), n);
}

inline std::vector<uint8_t> Window(uint32_t id, uint16_t flags, uint32_t delta) {
  // The delta travels in the length field, with no payload.
  return Encode(static_cast<uint8_t>(FrameType::kWindowUpdate), flags, id, delta);
}

// Everything the machine wants to send, parsed into frames.
inline std::vector<Frame> Drain(Machine& m) {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> buffer(64 * 1024);
  // Produce returns 0 once nothing is pending; output is collected 64 KiB at a time.
  while (std::size_t n = m.Produce(buffer.data(), buffer.size()))
    bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + n);
  std::vector<Frame> frames;
  std::size_t at = 0;
  // Only data frames carry a payload; trailing bytes shorter than a header are ignored.
  while (at + kHeaderSize <= bytes.size()) {
    Frame f{DecodeHeader(bytes.data() + at), {}};
    at += kHeaderSize;
    if (f.header.type == static_cast<uint8_t>(FrameType::kData)) {
      f.payload.assign(bytes.begin() + at, bytes.begin() + at + f.header.length);
      at += f.header.length;
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

}  // namespace corvane::yamux::testing
