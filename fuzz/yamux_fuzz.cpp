// Fuzz target: arbitrary peer bytes into the session state machine, with the application
// side accepting, opening, reading, writing and closing streams as the input says.
// Besides crashes, hangs and unbounded growth, a model of the peer built from the bytes
// exchanged checks what the machine promises:
// - no data frame it sends goes past the peer's window for the stream;
// - each stream's reads deliver the peer's payload in order, nothing skipped or repeated;
// - the bytes it buffers stay within the receive budget plus the initial window of each
//   stream (the part of the protocol the budget cannot withhold).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "yamux/machine.h"

namespace {

using namespace corvane::yamux;

void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "invariant violated: %s\n", what);
  std::abort();
}

// Splits a byte stream into frames, whatever the pieces it arrives in.
class FrameReader {
 public:
  template <class OnHeader, class OnPayload>
  void Feed(const uint8_t* data, std::size_t n, OnHeader onHeader, OnPayload onPayload) {
    while (n > 0) {
      if (payloadLeft_ > 0) {
        const std::size_t take = std::min<std::size_t>(n, payloadLeft_);
        onPayload(payloadStream_, data, take);
        payloadLeft_ -= static_cast<uint32_t>(take);
        data += take;
        n -= take;
        continue;
      }
      const std::size_t take = std::min(n, kHeaderSize - have_);
      std::memcpy(header_.data() + have_, data, take);
      have_ += take;
      data += take;
      n -= take;
      if (have_ < kHeaderSize) return;
      have_ = 0;
      const Header h = DecodeHeader(header_.data());
      if (h.type == static_cast<uint8_t>(FrameType::kData)) {
        payloadLeft_ = h.length;
        payloadStream_ = h.streamId;
      }
      onHeader(h);
    }
  }

 private:
  std::array<uint8_t, kHeaderSize> header_{};
  std::size_t have_ = 0;
  uint32_t payloadLeft_ = 0;
  uint32_t payloadStream_ = 0;
};

// The peer as the bytes exchanged show it. Each SYN starts a new generation of its
// stream ID (IDs of forgotten streams may be opened again); a stream the application
// holds belongs to the generation that was current when it was opened or accepted.
class PeerModel {
 public:
  struct Generation {
    std::vector<uint8_t> sent;  // the peer's payload, in order
    std::size_t delivered = 0;
  };

  void FromPeer(const uint8_t* data, std::size_t n) {
    fromPeer_.Feed(
        data, n,
        [&](const Header& h) {
          if (h.type > static_cast<uint8_t>(FrameType::kWindowUpdate)) return;
          if ((h.flags & kSyn) != 0) StartGeneration(h.streamId);
          if (h.type == static_cast<uint8_t>(FrameType::kWindowUpdate)) window_[h.streamId] += h.length;
        },
        [&](uint32_t id, const uint8_t* payload, std::size_t size) {
          Generation& g = current(id);
          g.sent.insert(g.sent.end(), payload, payload + size);
        });
  }

  void FromUs(const uint8_t* data, std::size_t n) {
    fromUs_.Feed(
        data, n,
        [&](const Header& h) {
          if (h.type != static_cast<uint8_t>(FrameType::kData)) return;
          auto it = window_.find(h.streamId);
          check(it != window_.end(), "data sent on a stream the peer never had");
          it->second -= h.length;
          check(it->second >= 0, "data sent past the peer's window");
        },
        [](uint32_t, const uint8_t*, std::size_t) {});
  }

  // A stream this side opens: the peer's window for it starts at the initial size.
  Generation* StartGeneration(uint32_t id) {
    window_[id] = kInitialStreamWindow;
    auto& list = generations_[id];
    list.push_back(std::make_unique<Generation>());
    return list.back().get();
  }

  Generation* Current(uint32_t id) { return &current(id); }

  static void Delivered(Generation& g, const uint8_t* data, std::size_t n) {
    check(n <= g.sent.size() - g.delivered, "read delivered bytes the peer never sent");
    check(std::memcmp(g.sent.data() + g.delivered, data, n) == 0, "read delivered bytes out of order");
    g.delivered += n;
  }

