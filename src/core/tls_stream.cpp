#include "core/tls_stream.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <openssl/x509v3.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include "core/format.h"
#include "core/socket_stream.h"

namespace corvane {

namespace {

// The largest TLS record payload: gather writes are coalesced up to this size so that a
// frame header and its payload travel in one record instead of one record each.
constexpr std::size_t kMaxRecord = 16 * 1024;

// What differs between TLS on a socket and TLS on a Stream: closing and addresses.
void closeTransport(asio::ip::tcp::socket& socket) {
  ErrorCode ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}
void closeTransport(Stream& stream) { stream.Close(); }

std::string localAddress(const asio::ip::tcp::socket& socket) {
  ErrorCode ec;
  auto ep = socket.local_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}
std::string localAddress(const Stream& stream) { return stream.LocalAddress(); }

std::string remoteAddress(const asio::ip::tcp::socket& socket) {
  ErrorCode ec;
  auto ep = socket.remote_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}
std::string remoteAddress(const Stream& stream) { return stream.RemoteAddress(); }

// Asio asks OpenSSL to free a connection's record buffers whenever they run empty,
// which costs an allocation and a free per record on a busy stream. A connection keeps
// them instead (roughly 35 KiB for the life of the connection).
void keepRecordBuffers(SSL* ssl) { SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS); }

// As for sockets, Asio's operations hold the handler bound to the stream's executor, so
// they need no type-erased completion executor (and its allocations) per operation.
template <typename Transport>
class TlsStreamImpl final : public StreamImpl {
 public:
  using Tls = asio::ssl::stream<Transport>;
  explicit TlsStreamImpl(Tls stream) : stream_(std::move(stream)) {}

  asio::any_io_executor Executor() const override { return const_cast<Tls&>(stream_).get_executor(); }

  void ReadSome(asio::mutable_buffer buffer, IoHandler handler) override {
    stream_.async_read_some(buffer, asio::bind_executor(stream_.get_executor(), std::move(handler)));
  }

  void WriteSome(const ConstBuffers& buffers, IoHandler handler) override {
    stream_.async_write_some(coalesce(buffers), asio::bind_executor(stream_.get_executor(), std::move(handler)));
  }

  void Close() override { closeTransport(stream_.next_layer()); }
  std::string LocalAddress() const override { return localAddress(stream_.next_layer()); }
  std::string RemoteAddress() const override { return remoteAddress(stream_.next_layer()); }

 private:
  // TLS writes one buffer per call: a lone or large first buffer goes as it is, small
  // ones are copied together (up to one record) into the write buffer, which stays
  // untouched until the write completes since only one write is outstanding.
  asio::const_buffer coalesce(const ConstBuffers& buffers) {
    if (buffers.count == 0) return {};
    const asio::const_buffer first = buffers.items[0];
    if (buffers.count == 1 || first.size() >= kMaxRecord) return first;
    std::size_t used = 0;
    for (const auto& b : buffers) {
      const std::size_t n = std::min(b.size(), kMaxRecord - used);
      std::memcpy(pending_.data() + used, b.data(), n);
      used += n;
      if (used == kMaxRecord) break;
    }
    return asio::buffer(pending_.data(), used);
  }

  Tls stream_;
  std::array<char, kMaxRecord> pending_;
};

}  // namespace

Error ExpectServerName(SSL* ssl, const std::string& host) {
  ErrorCode ec;
  asio::ip::make_address(host, ec);
  if (!ec) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      return Errorf("invalid server address {}", Quote(host));
    }
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
    return Errorf("invalid server name {}", Quote(host));
  }
  return {};
}

Stream MakeTlsStream(TlsSocket stream) {
  // As for plain TCP: small records (window updates, keystrokes) must not wait on Nagle.
  ErrorCode ignored;
  stream.lowest_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
  keepRecordBuffers(stream.native_handle());
  return Stream(std::make_unique<TlsStreamImpl<asio::ip::tcp::socket>>(std::move(stream)));
}

Stream MakeTlsStream(TlsOverStream stream) {
  keepRecordBuffers(stream.native_handle());
  return Stream(std::make_unique<TlsStreamImpl<Stream>>(std::move(stream)));
}

}  // namespace corvane
