#include "core/tls_stream.h"

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "testing/test_pki.h"

namespace corvane {
namespace {

using tcp = asio::ip::tcp;

// Runs both event loops, without blocking, until done() holds (at most five seconds).
bool runUntil(asio::io_context& first, asio::io_context& second, const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    first.poll();
    first.restart();
    if (done()) break;
    second.poll();
    second.restart();
  }
  return true;
}

// A client and a server TLS socket on loopback, each side on its own event loop, with
// their handshakes started; the test decides which loop runs when.
class TlsStreamTest : public ::testing::Test {
 protected:
  static asio::ssl::context& serverContext() {
    static asio::ssl::context context = testing::MakeTlsContext(testing::GetTestPki(), true);
    return context;
  }
  static asio::ssl::context& clientContext() {
    static asio::ssl::context context = testing::MakeTlsContext(testing::GetTestPki(), false);
    return context;
  }

  void SetUp() override {
    client.async_handshake(asio::ssl::stream_base::client, [this](ErrorCode ec) { clientHandshake = ec; });
    server.async_handshake(asio::ssl::stream_base::server, [this](ErrorCode ec) { serverHandshake = ec; });
  }

  asio::io_context clientIo, serverIo;
  tcp::acceptor acceptor{serverIo, {asio::ip::make_address("127.0.0.1"), 0}};
  TlsSocket client{connectedSocket(), clientContext()};
  TlsSocket server{acceptor.accept(), serverContext()};
  std::optional<ErrorCode> clientHandshake, serverHandshake;

 private:
  tcp::socket connectedSocket() {
    tcp::socket socket(clientIo);
    socket.connect(acceptor.local_endpoint());
    return socket;
  }
};

// The client's first records can reach the server in the same receive as the client's
// last handshake message, so they are already in OpenSSL's input when the server's
// handshake completes. Each side has its own event loop, so the test decides what the
// server has received by then.
TEST_F(TlsStreamTest, RecordsThatArriveWithTheLastHandshakeMessageAreDelivered) {
  // The server's loop stops before it reads the client's last handshake message.
  ASSERT_TRUE(runUntil(serverIo, clientIo, [&] { return clientHandshake.has_value(); }));
  ASSERT_FALSE(*clientHandshake) << clientHandshake->message();
  ASSERT_FALSE(serverHandshake.has_value());

  Stream clientStream = MakeTlsStream(std::move(client));
  const std::string words = "sent right behind the handshake";
  std::optional<ErrorCode> written;
  asio::async_write(clientStream, asio::buffer(words), [&](ErrorCode ec, std::size_t) { written = ec; });
  ASSERT_TRUE(runUntil(clientIo, clientIo, [&] { return written.has_value(); }));
  ASSERT_FALSE(*written) << written->message();

  ASSERT_TRUE(runUntil(serverIo, serverIo, [&] { return serverHandshake.has_value(); }));
  ASSERT_FALSE(*serverHandshake) << serverHandshake->message();
  Stream serverStream = MakeTlsStream(std::move(server));
  std::string got(words.size(), '\0');
  std::optional<ErrorCode> read;
  asio::async_read(serverStream, asio::buffer(got), [&](ErrorCode ec, std::size_t) { read = ec; });
  ASSERT_TRUE(runUntil(serverIo, clientIo, [&] { return read.has_value(); }));
  EXPECT_FALSE(*read) << read->message();
  EXPECT_EQ(got, words);
}

// A record that fails to decrypt ends the read with OpenSSL's error, and the alert
// OpenSSL writes meanwhile goes to the peer without a write of ours.
TEST_F(TlsStreamTest, ARecordThatFailsToDecryptIsAnsweredWithAnAlert) {
  ASSERT_TRUE(runUntil(serverIo, clientIo, [&] { return clientHandshake && serverHandshake; }));
  ASSERT_FALSE(*clientHandshake || *serverHandshake);
  Stream clientStream = MakeTlsStream(std::move(client));
  // Whatever the server sent after its handshake (session tickets) is read first.
  ASSERT_TRUE(runUntil(clientIo, clientIo, [&] { return server.next_layer().available() == 0; }));

  // An application-data record of 32 bytes that no key decrypts.
  const std::string forged = std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, '\x5a');
  asio::write(server.next_layer(), asio::buffer(forged));
  char buf[64];
  std::optional<ErrorCode> read;
  clientStream.async_read_some(asio::buffer(buf), [&](ErrorCode ec, std::size_t) { read = ec; });
  ASSERT_TRUE(runUntil(clientIo, clientIo, [&] { return read.has_value(); }));
  EXPECT_EQ(read->category(), asio::error::get_ssl_category()) << read->message();
  ASSERT_TRUE(runUntil(clientIo, clientIo, [&] { return server.next_layer().available() > 0; }));
  // The alert (a TLS 1.3 alert travels as an encrypted application-data record).
  char head[5];
  asio::read(server.next_layer(), asio::buffer(head));
  EXPECT_EQ(head[0], '\x17');
}

// A write takes at most four records of plaintext, or the whole of a write a little over
// that (a 64 KiB buffer with the headers a multiplexer added), so that such a write goes
// out in one send instead of leaving a few bytes to a send of their own.
TEST_F(TlsStreamTest, AWriteTakesFourRecordsOrSlightlyMore) {
  ASSERT_TRUE(runUntil(serverIo, clientIo, [&] { return clientHandshake && serverHandshake; }));
  ASSERT_FALSE(*clientHandshake || *serverHandshake);
  Stream clientStream = MakeTlsStream(std::move(client));
  Stream serverStream = MakeTlsStream(std::move(server));
  constexpr std::size_t kFourRecords = 4 * 16 * 1024;
  const struct {
    std::size_t size;
    std::size_t taken;
  } cases[] = {
      {100, 100},
      {kFourRecords, kFourRecords},
      {kFourRecords + 48, kFourRecords + 48},
      {kFourRecords + 1024, kFourRecords + 1024},
      {kFourRecords + 1025, kFourRecords},
      {2 * kFourRecords, kFourRecords},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string sent(c.size, 'w');
    std::optional<std::size_t> taken;
    clientStream.async_write_some(asio::buffer(sent), [&](ErrorCode ec, std::size_t n) {
      EXPECT_FALSE(ec) << ec.message();
      taken = n;
    });
    std::string got(c.taken, '\0');
    std::optional<ErrorCode> read;
    asio::async_read(serverStream, asio::buffer(got), [&](ErrorCode ec, std::size_t) { read = ec; });
    ASSERT_TRUE(runUntil(clientIo, serverIo, [&] { return taken && read; }));
    EXPECT_EQ(*taken, c.taken);
    EXPECT_FALSE(*read) << read->message();
    EXPECT_EQ(got, sent.substr(0, c.taken));
  }
}

}  // namespace
}  // namespace corvane
