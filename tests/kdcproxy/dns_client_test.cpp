/*
 * Exercises the DnsClient returned by NewAresDnsClient over real UDP. A batch of SRV queries
 * returns one answer list per query, in query order. The list is empty for a missing name, for a
 * server that never answers and for an unusable server setting. A lookup that loses a race to
 * another operation ends without waiting out its own limit.
 */
#include "kdcproxy/dns_client.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "testing/async.h"
#include "testing/temp_dir.h"
#ifndef _WIN32
#include "kdcproxy/srv_dns_server.h"
#endif

namespace corvane::kdcproxy {
namespace {

using namespace std::chrono_literals;

class AresDnsTest : public ::testing::Test {
 protected:
  // Builds a fresh client from the given server string on each call and runs LookupSRV to
  // completion on io_; limit bounds the lookup itself.
  std::vector<std::vector<SrvRecord>> lookup(const std::string& servers, std::vector<std::string> names,
                                             std::chrono::nanoseconds limit = 3s) {
    auto dns = NewAresDnsClient({.servers = servers});
    return corvane::testing::RunCoroutine<std::vector<std::vector<SrvRecord>>>(
        io_, [&]() { return dns->LookupSRV(names, limit); });
  }

  asio::io_context io_;
  corvane::testing::TempDir dir_{"kdcproxy_dns"};
};

TEST_F(AresDnsTest, QueriesOfOneBatchAreAnsweredEachInItsPlace) {
#ifdef _WIN32
  GTEST_SKIP() << "the DNS server is a Python script, started as a child process on the Linux build";
#else
  // Each record is written as name=priority:weight:port:target, as the checks below read it back;
  // the target's trailing dot is absent from the answer.
  testing::SrvDnsServer server(dir_.Path().string(), {"_kerberos._tcp.one.test=0:5:1088:kdc-a.one.test.",
                                                      "_kerberos._tcp.one.test=10:0:2088:kdc-b.one.test.",
                                                      "_ldap._tcp.dc._msdcs.one.test=0:0:389:dc.one.test."});
  auto answers = lookup(server.Address(), {"_kerberos._tcp.one.test", "_kerberos._tcp.dc._msdcs.one.test",
                                           "_ldap._tcp.dc._msdcs.one.test"});
  ASSERT_EQ(answers.size(), 3U);
  ASSERT_EQ(answers[0].size(), 2U);
  EXPECT_EQ(answers[0][0].target, "kdc-a.one.test");
  EXPECT_EQ(answers[0][0].port, 1088);
  EXPECT_EQ(answers[0][0].weight, 5);
  EXPECT_EQ(answers[0][1].priority, 10);
  EXPECT_TRUE(answers[1].empty()) << "no such name";
  ASSERT_EQ(answers[2].size(), 1U);
  EXPECT_EQ(answers[2][0].target, "dc.one.test");
  EXPECT_EQ(answers[2][0].port, 389);
#endif
}

TEST_F(AresDnsTest, ASilentServerYieldsNothingWithinTheLimit) {
  // The socket is bound to a free loopback port but never read, so queries sent there get no
  // answer.
  asio::ip::udp::socket silent(io_, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string address = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  auto answers = lookup(address, {"_kerberos._tcp.a.test", "_kerberos._tcp.b.test"}, 300ms);
  ASSERT_EQ(answers.size(), 2U);
  EXPECT_TRUE(answers[0].empty());
  EXPECT_TRUE(answers[1].empty());
}

TEST_F(AresDnsTest, ACancelledBatchEndsAtOnce) {
  asio::ip::udp::socket silent(io_, {asio::ip::make_address("127.0.0.1"), 0});
  auto dns = NewAresDnsClient({.servers = "127.0.0.1:" + std::to_string(silent.local_endpoint().port())});
  using asio::experimental::awaitable_operators::operator||;
  const bool cancelledFirst = corvane::testing::RunCoroutine<bool>(
      io_,
      [&]() -> Awaitable<bool> {
        asio::steady_timer soon(io_, 50ms);
        auto asking = dns->LookupSRV({"_kerberos._tcp.a.test"}, 60s);
        // The || operator completes with a variant holding whichever side finished first and
        // cancels the other. Index 1 is the 50 ms timer, so the 60 s lookup must give way to it;
        // the 10 s limit passed to RunCoroutine stops the test if the lookup ignores cancellation.
        auto raced = std::move(asking) || soon.async_wait(asio::use_awaitable);
        auto winner = co_await std::move(raced);
        co_return winner.index() == 1;
      },
      10s);
  EXPECT_TRUE(cancelledFirst);
}

TEST_F(AresDnsTest, BadServerSettingsYieldNothing) {
  auto answers = lookup("not a server list", {"_kerberos._tcp.a.test"});
  ASSERT_EQ(answers.size(), 1U);
  EXPECT_TRUE(answers[0].empty());
}

}  // namespace
}  // namespace corvane::kdcproxy
