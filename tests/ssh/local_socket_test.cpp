// The socket pairs of the server's bridge and consoles, on this system's sockets.

#include "ssh/local_socket.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <string>
#include <thread>

namespace corvane::ssh {
namespace {

void sendText(socket_t socket, const std::string& text) {
  // An ASSERT in this void helper returns only from the helper; the calling test still records the
  // failure and carries on.
  ASSERT_EQ(::send(socket, text.data(), static_cast<int>(text.size()), 0), static_cast<int>(text.size()));
}

std::string receiveText(socket_t socket, std::size_t size) {
  std::string text(size, '\0');
  std::size_t got = 0;
  // recv may deliver fewer bytes than asked, so this loops. End of stream or an error stops it
  // early, and the shorter text is returned, which is empty for a closed peer.
  while (got < size) {
    const auto n = ::recv(socket, text.data() + got, static_cast<int>(size - got), 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

// An io_context starts Windows' socket library, which the pairs need.
class LocalSocketTest : public ::testing::Test {
 protected:
  asio::io_context io_;
};

TEST_F(LocalSocketTest, PairCarriesBytesBothWays) {
  auto pair = NewSocketPair();
  ASSERT_TRUE(pair.ok()) << pair.error();
  sendText(pair->first, "to-second");
  EXPECT_EQ(receiveText(pair->second, 9), "to-second");
  sendText(pair->second, "to-first");
  EXPECT_EQ(receiveText(pair->first, 8), "to-first");
  CloseSocket(pair->first);
  // Once the first end is closed, recv returns 0, so receiveText gives back an empty text.
  EXPECT_EQ(receiveText(pair->second, 1), "") << "closing one end is the other's end of stream";
  CloseSocket(pair->second);
  // CloseSocket resets the handle passed to it to SSH_INVALID_SOCKET.
  EXPECT_EQ(pair->second, SSH_INVALID_SOCKET);
}

TEST_F(LocalSocketTest, ShutdownWakesAReceiveBlockedInAnotherThread) {
#ifdef _WIN32
  // Wine's ntdll exports wine_get_version and native Windows does not, so that export tells the
  // test it is running under Wine.
  if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
    GTEST_SKIP() << "Wine does not wake a receive blocked in another thread when its socket is shut down";
  }
#endif
  auto pair = NewSocketPair();
  ASSERT_TRUE(pair.ok()) << pair.error();
  std::string received = "unset";
  std::thread receiver([&] { received = receiveText(pair->second, 1); });
  // The pause gives the receiver time to block in recv before the shutdown.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ShutdownSocket(pair->second);
  receiver.join();  // hangs (and the suite's time limit fails it) if the receive is not woken
  EXPECT_EQ(received, "");
  CloseSocket(pair->first);
  CloseSocket(pair->second);
}

TEST_F(LocalSocketTest, AnAdoptedEndIsAStreamOfTheBridge) {
  auto pair = NewSocketPair();
  ASSERT_TRUE(pair.ok()) << pair.error();
  // From here on the adopted end belongs to the stream. It is closed through stream->Close, and
  // only the second end through CloseSocket.
  auto stream = AdoptSocket(pair->first, io_.get_executor(), DefaultTimeSource());
  ASSERT_TRUE(stream.ok()) << stream.error();
  sendText(pair->second, "hello");
  std::string received;
  asio::async_read(*stream, asio::dynamic_buffer(received), asio::transfer_exactly(5), [](ErrorCode, std::size_t) {});
  // run_for bounds the wait: if the five bytes never arrive, the test goes on after ten seconds
  // with received short.
  io_.run_for(std::chrono::seconds(10));
  EXPECT_EQ(received, "hello");
  stream->Close();
  CloseSocket(pair->second);
}

}  // namespace
}  // namespace corvane::ssh
