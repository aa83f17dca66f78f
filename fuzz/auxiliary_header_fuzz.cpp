// Fuzz target: the first bytes of a session stream, classified as an auxiliary-stream
// header or the operator's own bytes (in pieces of a size the input chooses). Checks:
// - without the magic, the stream handed on replays every byte, in order;
// - a header is found exactly when the input holds a complete one, its host within the
//   limit; it encodes back to the input's first bytes and the stream goes on with the
//   byte after it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "byte_stream.h"
#include "forwarding/auxstream.h"
#include "fuzz_check.h"

namespace {

using namespace corvane;
using fuzz::Check;
using fuzz::ReadRest;

constexpr std::size_t kMaxInput = 2048;

bool holdsHeader(std::string_view input) {
  const std::size_t fixed = forwarding::kAuxiliaryMagic.size() + 3;
  if (input.size() < fixed || input.substr(0, forwarding::kAuxiliaryMagic.size()) != forwarding::kAuxiliaryMagic) {
    return false;
  }
  const std::size_t hostLength =
      static_cast<std::size_t>(static_cast<uint8_t>(input[fixed - 2])) << 8 | static_cast<uint8_t>(input[fixed - 1]);
  return hostLength <= forwarding::kMaxAuxiliaryHost && input.size() >= fixed + hostLength + 2;
}

Awaitable<void> classify(Stream& stream, std::string_view input) {
  auto classifying = forwarding::IsAuxiliaryStream(std::move(stream));
  auto classified = co_await std::move(classifying);
  Check(classified.header.has_value() == holdsHeader(input), "header found or missed against its bytes");
  const bool magic = input.substr(0, forwarding::kAuxiliaryMagic.size()) == forwarding::kAuxiliaryMagic;
  if (!magic) {
    const std::string replayed = co_await ReadRest(classified.stream);
    Check(replayed == input, "bytes of a plain stream lost or changed");
  } else if (classified.header) {
    Check(classified.header->Host.size() <= forwarding::kMaxAuxiliaryHost, "host longer than the limit accepted");
    const std::string encoded = forwarding::EncodeHeader(*classified.header);
    Check(input.substr(0, encoded.size()) == encoded, "the header does not encode back to its bytes");
    const std::string rest = co_await ReadRest(classified.stream);
    Check(rest == input.substr(encoded.size()), "bytes after the header lost or changed");
  }
  classified.stream.Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 8;
  // What follows the header only has to arrive intact: a short tail shows that as well as
  // a long one, and small pieces of a long tail would cost the fuzzer most of its time.
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, std::min<std::size_t>(size - 1, kMaxInput));
  fuzz::ReadFromPeer(input, chunk, [input](Stream& stream) { return classify(stream, input); });
  return 0;
}
