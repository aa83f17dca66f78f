// corvane-tunnels: the tunnels subprocess of the endpoint agent.

#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/command_line.h"
#include "core/time.h"
#include "sentry/sentry.h"
#include "supervisor/runtime.h"
#include "tunnels/feature.h"
#include "version.h"

namespace {

using namespace corvane;

std::string hostName() {
  ErrorCode ec;
  std::string name = asio::ip::host_name(ec);
  // A failed lookup gives an empty name, which then goes as is into the report options and the
  // error tags.
  return ec ? std::string() : name;
}

void flushReports() { sentry::Flush(std::chrono::seconds(2)); }

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const app::CommandLine line = app::ParseCommandLine("corvane-tunnels", args);
  // Only Run falls through to start the subprocess. The other outcomes return before reporting is
  // set up, and a rejected command line exits with status 2.
  switch (line.outcome) {
    case app::CommandLine::Outcome::ShowVersion:
      std::printf("Corvane Tunnels %s (build: %s)\n", std::string(kVersion).c_str(), std::string(kBuildID).c_str());
      return 0;
    case app::CommandLine::Outcome::Help:
      std::fputs(line.message.c_str(), stderr);
      return 0;
    case app::CommandLine::Outcome::Invalid:
      std::fputs(line.message.c_str(), stderr);
      return 2;
    case app::CommandLine::Outcome::Run:
      break;
  }

  const std::string hostname = hostName();
  sentry::Options reporting;
  reporting.DSN = sentry::DefaultDSN();
  reporting.Release = fmt::format("{}-{}", kVersion, kBuildID);
  reporting.ServerName = hostname;
  reporting.Component = "tunnels";
  (void)sentry::Init(reporting);  // reporting is optional: the process runs without it
  // The transaction is finished as soon as it starts, so it only marks the start-up in the
  // reports.
  sentry::StartSubprocessTransaction("tunnels.init")->Finish();

  auto feature = tunnels::TunnelsFeature::NewTunnelsFeature();
  supervisor::SubprocessRuntime runtime(feature, DefaultClock()->Now());
  // The runtime is built from the feature and then handed back to it as a plain pointer, so the
  // runtime must outlive every use the feature makes of it.
  feature->SetRuntime(&runtime);

  // hardware_concurrency may report 0 or 1; the pool still gets two threads.
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  asio::thread_pool loop(threads);
  // The runtime coroutine runs on a strand of the pool while the main thread blocks on the future
  // for its Error.
  auto done = asio::co_spawn(asio::make_strand(loop), runtime.Run(), asio::use_future);
  const Error err = done.get();

  if (runtime.StopAbandoned()) {
    // Tasks of the abandoned stop may still hold the feature: end without unwinding them.
    flushReports();
    std::fflush(stdout);
    // _Exit runs no destructors and never returns, so the pool is neither stopped nor joined. It
    // may not flush stdio, which is why stdout is flushed by hand first.
    std::_Exit(0);
  }
  loop.stop();
  loop.join();

  if (err) {
    // A failed run is reported with identifying tags and flushed before the message reaches
    // standard error and the process exits with status 1.
    sentry::CaptureError(err, {{"component", "tunnels"},
                               {"operation", "subprocess_exit"},
                               {"version", std::string(kVersion)},
                               {"build_id", std::string(kBuildID)},
                               {"hostname", hostname}});
    flushReports();
    std::fprintf(stderr, "Error: %s\n", err.Text().c_str());
    return 1;
  }
  flushReports();
  return 0;
}
