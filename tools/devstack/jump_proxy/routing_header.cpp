/*
 * Builds and reads the routing header. Encoding checks the name's length and puts the magic and a
 * length byte before it. Reading takes exactly five fixed bytes, checks the magic, then reads
 * exactly the announced number of name bytes. RecordedName keeps a name unchanged only when it
 * decodes as UTF-8 with no replacement character that stands for a bad byte.
 */
#include "jump_proxy/routing_header.h"

#include <fmt/format.h>

#include <boost/asio/read.hpp>

#include <array>

#include "core/format.h"
#include "core/unicode.h"

namespace corvane::devstack {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::size_t kReplacementSize = 3;  // its own UTF-8 encoding

bool validUtf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    // An invalid byte decodes to U+FFFD one byte at a time; the real U+FFFD takes three.
    if (NextRune(text, pos) == kReplacement && pos - start != kReplacementSize) return false;
  }
  return true;
}

}  // namespace

Result<std::string> EncodeRoutingHeader(std::string_view name) {
  // A length over 255 would not fit in the single length byte.
  if (name.empty() || name.size() > kMaxRouteName) {
    return Errorf("route name length {} out of range [1,{}]", name.size(), kMaxRouteName);
  }
  std::string header(kRoutingMagic);
  // For "abc" the header is "CSRT", the byte 3, then "abc": 8 bytes in all.
  header.push_back(static_cast<char>(name.size()));
  header.append(name);
  return header;
}

Awaitable<Result<std::string>> ReadRoutingHeader(Stream& stream) {
  // Four magic bytes and the length byte, read in one go.
  std::array<unsigned char, 5> fixed{};
  auto [headerError, headerBytes] = co_await asio::async_read(stream, asio::buffer(fixed), kUseAwaitableTuple);
  if (headerError) co_return Error::FromCode(headerError, "read header");
  if (std::string_view(reinterpret_cast<const char*>(fixed.data()), kRoutingMagic.size()) != kRoutingMagic) {
    co_return Errorf("invalid magic: {:02x}{:02x}{:02x}{:02x}", fixed[0], fixed[1], fixed[2], fixed[3]);
  }
  // A byte cannot exceed 255, so only zero needs rejecting.
  const std::size_t size = fixed[4];
  if (size == 0) co_return Error::New("empty route name in header");
  std::string name(size, '\0');
  // async_read fills the whole name or fails, so a stream that ends early is an error.
  auto [nameError, nameBytes] = co_await asio::async_read(stream, asio::buffer(name), kUseAwaitableTuple);
  if (nameError) co_return Error::FromCode(nameError, "read route name");
  co_return name;
}

std::string RecordedName(std::string_view name) { return validUtf8(name) ? std::string(name) : Quote(name); }

}  // namespace corvane::devstack
