// Fuzz target: the first bytes of a stream on the persistent tunnel, read as its session
// routing header (in pieces of a size the input chooses). Checks:
// - a header is accepted exactly when the input starts with the magic, a length of 1 to
//   255 and that many bytes of name;
// - the accepted name encodes back to the input's first bytes, and the stream goes on
//   with the byte after the header.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "byte_stream.h"
#include "fuzz_check.h"
#include "mtls/session_routing.h"

namespace {

using namespace corvane;
using fuzz::Check;
using fuzz::ReadRest;

constexpr std::size_t kMaxInput = 2048;

bool holdsHeader(std::string_view input) {
  constexpr std::size_t kFixed = mtls::kSessionRoutingMagic.size() + 1;
  if (input.size() < kFixed || input.substr(0, mtls::kSessionRoutingMagic.size()) != mtls::kSessionRoutingMagic) {
    return false;
  }
  const std::size_t length = static_cast<uint8_t>(input[kFixed - 1]);
  return length > 0 && input.size() >= kFixed + length;
}

Awaitable<void> readHeader(Stream& stream, std::string_view input) {
  auto name = co_await mtls::ReadSessionRoutingHeader(stream);
  Check(name.ok() == holdsHeader(input), "header accepted or refused against its bytes");
  if (!name.ok()) co_return;
  auto encoded = mtls::EncodeSessionRoutingHeader(*name);
  Check(encoded.ok(), "an accepted name cannot be encoded");
  Check(input.substr(0, encoded->size()) == *encoded, "the header does not encode back to its bytes");
  const std::string rest = co_await ReadRest(stream);
  Check(rest == input.substr(encoded->size()), "bytes after the header lost or changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 8;
  // What follows the header only has to arrive intact: a short tail shows that as well as
  // a long one, and small pieces of a long tail would cost the fuzzer most of its time.
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, std::min<std::size_t>(size - 1, kMaxInput));
  fuzz::ReadFromPeer(input, chunk, [input](Stream& stream) { return readHeader(stream, input); });
  return 0;
}
