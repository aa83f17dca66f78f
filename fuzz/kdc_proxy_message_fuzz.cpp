// Fuzz target: arbitrary bytes into the KDC-PROXY-MESSAGE decoder and the realm rules.
// Besides crashes, checks what the codec promises:
// - a decoded structure never claims more bytes than it was given;
// - a decoded message re-encodes to exactly the bytes it was read from (DER has one
//   encoding per value), and the whole-input decoder agrees with the prefix decoder;
// - a kerb-message taken as framed by its TCP length is exactly that frame.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "kdcproxy/message.h"
#include "kdcproxy/realm.h"

using corvane::fuzz::Check;
using namespace corvane::kdcproxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto unframed = WithoutTcpLengthPrefix(input)) {
    Check(WithTcpLengthPrefix(*unframed) == input, "an unframed message does not frame back to its input");
  }
  auto decoded = DecodeKdcProxyMessagePrefix(input);
  auto whole = DecodeKdcProxyMessage(input);
  if (!decoded.ok()) {
    Check(!whole.ok(), "whole-input decode succeeded where the prefix decode failed");
    return 0;
  }
  Check(decoded->size <= size, "structure larger than the input");
  Check(whole.ok() == (decoded->size == size), "whole-input decode disagrees with the prefix decode");
  auto encoded = EncodeKdcProxyMessage(decoded->message);
  Check(encoded.ok(), "a decoded message does not encode");
  Check(*encoded == input.substr(0, decoded->size), "re-encoding differs from the decoded bytes");
  if (decoded->message.TargetDomain) (void)IsValidDomain(*decoded->message.TargetDomain);
  return 0;
}
