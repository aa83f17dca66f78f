// devstack-jump-proxy: a small local jump proxy and management appliance for demos and
// end-to-end tests. See README.md for its options and output.

#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "jump_proxy/jump_proxy.h"
#include "jump_proxy/print.h"

namespace {

using namespace corvane;
using namespace corvane::devstack;

constexpr auto kStopLimit = std::chrono::seconds(15);

// Begins shutdown and gives the proxy's tasks up to 15 seconds to end; if they have not ended by
// then, main's exit code becomes 1. It runs as its own task in stopping, so the signal handler
// returns at once.
Awaitable<void> stopAndWait(JumpProxy& proxy, int& code) {
  proxy.Stop();
  const bool ended = co_await proxy.WaitFor(kStopLimit);
  if (!ended) {
    PrintLine("stop: tasks still running after the limit");
    code = 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    std::fputs(std::string(kJumpProxyUsage).c_str(), stdout);
    return 0;
  }
  auto options = ParseJumpProxyOptions(args);
  if (!options.ok()) {
    std::fprintf(stderr, "devstack-jump-proxy: %s\n%s", options.error().Text().c_str(),
                 std::string(kJumpProxyUsage).c_str());
    // Exit status 2 means bad arguments; 1 means the proxy failed to start.
    return 2;
  }
  asio::io_context io;
  auto proxy = JumpProxy::Start(io.get_executor(), std::move(*options), DefaultClock());
  if (!proxy.ok()) {
    std::fprintf(stderr, "devstack-jump-proxy: %s\n", proxy.error().Text().c_str());
    return 1;
  }
  PrintLine(fmt::format("listening api={} tunnel={}", (*proxy)->ApiPort(), (*proxy)->TunnelPort()));

  int code = 0;
  TaskGroup stopping;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Only one SIGINT or SIGTERM is awaited; a cancelled wait (ec set) starts nothing. io.run()
  // returns once no work is left after the stop.
  signals.async_wait([&](ErrorCode ec, int) {
    if (ec) return;
    stopping.Spawn(io.get_executor(), stopAndWait(**proxy, code));
  });
  io.run();
  PrintLine("stopped");
  return code;
}
