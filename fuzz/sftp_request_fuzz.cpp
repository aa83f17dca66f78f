// Fuzz target: arbitrary bytes as a client's SFTP stream, split into packets and decoded
// as requests. Besides crashes, checks what the decoder promises: no packet body past the
// size limit, decoded strings never longer than the packet that held them, and a
// malformed request either answered by its id or not at all.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz_check.h"
#include "ssh/sftp_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using corvane::fuzz::Check;
  namespace sftp = corvane::ssh::sftp;
  sftp::PacketFramer framer;
  framer.Append(std::span<const uint8_t>(data, size));
  std::string body;
  while (framer.Take(body) == sftp::PacketFramer::Next::Packet) {
    Check(body.size() <= sftp::kMaxPacketLength, "a packet past the size limit");
    const sftp::Decoded decoded =
        sftp::DecodeRequest(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    Check(!(decoded.request && decoded.malformedId), "a request both decoded and malformed");
    if (!decoded.request) continue;
    const sftp::Request& r = *decoded.request;
    Check(r.path.size() + r.target.size() + r.handle.size() + r.data.size() <= body.size(),
          "decoded strings longer than their packet");
  }
  Check(framer.Buffered() <= size, "more bytes buffered than were given");
  return 0;
}
