// The agent pipe's POSIX seam: who may serve the Unix socket, and the limits of its path.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>

#include "ipc/platform_pipe.h"
#include "ipc/posix/peer_credentials.h"
#include "testing/async.h"
#include "testing/temp_dir.h"

namespace corvane::ipc {
namespace {

using namespace std::chrono_literals;
using corvane::testing::RunAsync;

struct PeerCase {
  const char* name;
  uint32_t peer;
  uint32_t ours;
  bool allowed;
};

class IpcPeerAllowed : public ::testing::TestWithParam<PeerCase> {};

TEST_P(IpcPeerAllowed, RootOrSameUserOnly) {
  EXPECT_EQ(PeerAllowed(GetParam().peer, GetParam().ours), GetParam().allowed);
}

// A peer with uid 0 is allowed for any caller. Any other peer must match our own uid, so a root
// caller refuses a non-root peer.
INSTANTIATE_TEST_SUITE_P(Ipc, IpcPeerAllowed,
                         ::testing::Values(PeerCase{"root_peer_for_user", 0, 1000, true},
                                           PeerCase{"root_peer_for_root", 0, 0, true},
                                           PeerCase{"same_user", 1000, 1000, true},
                                           PeerCase{"other_user", 1001, 1000, false},
                                           PeerCase{"user_peer_for_root", 1000, 0, false}),
                         [](const auto& info) { return info.param.name; });

// An agent that is neither root nor our own user must not be trusted with the pipe:
// a child process takes another uid before it listens, as an impostor would.
TEST(IpcOpenPipe, RefusesAPeerThatIsNeitherRootNorUs) {
  // Only root can make the child switch to another uid.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the impostor under another uid";
  const std::string dir = corvane::testing::MakeTempDir("ipc_impostor");
  // World-writable so that the child, once it runs as uid 65534, can still create its socket here.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  const std::string path = dir + "/agent.sock";
  // The parent waits on this pipe until the child is listening. One byte means ready; an end of
  // stream means the child exited first.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The impostor: uid "nobody", then listen, then wait to be killed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf truncates to the size of sun_path and always null-terminates.
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 4) != 0) ::_exit(2);
    (void)!::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  // If the child exits before writing, its end of the pipe closes and read returns 0, so listening
  // is false.
  const bool listening = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  asio::io_context io;
  std::optional<Result<Stream>> opened;
  if (listening) {
    RunAsync(io, [&]() -> Awaitable<void> { opened.emplace(co_await OpenPipe(io.get_executor(), path, 10s)); });
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The child is killed and reaped, and the directory removed, before any assertion, so a failing
  // check leaves neither behind.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(listening) << "the impostor did not start";
  // opened is set only when listening is true, and the assertion just above stops the test before
  // this line otherwise.
  ASSERT_FALSE(opened->ok());
  EXPECT_NE(opened->error().Text().find("pipe peer runs as uid 65534"), std::string::npos) << opened->error().Text();
}

TEST(IpcOpenPipe, OverlongPathIsAnErrorNotACrash) {
  asio::io_context io;
  RunAsync(io, [&]() -> Awaitable<void> {
    // A path of 205 bytes is longer than sun_path, so OpenPipe must report name_too_long instead
    // of overrunning the address.
    auto opened = co_await OpenPipe(io.get_executor(), "/tmp/" + std::string(200, 'p'), 10s);
    EXPECT_FALSE(opened.ok());
    if (opened.ok()) co_return;
    EXPECT_TRUE(Is(opened.error(), asio::error::name_too_long)) << opened.error().Text();
  });
}

}  // namespace
}  // namespace corvane::ipc
