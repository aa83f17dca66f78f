/*
 * Tests SubprocessRuntime with a fake feature, scripted termination signals, and an environment
 * and standard output kept in memory. Each case builds options(), so getenv reads only a given
 * map, log output lands in a mutex-guarded string, and signals come from a shared channel the test
 * fills through signal(). The feature's duringStart hook runs inside Start while Run is in
 * progress, so cases use it to inject signals, log calls or config reads at that moment. run()
 * drives Run to completion on the fixture's io_context, and logged() then checks the captured
 * text.
 */
#include "supervisor/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <map>
#include <mutex>

#include "testing/async.h"

namespace corvane::supervisor {
namespace {

using namespace std::chrono_literals;

// Signals the test delivers by hand.
class ScriptedSignals final : public TerminationSignals {
 public:
  using Channel = asio::experimental::concurrent_channel<void(ErrorCode, std::string)>;
  explicit ScriptedSignals(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  Awaitable<std::string> Next() override {
    // A receive that ends with an error, such as one aborted through Cancel, yields an empty name
    // instead of throwing.
    auto [ec, name] = co_await channel_->async_receive(kUseAwaitableTuple);
    co_return ec ? std::string() : name;
  }
  void Cancel() override { channel_->cancel(); }

 private:
  std::shared_ptr<Channel> channel_;
};

// A feature whose Start and Stop behave as each case needs.
class FakeFeature final : public Feature {
 public:
  // Succeed returns no error. Fail returns a fixed error text. WaitForCancel blocks until the
  // runtime cancels ctx and then returns an error, which the mid-start test expects Run not to
  // report.
  enum class StartMode { Succeed, Fail, WaitForCancel };
  StartMode startMode = StartMode::Succeed;
  // Stop waits this long on a real steady_timer before succeeding; an hour keeps it pending past
  // the runtime's stop bound.
  std::chrono::milliseconds stopDuration{0};
  int starts = 0;
  int stops = 0;
  // Delivered once Start is running, before it returns.
  std::function<void()> duringStart;

  // Name and version appear in the "Starting" line that the first test checks.
  std::string Name() const override { return "corvane-tunnels"; }
  std::string Version() const override { return "v4.0.0-501228c1"; }

  Awaitable<Error> Start(CancelScopePtr ctx) override {
    ++starts;
    // The hook runs before Start first suspends, so anything it sends is queued while Start is
    // still running.
    if (duringStart) duringStart();
    switch (startMode) {
      case StartMode::Succeed:
        co_return Error();
      case StartMode::Fail:
        co_return Error::New("IPC socket path not configured");
      case StartMode::WaitForCancel:
        co_await ctx->Wait();
        co_return Error::New("context canceled");
    }
    co_return Error();
  }

  Awaitable<Error> Stop() override {
    ++stops;
    asio::steady_timer t(co_await asio::this_coro::executor, stopDuration);
    co_await t.async_wait(kUseAwaitableTuple);
    co_return Error();
  }
};

class Runtime : public ::testing::Test {
 protected:
  // A channel capacity of 4 lets signal() buffer signals with no receiver waiting, such as the two
  // sent back to back in the abandonment test.
  Runtime() : signals(std::make_shared<ScriptedSignals::Channel>(io, 4)), feature(std::make_shared<FakeFeature>()) {}

  RuntimeOptions options(std::map<std::string, std::string> vars = {}) {
    RuntimeOptions o;
    // The map is captured by value; a name that is not in it reads as an empty string.
    o.getenv = [vars = std::move(vars)](std::string_view name) {
      auto it = vars.find(std::string(name));
      return it == vars.end() ? std::string() : it->second;
    };
    // Guarded by outputMu because logged() may read the text while the runtime appends to it.
    o.stdoutSink = [this](std::string_view chunk) {
      std::lock_guard lock(outputMu);
      output.append(chunk);
    };
    // Each subscription wraps the same channel, so signals queued before the runtime subscribes
    // are still delivered.
    o.subscribeSignals = [ch = signals](const asio::any_io_executor&) { return std::make_unique<ScriptedSignals>(ch); };
    return o;
  }

  // try_send never blocks, so it can be called from inside Start on the io thread.
  void signal(const char* name) { signals->try_send(ErrorCode{}, std::string(name)); }

  Error run(SubprocessRuntime& runtime) {
    return testing::RunCoroutine<Error>(io, [&] { return runtime.Run(); });
  }

  bool logged(std::string_view text) {
    std::lock_guard lock(outputMu);
    return output.find(text) != std::string::npos;
  }

