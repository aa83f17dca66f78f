// Interruptions from outside: the jump proxy's connection dropped in the middle of a
// transfer, and the agent's pipe closed and opened again. The real binary, the devstack
// agent and jump proxy.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/serialize.hpp>
#include <random>
#include <thread>

#include "fault/fault_fixture.h"
#include "testing/echo_service.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using testing::EchoService;
using testing::kE2EAgentUUID;

class FaultInterruptions : public testing::FaultSuite {};

std::string randomBytes(std::size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(gen());
  return data;
}

// Sends data to an echo through port while reading the echo back, until everything
// came back or the connection ended (or stalled for 30 s); what came back. progress
// follows the bytes read.
std::string echoUntilEnd(uint16_t port, const std::string& data, std::atomic<std::size_t>& progress) {
  asio::io_context io;
  tcp::socket socket(io);
  ErrorCode ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return {};
  const timeval limit{30, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::thread writer([&] {
    ErrorCode ignored;
    asio::write(socket, asio::buffer(data), ignored);
  });
  std::string back(data.size(), '\0');
  std::size_t got = 0;
  while (got < back.size()) {
    const ssize_t n = ::recv(socket.native_handle(), back.data() + got, back.size() - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    progress = got;
  }
  ErrorCode ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  writer.join();
  back.resize(got);
  return back;
}

// Both relays must end: the one cut by the drop as well (a read or write started on its
// multiplexed stream after the drop closed it must fail, not wait for ever).
TEST_F(FaultInterruptions, ADroppedTunnelCutsItsTransferVisiblyAndItsSessionsServeAgainOnceItIsBack) {
  EchoService target;
  run(establishPersistentTunnel() + "expect persistent_tunnel_status 60\n" +
      prepareSession("fault-drop", "tcp", target.Port()) + "expect tunnel_status 60\n");
  ASSERT_NE(got("tunnel_status").find(R"("status":"connected")"), std::string::npos) << out();
  const uint16_t operatorPort = jumpProxy.waitForOperatorPort("fault-drop");
  ASSERT_NE(operatorPort, 0);

  const std::string data = randomBytes(100u << 20, 5);
  std::atomic<std::size_t> progress{0};
  std::string back;
  std::thread transfer([&] { back = echoUntilEnd(operatorPort, data, progress); });
  const bool underway = testing::Eventually([&] { return progress.load() >= (8u << 20); }, 60s);
  const long dropped = jumpProxy.dropPersistent(kE2EAgentUUID);
  transfer.join();
  ASSERT_TRUE(underway) << "the transfer did not start";
  EXPECT_EQ(dropped, 200);

  // What was cut is seen to be cut, and what arrived is exactly what was sent.
  EXPECT_LT(back.size(), data.size()) << "the transfer went on over a dropped connection";
  EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin())) << "the bytes that came back differ";

  // The persistent tunnel comes back, and the session, whose route the tunnel keeps
  // across connections, carries bytes exactly again on the same operator port.
  const std::string connectedLine = std::string("jump-proxy: persistent agent:") + kE2EAgentUUID + " connected";
  ASSERT_TRUE(testing::Eventually(
      [&] {
        const std::string text = jumpProxy.proxy->Stdout();
        const auto first = text.find(connectedLine);
        return first != std::string::npos && text.find(connectedLine, first + 1) != std::string::npos;
      },
      60s))
      << jumpProxy.proxy->Stdout();
  EXPECT_TRUE(testing::Eventually(
      [&] { return logged("[PersistentAgentTunnel] Reconnected successfully on attempt") == 1; }, 30s))
      << log();
  const std::string again = randomBytes(1u << 20, 6);
  EXPECT_EQ(testing::roundTrip(operatorPort, again), again);
  // Both relays end before the test stops anything.
  EXPECT_TRUE(testing::Eventually(
      [&] {
        const auto relays = jumpProxy.events("routed_stream");
        return relays.size() == 2 && relays[1].contains("to_agent_bytes");
      },
      30s))
      <<
      [&] {
        boost::json::array relays;
        for (auto& relay : jumpProxy.events("routed_stream")) relays.push_back(std::move(relay));
        return boost::json::serialize(relays);
      }()
      << log();
}

// The first message after the pipe is opened again is answered: nothing left over from
// the old connection may block the pipe's send queue.
TEST_F(FaultInterruptions, AClosedAgentPipeIsOpenedAgainAndSessionsCarryOn) {
  EchoService target;
  launch(prepareSession("fault-pipe", "tcp", target.Port()) + "expect tunnel_status 60\nexit\n");
  ASSERT_EQ(agent->WaitFor(90s), 0) << out();
  const uint16_t operatorPort = jumpProxy.waitForOperatorPort("fault-pipe");
  ASSERT_NE(operatorPort, 0);

  ASSERT_TRUE(testing::Eventually([&] { return logged("Attempting to reconnect...") >= 1; }, 30s)) << log();
  startAgent("send ipc_health_check {}\nexpect ipc_health_response 10\n");
  ASSERT_TRUE(scriptDone(60s)) << out() << log();

  // The session did not depend on the pipe.
  const std::string data = randomBytes(1u << 20, 7);
  EXPECT_EQ(testing::roundTrip(operatorPort, data), data);
}

}  // namespace
}  // namespace corvane
