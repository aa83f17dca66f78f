// Load on one process: many streams on one session, a target that stops reading, and
// many sessions opened and closed. The real binary, the devstack agent and jump proxy.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "fault/fault_fixture.h"
#include "testing/echo_service.h"
#include "testing/many_streams.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using testing::EchoService;

class FaultLoad : public testing::FaultSuite {};

TEST_F(FaultLoad, AThousandConcurrentStreamsOnOneSessionArriveIntact) {
  EchoService target;
  run(prepareSession("fault-many", "tcp", target.Port()) + "expect tunnel_status 60\n");
  ASSERT_NE(got("tunnel_status").find(R"("status":"connected")"), std::string::npos) << out();
  const uint16_t operatorPort = jumpProxy.waitForOperatorPort("fault-many");
  ASSERT_NE(operatorPort, 0);
  EXPECT_EQ(testing::EchoManyStreams(operatorPort, 1000, 64 * 1024, 150s), 1000) << jumpProxy.proxy->Stdout();
}

// Writes to the port until a write makes no progress for 3 s or limit bytes went out;
// the bytes written.
std::size_t sendUntilStalled(tcp::socket& socket, std::size_t limit) {
  const timeval stall{3, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
  const std::vector<char> chunk(64 * 1024, 'x');
  std::size_t sent = 0;
  while (sent < limit) {
    const ssize_t n = ::send(socket.native_handle(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

TEST_F(FaultLoad, ATargetThatStopsReadingStallsTheSenderAndNotTheProcessMemory) {
  EchoService target(EchoService::Mode::kNeverRead);
  // Memory freed under AddressSanitizer waits in its quarantine (256 MiB by default);
  // a small one keeps the resident size about what the program holds.
  extraEnv.push_back("ASAN_OPTIONS=quarantine_size_mb=4");
  run(prepareSession("fault-stall", "tcp", target.Port()) + "expect tunnel_status 60\n");
  ASSERT_NE(got("tunnel_status").find(R"("status":"connected")"), std::string::npos) << out();
  const uint16_t operatorPort = jumpProxy.waitForOperatorPort("fault-stall");
  ASSERT_NE(operatorPort, 0);
  const testing::ProcessResources before = resources();

  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), operatorPort});
  constexpr std::size_t kLimit = 512u << 20;
  const std::size_t sent = sendUntilStalled(socket, kLimit);
  const testing::ProcessResources stalled = resources();

  // What is in flight is bounded by windows and socket buffers along the way, far below
  // what the operator would send if nothing pushed back.
  EXPECT_LT(sent, 128u << 20) << "the operator was never held back";
  EXPECT_GT(sent, 0u);
  EXPECT_LT(stalled.residentKiB, before.residentKiB + 64 * 1024)
      << "resident memory grew from " << before.residentKiB << " KiB to " << stalled.residentKiB << " KiB";
}

TEST_F(FaultLoad, TwoHundredSessionsOpenedAndClosedLeaveNoDescriptorOrThreadBehind) {
  EchoService target;
  constexpr int kSessions = 200;
  constexpr int kTTL = 5;
  constexpr int kWarmUp = 10;
  // Set-ups of sessions named prefix<first> .. prefix<first + count - 1>, all sent at once.
  auto setUps = [&](const std::string& prefix, int count) {
    std::string lines;
    for (int i = 0; i < count; ++i) lines += prepareSession(prefix + std::to_string(i), "tcp", target.Port(), kTTL);
    for (int i = 0; i < count; ++i) lines += "expect tunnel_status 60\n";
    return lines;
  };
  // A first batch makes what the process builds once or keeps for reuse (pools, trust
  // stores, the REST clients' idle connection to each server, with its transfer
  // handle); the agent then waits while the health check, every 30 s, ends it. That is
  // the baseline, and every descriptor must come back to it.
  const std::string script = setUps("warm-up-", kWarmUp) + "sleep 45\n" + setUps("load-", kSessions);
  launch(script);
  ASSERT_TRUE(testing::Eventually([&] { return logged("Session ended: id=warm-up-") == kWarmUp; }, 60s)) << log();
  const testing::ProcessResources baseline = resources();
  const std::string baselineDescriptors = testing::DescriptorTargets(tunnels->Pid());

  ASSERT_TRUE(scriptDone(240s)) << out() << "\n--- jump proxy:\n" << jumpProxy.proxy->Stdout();
  // Every session was set up: one "connected" status each, as the script received them.
  std::istringstream lines(out());
  std::size_t connected = 0;
  for (std::string line; std::getline(lines, line);) {
    connected +=
        line.rfind("agent: got tunnel_status ", 0) == 0 && line.find(R"("status":"connected")") != std::string::npos;
  }
  EXPECT_EQ(connected, static_cast<std::size_t>(kSessions + kWarmUp)) << out();
  ASSERT_TRUE(testing::Eventually([&] { return logged("Session ended: id=load-") == kSessions; }, 90s))
      << logged("Session ended: id=load-") << " of " << kSessions << " sessions ended";
  testing::ProcessResources now;
  EXPECT_TRUE(testing::Eventually(
      [&] {
        now = resources();
        return testing::SameHandles(now, baseline);
      },
      20s))
      << "descriptors " << baseline.descriptors << " -> " << now.descriptors << ", threads " << baseline.threads
      << " -> " << now.threads << "\nbefore:\n"
      << baselineDescriptors << "after:\n"
      << testing::DescriptorTargets(tunnels->Pid());
}

}  // namespace
}  // namespace corvane
