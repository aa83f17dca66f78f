/*
 * Tests ChooseSessionTransport against FakeTransports. The persistent tunnel is chosen only when
 * one exists, is live, points at the same jump proxy and has its ready notice accepted. In every
 * other case the session dials a tunnel of its own, and a dial failure becomes the result's error.
 * Each case captures log lines and target-mismatch reports through the TransportChoice callbacks,
 * then checks the chosen transport, the fake connector's counters and the route's registrations.
 */
#include "tunnels/transport_choice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "testing/async.h"
#include "tunnels/transports_double.h"
#include "tunnels/tunnels_testing.h"

namespace corvane::tunnels {
namespace {

using tunnels::testing::FixedClock;

using testing::FakePersistentRoute;
using testing::FakeTransports;

using LogLines = std::vector<std::pair<std::string, std::string>>;

// Matches the level exactly and only the start of the message, so expectations need not spell out
// variable tails such as elapsed times.
bool hasLine(const LogLines& lines, std::string_view level, std::string_view prefix) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const auto& line) { return line.first == level && line.second.starts_with(prefix); });
}

// Flattens the log into "level: message" lines, used both as failure output and for finding text
// anywhere in the log.
std::string joined(const LogLines& lines) {
  std::string out;
  for (const auto& [level, message] : lines) out += level + ": " + message + "\n";
  return out;
}

TEST(ChooseSessionTransport, PersistentTunnelOnlyWhenLiveOnTheSameHostAndAccepted) {
  constexpr std::string_view kSessionURL = "https://jp.example.com";
  enum class Persistent { None, NotLive, Live };
  struct Case {
    const char* name;
    Persistent persistent;
    const char* persistentURL;
    const char* notifyError;  // the jump proxy refuses the session on the persistent tunnel
    const char* dialError;    // the session's own tunnel cannot be had
    bool wantPersistent;
    std::string wantLevel;
    std::string wantLine;  // a line logged, from its beginning
    bool wantMismatch;
    std::string wantError;
  };
  const Case cases[] = {
      {"no persistent tunnel", Persistent::None, "", nullptr, nullptr, false, "warn",
       "No persistent tunnel configured for session s-1, using per-session mTLS", false, ""},
      {"not live", Persistent::NotLive, "https://jp.example.com", nullptr, nullptr, false, "warn",
       "Persistent tunnel not connected for session s-1 (yamux_nil=true, target=https://jp.example.com), falling back "
       "to per-session mTLS",
       false, ""},
      {"host mismatch", Persistent::Live, "https://jp.example.com:8443", nullptr, nullptr, false, "warn",
       "Persistent tunnel targets https://jp.example.com:8443 but session s-1 requires https://jp.example.com — "
       "falling back to per-session mTLS to avoid routing mismatch",
       true, ""},
      {"notify fails and falls back", Persistent::Live, "https://jp.example.com", "jump proxy refused", nullptr, false,
       "warn", "Persistent tunnel session notify failed for s-1: jump proxy refused, falling back to per-session mTLS",
       false, ""},
      {"normal", Persistent::Live, "https://JP.example.com:443/", nullptr, nullptr, true, "info",
       "Using persistent tunnel for session s-1", false, ""},
      {"own tunnel cannot be dialled", Persistent::None, "", nullptr, "certificate refused", false, "warn",
       "No persistent tunnel configured for session s-1", false, "failed to establish tunnel: certificate refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    corvane::testing::RunAsync(io, [&]() -> Awaitable<void> {
      FakeTransports transports;
      // With Persistent::None the route stays null, which FakeTransports reports as no persistent
      // tunnel.
      if (c.persistent != Persistent::None) {
        transports.persistent =
            std::make_shared<FakePersistentRoute>(c.persistent == Persistent::Live, c.persistentURL);
      }
      // The same connector is passed to ChooseSessionTransport and reached through transports, so
      // its counters record every notice and dial.
      auto& connector = *transports.connector;
      if (c.notifyError) connector.notifyReadyError = Error::New(c.notifyError);
      if (c.dialError) connector.dialError = Error::New(c.dialError);
      LogLines lines;
      std::vector<std::string> mismatches;
      // createdAt is set two seconds before FixedClock's instant so that the logged message age
      // has a known value.
      TransportChoice choice{.sessionID = "s-1",
                             .jumpProxyURL = std::string(kSessionURL),
                             .setupStart = std::chrono::steady_clock::now(),
                             .createdAt = Time::FromUnix(1'700'000'000 - 2),
                             .clock = std::make_shared<FixedClock>(),
                             .log = LogSink([&](std::string_view level, std::string_view message,
                                                std::source_location) { lines.emplace_back(level, message); }),
                             .targetMismatch = [&](std::string_view url) { mismatches.emplace_back(url); }};
      auto choosing = ChooseSessionTransport(transports, connector, std::move(choice));
      auto chosen = co_await std::move(choosing);

      EXPECT_TRUE(hasLine(lines, c.wantLevel, c.wantLine)) << joined(lines);
      EXPECT_EQ(mismatches,
                c.wantMismatch ? std::vector<std::string>{std::string(kSessionURL)} : std::vector<std::string>{});
      // Taken before the checks, and null when the case has no persistent tunnel.
      const auto* route = transports.persistent.get();
      if (!c.wantError.empty()) {
        CO_REQUIRE(!chosen.ok());
        EXPECT_EQ(chosen.error().Text(), c.wantError);
        co_return;
      }
      // EXPECT_TRUE prints the error text on failure, and CO_REQUIRE then stops the coroutine
      // because the checks below dereference chosen.
      EXPECT_TRUE(chosen.ok()) << chosen.error();
      CO_REQUIRE(chosen.ok());
      EXPECT_EQ(chosen->persistent != nullptr, c.wantPersistent);
      if (c.wantPersistent) {
        // Announced on the persistent tunnel, no tunnel of its own dialled.
        EXPECT_EQ(connector.notifiedReady, 1);
        EXPECT_EQ(connector.dials, 0);
        EXPECT_EQ(route->registered, std::vector<std::string>{"s-1"});
        EXPECT_TRUE(route->unregistered.empty());
        // The session's streams come from the acceptor the route handed out at registration.
        EXPECT_EQ(chosen->transport.acceptor, route->routed);
        EXPECT_EQ(chosen->transport.tunnel, nullptr);
      } else {
        // A tunnel of its own, with the multiplexer on it; a registration made for a
        // refused announcement is taken back.
        EXPECT_EQ(connector.dials, 1);
        EXPECT_TRUE(hasLine(lines, "info", "Session s-1 using per-session mTLS (setup_elapsed=")) << joined(lines);
        // message_age runs from createdAt to the fixed clock: 1'700'000'000 minus 1'699'999'998
        // gives 2s.
        EXPECT_NE(joined(lines).find(", message_age=2s)\n"), std::string::npos) << joined(lines);
        CO_REQUIRE(chosen->transport.tunnel != nullptr);
        CO_REQUIRE(chosen->transport.acceptor != nullptr);
        // The acceptor is still open here, and it is closed at the end of this branch before the
        // case finishes.
        EXPECT_FALSE(chosen->transport.acceptor->IsClosed());
        // Announced on the persistent tunnel only when it could carry the session.
        EXPECT_EQ(connector.notifiedReady, c.notifyError ? 1 : 0);
        if (route != nullptr) {
          // Every registration made for a refused ready notice is taken back, so the two lists
          // match; when no registration was made, both are empty.
          EXPECT_EQ(route->unregistered, route->registered);
        }
        chosen->transport.acceptor->Close();
      }
    });
  }
}

}  // namespace
}  // namespace corvane::tunnels
