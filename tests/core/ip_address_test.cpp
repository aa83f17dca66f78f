#include "core/ip_address.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// The suite runs on Windows too, whose own parser is laxer: each text below must read the
// same on every system.
TEST(ParseIP, ReadsExactlyTheLiteralsAndNothingAround) {
  const struct {
    const char* text;
    const char* want;  // the address's text, or nullptr for no address
  } cases[] = {
      {"203.0.113.9", "203.0.113.9"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"2001:db8::1", "2001:db8::1"},
      {"::", "::"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},  // IPv4-mapped: the IPv4 address
      {"64:ff9b::192.0.2.1", "64:ff9b::c000:201"},
      // Shortened IPv4 forms, which Windows reads as addresses.
      {"203.0.113", nullptr},
      {"10.1", nullptr},
      {"167772161", nullptr},
      // An address with a port, which Windows reads as the address alone.
      {"10.0.0.1:22", nullptr},
      {"[2001:db8::1]:22", nullptr},
      {"[2001:db8::1]", nullptr},
      // Zones, leading zeros, out-of-range parts and other text.
      {"fe80::1%eth0", nullptr},
      {"010.0.0.1", nullptr},
      {"256.0.0.1", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1.2.3.", nullptr},
      {"::ffff:1.2.3", nullptr},
      {"1::2::3", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"0x7f.0.0.1", nullptr},
      {" 10.0.0.1", nullptr},
      {"example.com", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto address = ParseIP(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(address.has_value()) << c.text << " read as " << address->to_string();
    } else if (!address) {
      ADD_FAILURE() << c.text << " was not read";
    } else {
      EXPECT_EQ(address->to_string(), c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace corvane
