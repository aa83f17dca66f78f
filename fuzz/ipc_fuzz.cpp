// Fuzz target: bytes from the agent's pipe. They are read as frames by the frame reader
// (in pieces of a size the input chooses) and each payload is decoded as a message; the
// whole input is also decoded as one message. Checks:
// - a frame header is accepted only for lengths 1..kMaxMessageSize, and encoding that
//   length gives the same header back;
// - the frames read are exactly the input's bytes, in order, none beyond the limit;
// - a decoded message keeps the name limits, and encoding it then decoding that again
//   gives the same message (an absent payload coming back as null).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "byte_stream.h"
#include "fuzz_check.h"
#include "ipc/framing.h"
#include "ipc/message.h"

namespace {

using namespace corvane;
using fuzz::Check;

void checkMessage(std::string_view payload) {
  auto message = ipc::DecodeMessage(payload);
  if (!message.ok()) return;
  Check(message->Type.size() <= ipc::kMaxNameLength, "type longer than the limit accepted");
  Check(message->Source.size() <= ipc::kMaxNameLength, "source longer than the limit accepted");
  Check(message->Target.size() <= ipc::kMaxNameLength, "target longer than the limit accepted");
  Check(message->Data.size() <= ipc::kMaxDataSize, "data larger than the limit accepted");
  const std::string encoded = ipc::EncodeMessage(*message);
  auto again = ipc::DecodeMessage(encoded);
  Check(again.ok(), "an encoded message does not decode");
  Check(again->ID == message->ID, "id changed by a round trip");
  Check(again->Type == message->Type, "type changed by a round trip");
  Check(again->Source == message->Source, "source changed by a round trip");
  Check(again->Target == message->Target, "target changed by a round trip");
  Check(again->Timestamp == message->Timestamp, "timestamp changed by a round trip");
  // A message without "data" is written with "data": null, as Go writes an empty raw
  // message; any other payload must come back as it was.
  Check(again->Data == (message->Data.empty() ? "null" : message->Data), "data changed by a round trip");
}

void checkHeader(std::string_view bytes) {
  if (bytes.size() < ipc::kFrameHeaderSize) return;
  ipc::FrameHeader header{};
  std::memcpy(header.data(), bytes.data(), header.size());
  auto length = ipc::DecodeFrameHeader(header);
  if (!length.ok()) return;
  Check(*length >= 1 && *length <= ipc::kMaxMessageSize, "frame length outside 1..limit accepted");
  auto encoded = ipc::EncodeFrameHeader(*length);
  Check(encoded.ok() && *encoded == header, "frame header does not round-trip");
}

// Reads frames until the reader fails; what was read must be the input's beginning.
Awaitable<void> readFrames(Stream& stream, std::string_view input) {
  ipc::FrameReader reader(stream);
  std::size_t consumed = 0;
  for (;;) {
    auto frame = co_await reader.ReadFrame();
    if (!frame.ok()) co_return;
    Check(!frame->empty() && frame->size() <= ipc::kMaxMessageSize, "frame outside 1..limit read");
    Check(consumed + ipc::kFrameHeaderSize + frame->size() <= input.size(), "frame read past the input");
    Check(input.substr(consumed + ipc::kFrameHeaderSize, frame->size()) == *frame, "frame payload differs from input");
    checkHeader(input.substr(consumed));
    consumed += ipc::kFrameHeaderSize + frame->size();
    checkMessage(*frame);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 16 * 64;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  checkHeader(input);
  checkMessage(input);
  fuzz::ReadFromPeer(input, chunk, [input](Stream& stream) { return readFrames(stream, input); });
  return 0;
}
