// The whole start of a session over the transport double: checks, reservation, transport
// choice, the failure report to the jump proxy, the stored record and the session task.
// No process and no network: the double's tunnels are in-memory pipes.

#include "tunnels/session_start.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/time_limit.h"
#include "testing/async.h"
#include "tunnels/transports_double.h"
#include "tunnels/tunnels_testing.h"

namespace corvane::tunnels {
namespace {

using tunnels::testing::FixedClock;
using tunnels::testing::kNow;

using namespace std::chrono_literals;
using testing::FakePersistentRoute;
using testing::FakeTransports;

// The agent ID given to the starter; a request whose target names another agent is refused before
// any network call.
constexpr std::string_view kAgent = "agent-1";
// A request that passes every check: ssh, the same jump proxy a Live persistent tunnel uses, a TTL
// of 600 seconds, and creation one second before the fixed clock's kNow, so it expires at kNow - 1
// + 600.
SessionTunnelRequest validRequest() {
  SessionTunnelRequest r;
  r.SessionID = "s-1";
  r.Protocol = "ssh";
  r.JumpProxyURL = "https://jp.example.com";
  r.JWTToken = "jwt";
  r.TTL = 600;
  r.CreatedAt = Time::FromUnix(kNow - 1);
  r.Target = TargetInfo{.TargetID = std::string(kAgent), .Port = 22};
  r.UserEmail = "op@example.com";
  return r;
}

// Builds a SessionStarter whose dependencies record what the start does: log lines,
// target-mismatch URLs and sessions handed to the session task. It runs over a FakeTransports and
// a parent cancel scope that the test owns.
struct Harness {
  std::vector<std::pair<std::string, std::string>> lines;
  SessionRegistry sessions{LogSink()};
  std::shared_ptr<FakeTransports> transports = std::make_shared<FakeTransports>();
  std::vector<std::shared_ptr<SessionTunnel>> running;  // handed to the session task
  std::vector<std::string> mismatches;
  // Cancelling this scope must cancel each started session's scope.
  CancelScopePtr parent = CancelScope::New();

  // False stands for an agent with no verification client, which the start must refuse.
  SessionStarter starter(bool verificationConfigured = true) {
    return SessionStarter(SessionStartDeps{
        .sessions = &sessions,
        .transports = transports,
        .agentUUID = std::string(kAgent),
        .verificationConfigured = verificationConfigured,
        .parent = parent,
        .clock = std::make_shared<FixedClock>(),
        .log = LogSink([this](std::string_view level, std::string_view message, std::source_location) {
          // Each log call is kept as a (level, message) pair for logged to search.
          lines.emplace_back(level, message);
        }),
        .targetMismatch = [this](std::string_view url) { mismatches.emplace_back(url); },
        // Creating the SSH server fails here; the end-to-end suite starts real ones.
        .sshServerFor = [](const SessionTunnelRequest&) -> Awaitable<Result<std::shared_ptr<ssh::Server>>> {
          // The shell-mode case with credentials expects this error, wrapped as "failed to get SSH
          // server: no host key".
          co_return Error::New("no host key");
        },
        .runSession = [this](const asio::any_io_executor&, std::shared_ptr<SessionTunnel> session,
                             std::shared_ptr<ssh::Server>) { running.push_back(std::move(session)); }});
  }

  // Matches the level exactly and the message only by prefix, so an expected line may leave out
  // the trailing fields.
  bool logged(std::string_view level, std::string_view prefix) const {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const auto& line) { return line.first == level && line.second.starts_with(prefix); });
  }
};

