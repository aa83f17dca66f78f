// libFuzzer target: arbitrary peer bytes into the session state machine, with the
// application side accepting, reading, writing and closing streams as it goes.
// Nothing may crash, hang or grow without bound.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "yamux/machine.h"

namespace {

using namespace corvane::yamux;

class Sink final : public Observer {
 public:
  void ReadDone(void*, std::size_t, corvane::ErrorCode) override {}
  void WriteDone(void*, std::size_t, corvane::ErrorCode) override {}
  void IncomingStream() override {}
  void OpenSlotFreed() override {}
  void OutputReady() override {}
  void Ended(const corvane::Error&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Sink sink;
  Config config = SessionTunnelConfig();
  config.acceptBacklog = 8;
  TimePoint now{};
  Machine machine(size % 2 == 0 ? Side::kClient : Side::kServer, config, sink, now);
  std::vector<uint32_t> held;
  static uint8_t readBuffer[4096];
  static const uint8_t writeData[40000] = {};
  std::vector<uint8_t> out(4 * (kHeaderSize + kMaxDataFrame));
  std::size_t at = 0;
  while (at < size && !machine.IsEnded()) {
    // One control byte picks the application's move, then a slice of peer bytes.
    const uint8_t op = data[at++];
    const std::size_t slice = std::min<std::size_t>(size - at, (op >> 3) * 7 + 1);
    machine.Receive(data + at, slice, now);
    at += slice;
    switch (op & 7) {
      case 0:
        if (auto id = machine.Accept(&held)) held.push_back(*id);
        break;
      case 1:
        if (auto r = machine.Open(&held, now); !r.ec) held.push_back(r.id);
        break;
      case 2:
        if (!held.empty()) machine.StartRead(held[op % held.size()], readBuffer, sizeof readBuffer);
        break;
      case 3:
        if (!held.empty()) machine.StartWrite(held[op % held.size()], writeData, sizeof writeData);
        break;
      case 4:
        if (!held.empty()) {
          const std::size_t i = op % held.size();
          machine.CloseStream(held[i], now);
          held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
        }
        break;
      case 5:
        now += std::chrono::seconds(op);
        machine.Tick(now);
        break;
      default:
        while (machine.Produce(out.data(), out.size()) > 0) {
        }
        break;
    }
  }
  return 0;
}