  asio::io_context io;
  std::shared_ptr<ScriptedSignals::Channel> signals;
  std::shared_ptr<FakeFeature> feature;
  std::mutex outputMu;
  std::string output;
};

// An Error is true when it holds a failure, so EXPECT_FALSE on run() means Run ended cleanly.
TEST_F(Runtime, SignalAfterStartStopsTheFeatureAndEndsCleanly) {
  SubprocessRuntime runtime(feature, Time(), options());
  feature->duringStart = [&] { signal("terminated"); };
  EXPECT_FALSE(run(runtime));
  EXPECT_EQ(feature->stops, 1);
  EXPECT_TRUE(logged("[INFO] Starting corvane-tunnels v4.0.0-501228c1\n"));
  EXPECT_TRUE(logged("[INFO] Feature started successfully\n"));
  EXPECT_TRUE(logged("[INFO] Received signal terminated, shutting down\n"));
  EXPECT_TRUE(logged("[INFO] Shutdown complete\n"));
  EXPECT_FALSE(runtime.StopAbandoned());
}

TEST_F(Runtime, FailedStartIsReturnedWithoutStopping) {
  feature->startMode = FakeFeature::StartMode::Fail;
  SubprocessRuntime runtime(feature, Time(), options());
  const Error err = run(runtime);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "IPC socket path not configured");
  EXPECT_EQ(feature->stops, 0);
  EXPECT_TRUE(logged("[ERROR] Failed to start feature: IPC socket path not configured\n"));
  EXPECT_FALSE(logged("Shutdown complete"));
}

// The cancelled start's error must not surface, and Stop still runs exactly once.
TEST_F(Runtime, SignalWhileStillStartingCancelsTheStartAndShutsDown) {
  feature->startMode = FakeFeature::StartMode::WaitForCancel;
  feature->duringStart = [&] { signal("interrupt"); };
  SubprocessRuntime runtime(feature, Time(), options());
  EXPECT_FALSE(run(runtime));  // a stop request is no failure, even mid-start
  EXPECT_EQ(feature->stops, 1);
  EXPECT_TRUE(logged("[INFO] Received signal interrupt, shutting down\n"));
  EXPECT_TRUE(logged("[INFO] Shutdown complete\n"));
  EXPECT_FALSE(logged("Feature started successfully"));
  EXPECT_FALSE(logged("Failed to start feature"));
}

// With a 1 h stop against a 50 ms bound, Run returns once the bound passes, with Stop still
// pending. The second signal must not trigger a second Stop.
TEST_F(Runtime, StopBeyondTheBoundIsAbandonedAndASecondSignalChangesNothing) {
  feature->stopDuration = 1h;
  feature->duringStart = [&] {
    signal("terminated");
    signal("terminated");
  };
  auto o = options();
  o.stopTimeout = 50ms;
  SubprocessRuntime runtime(feature, Time(), o);
  EXPECT_FALSE(run(runtime));
  EXPECT_EQ(feature->stops, 1);
  EXPECT_TRUE(runtime.StopAbandoned());
  EXPECT_TRUE(logged("[WARN] Shutdown timeout exceeded, forcing exit\n"));
  EXPECT_TRUE(logged("[INFO] Shutdown complete\n"));
}

// Only the lowercase "true" enables debug lines, as the check against debug shows. An unknown
// level word such as "notice" is logged as INFO.
TEST_F(Runtime, LogLevelWordsAndDebugMode) {
  for (bool debug : {false, true}) {
    // The feature is shared across iterations, so output is cleared and duringStart is reassigned
    // to capture this iteration's runtime.
    output.clear();
    SubprocessRuntime runtime(feature, Time(), options({{"CORVANE_DEBUG", debug ? "true" : "TRUE"}}));
    feature->duringStart = [&] {
      runtime.Log("debug", "a debug line");
      runtime.Log("warn", "a warning");
      runtime.Log("error", "an error");
      runtime.Log("notice", "an unknown word");
      signal("terminated");
    };
    EXPECT_FALSE(run(runtime));
    EXPECT_EQ(logged("a debug line"), debug);
    EXPECT_TRUE(logged("[WARN] a warning\n"));
    EXPECT_TRUE(logged("[ERROR] an error\n"));
    EXPECT_TRUE(logged("[INFO] an unknown word\n"));
    if (debug) {
      EXPECT_TRUE(logged("runtime_test.cpp:")) << "debug lines carry their caller's location";
    }
  }
}

// GetConfig is empty before Run and already filled by the time Start runs.
TEST_F(Runtime, ConfigurationIsReadBeforeTheFeatureStarts) {
  SubprocessRuntime runtime(feature, Time(), options({{"CORVANE_IPC_SOCKET", "/tmp/agent.sock"}}));
  EXPECT_FALSE(runtime.GetConfig().has_value());
  std::string seen;
  feature->duringStart = [&] {
    seen = runtime.GetConfig()->IPCSocket;
    signal("terminated");
  };
  EXPECT_FALSE(run(runtime));
  EXPECT_EQ(seen, "/tmp/agent.sock");
}

}  // namespace
}  // namespace corvane::supervisor
