/*
 * Writes and reads the routing header that starts each tunnel stream: the magic, one length byte,
 * then the name. Encoding refuses names that would not fit the length byte or would be empty.
 * Reading checks the magic and the length, then reads exactly that many name bytes.
 */
#include "mtls/session_routing.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/read.hpp>

namespace corvane::mtls {

namespace {

constexpr std::size_t kMaxNameLength = 255;

}  // namespace

Result<std::string> EncodeSessionRoutingHeader(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) {
    return Errorf("session ID length {} out of range [1,{}]", name.size(), kMaxNameLength);
  }
  std::string header(kSessionRoutingMagic);
  // The 1..255 check above makes sure the length fits this single byte.
  header.push_back(static_cast<char>(name.size()));
  header.append(name);
  return header;
}

Awaitable<Result<std::string>> ReadSessionRoutingHeader(Stream& stream) {
  std::array<uint8_t, 5> fixed{};
  auto [headErr, headBytes] = co_await asio::async_read(stream, asio::buffer(fixed), kUseAwaitableTuple);
  if (headErr) co_return Wrapf(Error::FromCode(headErr), "read header");
  if (std::string_view(reinterpret_cast<const char*>(fixed.data()), 4) != kSessionRoutingMagic) {
    // The error shows the four bytes received, in hex, in place of the magic.
    co_return Errorf("invalid magic: {:02x}", fmt::join(fixed.begin(), fixed.begin() + 4, ""));
  }
  const std::size_t length = fixed[4];
  // The length byte cannot exceed 255, so zero is the only length rejected here.
  if (length == 0) co_return Error::New("empty session ID in header");
  std::string name(length, '\0');
  auto [nameErr, nameBytes] = co_await asio::async_read(stream, asio::buffer(name), kUseAwaitableTuple);
  if (nameErr) co_return Wrapf(Error::FromCode(nameErr), "read session ID");
  co_return name;
}

}  // namespace corvane::mtls
