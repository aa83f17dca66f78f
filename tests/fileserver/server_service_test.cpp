// The service around the requests: where its log lines go, the service without a drive
// table, and the pool its file work runs on.

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "core/blocking.h"
#include "server_fixture.h"

namespace corvane::fileserver::testing {
namespace {

using namespace std::chrono_literals;

// Both lines of a stream go to standard error with the date and time in front.
TEST_F(FileServerFixture, LogsTheStreamOnStandardError) {
  ::testing::internal::CaptureStderr();
  Conversation c = Converse(Text(Request("1", "pwd", "")));
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(c.result) << c.result.Text();
  const std::regex lines(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[FileServer\] Starting file transfer session from [^\n]*\n)"
                         R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[FileServer\] Stream closed \(EOF\)\n)");
  EXPECT_TRUE(std::regex_search(logged, lines)) << logged;
}

// Without a drive table every request is answered with the reason, and the stream goes
// on to its end as usual.
TEST(ServerUnavailableTest, AnswersEveryRequestWithTheReason) {
  const std::string reason = R"(invalid CORVANE_FILE_DRIVES: invalid drive entry "C")";
  const std::string requests = Text(Request("1", "list_drives", "")) +
                               Text(Request("2", "write", "C:/x.txt", {{"data", "QUJD"}})) +
                               Text(Request("3", "copy", "C:/x.txt"));
  Conversation c = ConverseWith(NewUnavailableServer(Error::New(reason)), requests);
  EXPECT_FALSE(c.result) << c.result.Text();
  EXPECT_TRUE(c.closed);
  ASSERT_EQ(c.responses.size(), 3u);
  for (std::size_t i = 0; i < c.responses.size(); ++i) {
    EXPECT_EQ(c.responses[i].at("id").as_string(), std::to_string(i + 1));
    EXPECT_EQ(c.responses[i].at("success"), false);
    EXPECT_EQ(c.responses[i].at("error").as_string(), "file transfer is not available: " + reason);
  }
}

// A drive table whose listing of drives hangs until released, as file work does on a
// mount that stopped answering.
class HangingDriveTable final : public DriveTable {
 public:
  Result<std::string> ToNative(std::string_view) const override { return Error::New("no paths here"); }
  Result<std::string> ToDrivePath(std::string_view) const override { return Error::New("no paths here"); }
  std::vector<DriveInfo> Drives() const override {
    std::unique_lock lock(mu_);
    ++hanging_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return {DriveInfo{"C", "C:/", "", "fixed"}};
  }

  bool WaitUntilHanging(std::size_t count) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 20s, [&] { return hanging_ >= count; });
  }
  void Release() const {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  mutable std::size_t hanging_ = 0;
  mutable bool released_ = false;
};

// True when the drives come back.
Awaitable<bool> askForDrives(Stream client) {
  const std::string request = Text(Request("d", "list_drives", ""));
  auto [ec, n] = co_await asio::async_write(client, asio::buffer(request), kUseAwaitableTuple);
  EXPECT_FALSE(ec);
  EXPECT_FALSE(client.ShutdownSend());
  std::string received;
  std::array<char, 4096> buf{};
  while (true) {
    auto [readEc, got] = co_await client.async_read_some(asio::buffer(buf), kUseAwaitableTuple);
    received.append(buf.data(), got);
    if (readEc) break;
  }
  co_return received.find(R"("success":true)") != std::string::npos;
}

// More file requests than the file work has threads, all hung: the process's blocking
// pool still runs other work at once, and every request is answered once released.
TEST(ServerPoolTest, HungFileWorkLeavesTheBlockingPoolFree) {
  auto drives = std::make_shared<HangingDriveTable>();
  auto server = NewServer(drives);
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });

  constexpr std::size_t kStreams = kFileWorkThreads + 1;
  std::vector<std::future<bool>> answers;
  for (std::size_t i = 0; i < kStreams; ++i) {
    auto [client, serverEnd] = MakePipe(io.get_executor());
    asio::co_spawn(io, server->HandleStream(CancelScope::New(), std::move(serverEnd)), asio::detached);
    answers.push_back(asio::co_spawn(io, askForDrives(std::move(client)), asio::use_future));
  }
  EXPECT_TRUE(drives->WaitUntilHanging(kFileWorkThreads));

  auto control = asio::co_spawn(io, RunBlocking([] { return 42; }), asio::use_future);
  const bool ran = control.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(ran) << "the blocking pool is held by file work";

  drives->Release();
  if (ran) {
    EXPECT_EQ(control.get(), 42);
  }
  for (auto& answer : answers) {
    const bool ready = answer.wait_for(20s) == std::future_status::ready;
    EXPECT_TRUE(ready) << "a request was not answered";
    if (ready) {
      EXPECT_TRUE(answer.get());
    }
  }
  guard.reset();
  io.stop();
  loop.join();
}

}  // namespace
}  // namespace corvane::fileserver::testing
