/*
 * Drives ForwardToKdc against a loopback FakeKdc and a manual clock. A request goes out with a
 * 4-byte length prefix, and the reply body comes back without it. A reply larger than
 * kMaxKdcReply, or one that is missing or short, becomes an error whose text names the failed
 * step. An unreachable port is reported with the KDC address, a KDC that stays silent for 10 s of
 * clock time times out, and cancelling the scope ends the exchange.
 */
#include "kdcproxy/kdc_exchange.h"

#include <gtest/gtest.h>

#include "kdcproxy/fake_kdc.h"
#include "testing/async.h"
#include "testing/manual_time_source.h"

namespace corvane::kdcproxy {
namespace {

using namespace std::chrono_literals;
using testing::FakeKdc;
using testing::LengthPrefixed;

class ExchangeTest : public ::testing::Test {
 protected:
  Result<std::string> forward(uint16_t port, std::string message, CancelScopePtr cancel = CancelScope::New()) {
    return corvane::testing::RunCoroutine<Result<std::string>>(
        io_, [&]() { return ForwardToKdc(cancel, "127.0.0.1", port, message, clock_); });
  }

  asio::io_context io_;
  std::shared_ptr<corvane::testing::ManualTimeSource> clock_ = corvane::testing::ManualTimeSource::New();
};

TEST_F(ExchangeTest, RepliesAndFailures) {
  // Each behaviour writes LengthPrefixed(body, announced), so the announced length may differ from
  // the body. The reply case announces 9 + r.size(): "reply to " plus the request. too_large
  // announces kMaxKdcReply + 1 with no body, and the error shows 1048577 bytes. short_length sends
  // only 2 of the 4 prefix bytes, and short_reply announces 10 bytes but sends 3 before the fake
  // drops the socket.
  const struct {
    std::string name;
    FakeKdc::Behaviour kdc;
    std::string want;       // the reply, when wantError is empty
    std::string wantError;  // the error's beginning
  } cases[] = {
      {"reply", [](const std::string& r) { return LengthPrefixed("reply to " + r, 9 + r.size()); }, "reply to AS-REQ",
       ""},
      {"empty_reply", [](const std::string&) { return LengthPrefixed("", 0); }, "", ""},
      {"largest_reply", [](const std::string&) { return LengthPrefixed(std::string(kMaxKdcReply, 'r'), kMaxKdcReply); },
       std::string(kMaxKdcReply, 'r'), ""},
      {"too_large", [](const std::string&) { return LengthPrefixed("", kMaxKdcReply + 1); }, "",
       "response too large: 1048577 bytes"},
      {"closed_without_reply", [](const std::string&) { return std::nullopt; }, "", "read response length: "},
      {"short_length", [](const std::string&) { return std::string("\0\0", 2); }, "", "read response length: "},
      {"short_reply", [](const std::string&) { return LengthPrefixed("abc", 10); }, "", "read response: "},
  };
  for (const auto& c : cases) {
    FakeKdc kdc(io_, c.kdc);
    auto got = forward(kdc.Port(), "AS-REQ");
    if (c.wantError.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
      EXPECT_EQ(*got, c.want) << c.name;
      ASSERT_EQ(kdc.Requests().size(), 1U) << c.name;
      EXPECT_EQ(kdc.Requests()[0], "AS-REQ") << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_TRUE(got.error().Text().starts_with(c.wantError)) << c.name << ": " << got.error();
    }
  }
}

TEST_F(ExchangeTest, ARefusedConnectionNamesTheKdc) {
  uint16_t port = 0;
  {
    // The acceptor closes at the end of this block, so the port was free a moment ago but nothing
    // listens on it now, and the connect is refused.
    asio::ip::tcp::acceptor closed(io_, {asio::ip::make_address("127.0.0.1"), 0});
    port = closed.local_endpoint().port();
  }
  auto got = forward(port, "AS-REQ");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Text().starts_with(fmt::format("dial KDC 127.0.0.1:{}: ", port))) << got.error();
}

TEST_F(ExchangeTest, ASilentKdcTimesOutAfterTenSeconds) {
  // The behaviour advances the clock 9 s while handling the request and keeps the connection open
  // without answering.
  FakeKdc kdc(io_, [this](const std::string&) {
    clock_->Advance(9s);
    return std::string(FakeKdc::kHang);
  });
  auto cancel = CancelScope::New();
  std::optional<Result<std::string>> got;
  asio::co_spawn(
      io_,
      [&]() -> Awaitable<void> { got.emplace(co_await ForwardToKdc(cancel, "127.0.0.1", kdc.Port(), "m", clock_)); },
      asio::detached);
  while (!got && kdc.Requests().empty()) io_.run_one_for(50ms);
  // By now the fake has read the request; draining the ready work settles the exchange at the 9 s
  // mark before the check.
  for (int i = 0; i < 20 && !got; ++i) io_.poll();
  EXPECT_FALSE(got.has_value()) << "still waiting after 9 s";
  // This makes 10 s in total, which must trip the timeout on reading the reply length.
  clock_->Advance(1s);
  for (int i = 0; i < 200 && !got; ++i) io_.run_one_for(10ms);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_TRUE(got->error().Text().starts_with("read response length: ")) << got->error();
  EXPECT_TRUE(IsTimeout(got->error()));
}

TEST_F(ExchangeTest, ACancelledRequestEndsTheExchange) {
  auto cancel = CancelScope::New();
  FakeKdc kdc(io_, [&](const std::string&) {
    // Cancelling from inside the fake, after the request was read and while no reply will come,
    // checks that a wait on the KDC stops on cancellation.
    cancel->Cancel();
    return std::string(FakeKdc::kHang);
  });
  auto got = forward(kdc.Port(), "m", cancel);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), ErrContextCanceled())) << got.error();
}

}  // namespace
}  // namespace corvane::kdcproxy