 private:
  Generation& current(uint32_t id) {
    auto& list = generations_[id];
    if (list.empty()) list.push_back(std::make_unique<Generation>());
    return *list.back();
  }

  FrameReader fromPeer_;
  FrameReader fromUs_;
  std::unordered_map<uint32_t, int64_t> window_;
  std::unordered_map<uint32_t, std::vector<std::unique_ptr<Generation>>> generations_;
};

// A stream the application holds, with its own read buffer.
struct Held {
  uint32_t id = 0;
  PeerModel::Generation* generation = nullptr;
  std::array<uint8_t, 4096> buffer{};
};

class CheckingObserver final : public Observer {
 public:
  void ReadDone(void* user, std::size_t n, corvane::ErrorCode) override {
    auto* held = static_cast<Held*>(user);
    check(held != nullptr || n == 0, "payload for a stream nobody holds");
    check(n <= (held ? held->buffer.size() : 0), "read larger than its buffer");
    if (n > 0) PeerModel::Delivered(*held->generation, held->buffer.data(), n);
  }
  void WriteDone(void*, std::size_t, corvane::ErrorCode) override {}
  void IncomingStream() override {}
  void OpenSlotFreed() override {}
  void InboundLimitReached(uint32_t) override {}
  void OutputReady() override {}
  void Ended(const corvane::Error&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  CheckingObserver observer;
  Config config = SessionTunnelConfig();
  config.acceptBacklog = 8;
  config.maxInboundStreams = 12;
  config.receiveBudget = 512 * 1024;  // below one full window: the budget cuts often
  TimePoint now{};
  PeerModel peer;
  Machine machine(size % 2 == 0 ? Side::kClient : Side::kServer, config, observer, now);
  std::deque<Held> slots;  // stable addresses: the machine keeps them as stream users
  std::vector<Held*> held;
  static const uint8_t writeData[40000] = {};
  std::vector<uint8_t> out(4 * (kHeaderSize + kMaxDataFrame));
  auto checkBudget = [&] {
    check(machine.BufferedBytes() <= config.receiveBudget + machine.StreamCount() * kInitialStreamWindow,
          "buffered bytes past the receive budget");
  };
  std::size_t at = 0;
  while (at < size && !machine.IsEnded()) {
    // One control byte picks the application's move, then a slice of peer bytes.
    const uint8_t op = data[at++];
    const std::size_t slice = std::min<std::size_t>(size - at, (op >> 3) * 7 + 1);
    peer.FromPeer(data + at, slice);
    machine.Receive(data + at, slice, now);
    at += slice;
    checkBudget();
    switch (op & 7) {
      case 0: {
        Held& slot = slots.emplace_back();
        if (auto id = machine.Accept(&slot)) {
          slot.id = *id;
          slot.generation = peer.Current(*id);
          held.push_back(&slot);
        }
        break;
      }
      case 1: {
        Held& slot = slots.emplace_back();
        if (auto r = machine.Open(&slot, now); !r.ec) {
          slot.id = r.id;
          slot.generation = peer.StartGeneration(r.id);
          held.push_back(&slot);
        }
        break;
      }
      case 2:
        if (!held.empty()) {
          Held* h = held[op % held.size()];
          machine.StartRead(h->id, h->buffer.data(), h->buffer.size());
        }
        break;
      case 3:
        if (!held.empty()) machine.StartWrite(held[op % held.size()]->id, writeData, sizeof writeData);
        break;
      case 4:
        if (!held.empty()) {
          const std::size_t i = op % held.size();
          machine.CloseStream(held[i]->id, now);
          held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
        }
        break;
      case 5:
        now += std::chrono::seconds(op);
        machine.Tick(now);
        break;
      default:
        while (const std::size_t n = machine.Produce(out.data(), out.size())) peer.FromUs(out.data(), n);
        break;
    }
    checkBudget();
  }
  return 0;
}
