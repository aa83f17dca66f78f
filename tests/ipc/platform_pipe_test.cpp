// The agent pipe on the platform's own seam (a Unix socket, or a named pipe on Windows).

#include "ipc/platform_pipe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "fake_agent.h"
#include "testing/async.h"

namespace corvane::ipc {
namespace {

using namespace std::chrono_literals;
using corvane::testing::RunAsync;
using testing::FakeAgent;

TEST(IpcOpenPipe, ConnectsToAnAgentRunningAsUs) {
  asio::io_context io;
  FakeAgent agent(io.get_executor());
  RunAsync(io, [&]() -> Awaitable<void> {
    // The listening socket's backlog (the pipe's waiting instance on Windows) completes
    // the connect before the accept.
    auto opened = co_await OpenPipe(io.get_executor(), agent.Path(), 10s);
    auto server = co_await agent.Accept();
    EXPECT_TRUE(opened.ok()) << opened.error().Text();
    if (!opened.ok()) co_return;
    auto wrote = co_await asio::async_write(*opened, asio::buffer(std::string_view("ping")), kUseAwaitableTuple);
    EXPECT_FALSE(std::get<0>(wrote));
    std::string got(4, '\0');
    auto read = co_await asio::async_read(server, asio::buffer(got), kUseAwaitableTuple);
    EXPECT_FALSE(std::get<0>(read));
    EXPECT_EQ(got, "ping");
  });
}

TEST(IpcOpenPipe, MissingPipeFailsAtOnce) {
  asio::io_context io;
  FakeAgent agent(io.get_executor());
  RunAsync(io, [&]() -> Awaitable<void> {
    auto opened = co_await OpenPipe(io.get_executor(), agent.MissingPath(), 10s);
    EXPECT_FALSE(opened.ok());
    if (opened.ok()) co_return;
    EXPECT_EQ(opened.error().Text().rfind("open pipe " + agent.MissingPath() + ": ", 0), 0u) << opened.error().Text();
    EXPECT_TRUE(opened.error().Code() == boost::system::errc::no_such_file_or_directory) << opened.error().Text();
    EXPECT_FALSE(IsTimeout(opened.error()));
  });
}

TEST(IpcCurrentProcessID, IsThisProcess) { EXPECT_EQ(CurrentProcessID(), ::getpid()); }

}  // namespace
}  // namespace corvane::ipc
