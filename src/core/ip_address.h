#pragma once
// IP literals read the same way on every system.

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string_view>

namespace corvane {

// The address an IP literal names: an IPv4 address as four decimal parts (0 to 255, no
// leading zeros) or an IPv6 address in its text form, with no zone, port or anything else
// around it. An IPv4-mapped IPv6 address is taken as its IPv4 address, so both spellings
// compare equal. Windows' own parser would also read "10.1" as 10.0.0.1 and
// "10.0.0.1:22" as 10.0.0.1; such texts are no address here, on any system.
std::optional<boost::asio::ip::address> ParseIP(std::string_view text);

}  // namespace corvane