TEST(SessionStart, EachWayThroughTheStart) {
  // None offers no persistent tunnel. Live offers one on the request's jump proxy. LiveElsewhere
  // offers one on another jump proxy; that must be reported as a target mismatch, and the session
  // then uses its own tunnel.
  enum class Persistent { None, Live, LiveElsewhere };
  struct Case {
    const char* name;
    std::function<void(SessionTunnelRequest&)> change;
    Persistent persistent = Persistent::None;
    const char* notifyError = nullptr;
    const char* dialError = nullptr;
    bool verificationConfigured = true;
    std::string wantError;      // empty: the session starts
    bool wantConnector = true;  // the jump proxy's side was asked for at all
    bool wantPersistent = false;
    bool wantMismatch = false;
  };
  const auto noChange = [](SessionTunnelRequest&) {};
  // Each case changes one thing from the valid request or the doubles. The two cases with
  // wantConnector false fail before the jump proxy is contacted; every later failure must be
  // reported to it with the same text that Start returns.
  const Case cases[] = {
      {.name = "own tunnel when there is no persistent tunnel", .change = noChange},
      {.name = "persistent tunnel", .change = noChange, .persistent = Persistent::Live, .wantPersistent = true},
      {.name = "refused on the persistent tunnel, own tunnel",
       .change = noChange,
       .persistent = Persistent::Live,
       .notifyError = "jump proxy refused"},
      {.name = "persistent tunnel on another jump proxy",
       .change = noChange,
       .persistent = Persistent::LiveElsewhere,
       .wantMismatch = true},
      {.name = "target of another agent, before any network call",
       .change = [](SessionTunnelRequest& r) { r.Target->TargetID = "agent-2"; },
       .wantError = "session target mismatch: expected agent agent-1, got agent-2",
       .wantConnector = false},
      {.name = "no verification client",
       .change = noChange,
       .verificationConfigured = false,
       .wantError = "session verification not properly configured",
       .wantConnector = false},
      {.name = "own tunnel cannot be dialled",
       .change = noChange,
       .dialError = "certificate refused",
       .wantError = "failed to establish tunnel: certificate refused"},
      {.name = "shell mode without credentials",
       .change = [](SessionTunnelRequest& r) { r.ShellMode = true; },
       .wantError = "shell credentials are required"},
      {.name = "the SSH server cannot be created",
       .change =
           [](SessionTunnelRequest& r) {
             r.ShellMode = true;
             r.ShellCredentials = ShellCredentials{.Username = "op", .Password = "pw"};
           },
       .wantError = "failed to get SSH server: no host key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Harness h;
    // Only a persistent tunnel on the request's JumpProxyURL can carry the session; any other URL
    // goes to targetMismatch.
    if (c.persistent != Persistent::None) {
      h.transports->persistent = std::make_shared<FakePersistentRoute>(
          true, c.persistent == Persistent::Live ? "https://jp.example.com" : "https://other.example.com");
    }
    auto& connector = *h.transports->connector;
    // A refused ready notice on the persistent tunnel makes the start dial its own tunnel; that
    // case expects a start with wantPersistent false.
    if (c.notifyError) connector.notifyReadyError = Error::New(c.notifyError);
    if (c.dialError) connector.dialError = Error::New(c.dialError);
    SessionTunnelRequest request = validRequest();
    c.change(request);
    SessionStarter starter = h.starter(c.verificationConfigured);
    // Runs the io_context until Start completes and returns its Error.
    const Error err = corvane::testing::RunCoroutine<Error>(io, [&] { return starter.Start(request); });

    // Exactly one connector is made once the start gets past the checks, and none when it does
    // not.
    EXPECT_EQ(h.transports->endpoints.size(), c.wantConnector ? 1u : 0u);
    EXPECT_EQ(h.mismatches.size(), c.wantMismatch ? 1u : 0u);
    const auto* route = h.transports->persistent.get();
    if (!c.wantError.empty()) {
      EXPECT_EQ(err.Text(), c.wantError);
      EXPECT_TRUE(h.running.empty());
      // The ID is free again, and every later failure was told to the jump proxy.
      EXPECT_FALSE(h.sessions.Reserve("s-1"));
      EXPECT_EQ(connector.failureReasons,
                c.wantConnector ? std::vector<std::string>{c.wantError} : std::vector<std::string>{});
      // Nothing acquired outlives the failure: an own tunnel is closed, a registration
      // on the persistent tunnel is taken back.
      for (Stream& jumpProxyEnd : connector.jumpProxyEnds) {
        // The jump proxy's end of each own tunnel must see its close within 5 seconds.
        auto closed = corvane::testing::RunCoroutine<Result<bool>>(
            io, [&] { return WithinLimit(5s, testing::UntilClosed(jumpProxyEnd)); });
        EXPECT_TRUE(closed.ok()) << "the session's own tunnel was left open";
      }
      if (route != nullptr) {
        // Every name registered on the persistent tunnel must also be unregistered, in the same
        // order.
        EXPECT_EQ(route->unregistered, route->registered);
      }
      continue;
    }
    ASSERT_FALSE(err) << err;
    EXPECT_TRUE(connector.failureReasons.empty());
    ASSERT_EQ(h.running.size(), 1u);
    const std::shared_ptr<SessionTunnel>& session = h.running[0];
    EXPECT_EQ(session->SessionID, "s-1");
    // ExpiresAt is CreatedAt plus TTL: kNow - 1 + 600.
    EXPECT_EQ(session->ExpiresAt.UnixSeconds(), kNow - 1 + 600);
    EXPECT_EQ(session->UsedPersistentTunnel(), c.wantPersistent);
    // A session on the persistent tunnel has no own tunnel and needs no dial; any other session
    // dials exactly once.
    EXPECT_EQ(session->Tunnel() == nullptr, c.wantPersistent);
    EXPECT_EQ(connector.dials, c.wantPersistent ? 0 : 1);
    EXPECT_FALSE(session->cancel->IsCancelled());
    h.parent->Cancel();
    EXPECT_TRUE(session->cancel->IsCancelled()) << "the session's scope is a child of the feature's";
    // The stored record replaced the reservation.
    EXPECT_EQ(h.sessions.Reserve("s-1").Text(), "session s-1 already exists");
    EXPECT_EQ(h.sessions.Size(), 1u);
    // The request carries no uuid, credentials or client IP, so the actor part is the email alone.
    EXPECT_TRUE(h.logged("info", "Session started: id=s-1 protocol=ssh shell_mode=false actor=email=op@example.com"));
    // The jump proxy's calls for the session are made inside the set-up's transaction.
    ASSERT_EQ(h.transports->endpoints.size(), 1u);
    // A non-null trace shows the connector was made inside the set-up's transaction.
    EXPECT_NE(h.transports->endpoints[0].trace, nullptr);
    // Closing the acceptor and any own tunnel stops what the start left running before the next
    // case's io_context.
    session->Acceptor->Close();
    if (auto tunnel = session->Tunnel()) tunnel->Close();
  }
}

TEST(SessionStart, ASecondStartOfTheSameSessionLeavesTheFirstAlone) {
  asio::io_context io;
  Harness h;
  SessionStarter starter = h.starter();
  const Error first = corvane::testing::RunCoroutine<Error>(io, [&] { return starter.Start(validRequest()); });
  ASSERT_FALSE(first) << first;
  // The repeated ID is refused at reservation, before any dial, so dials stays at 1 and the first
  // session's acceptor stays open.
  const Error second = corvane::testing::RunCoroutine<Error>(io, [&] { return starter.Start(validRequest()); });
  EXPECT_EQ(second.Text(), "session s-1 already exists");
  // One tunnel dialled, no failure told to the jump proxy, the first still running.
  EXPECT_EQ(h.transports->connector->dials, 1);
  EXPECT_TRUE(h.transports->connector->failureReasons.empty());
  ASSERT_EQ(h.running.size(), 1u);
  EXPECT_FALSE(h.running[0]->Acceptor->IsClosed());
  EXPECT_EQ(h.sessions.Size(), 1u);
  h.running[0]->Acceptor->Close();
}

}  // namespace
}  // namespace corvane::tunnels
