#include "core/tls_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include "core/format.h"
#include "core/socket_stream.h"

namespace corvane {

namespace {

// Plaintext taken into one write, and ciphertext read per receive: four full TLS records
// (16 KiB each), so a bulk transfer makes one system call per four records each way.
constexpr std::size_t kRecord = 16 * 1024;
constexpr std::size_t kBatch = 4 * kRecord;
// A write a little over four records (a 64 KiB buffer that went through a multiplexer
// gained its frame headers) is taken whole: its short fifth record costs far less than
// the send of its own it would otherwise need. Larger writes are cut at four records.
constexpr std::size_t kBatchTail = 1024;
// Room for a whole batch with the headers and authentication tags of its records.
constexpr std::size_t kReceiveBuffer = kBatch + kBatchTail + 5 * 256;

std::size_t batchOf(std::size_t size) { return size <= kBatch + kBatchTail ? size : kBatch; }

// Asio's write algorithm hands the transport at most 64 KiB per call. Four records with
// their headers and tags are a little more, so the last 88 bytes of every batch would go
// out in a system call of their own (and arrive in a receive of their own); each call
// takes all that is left instead.
std::size_t allLeft(const ErrorCode& ec, std::size_t) { return ec ? 0 : std::numeric_limits<std::size_t>::max(); }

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

// The error of a failed SSL_read or SSL_write, as Asio's TLS stream reports it.
ErrorCode sslError(int error, unsigned long detail) {
  switch (error) {
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;
    case SSL_ERROR_SSL:
      return ErrorCode(static_cast<int>(detail), asio::error::get_ssl_category());
    case SSL_ERROR_SYSCALL:
      return detail == 0 ? ErrorCode(asio::ssl::error::unspecified_system_error)
                         : ErrorCode(static_cast<int>(detail), asio::error::get_ssl_category());
    default:
      return asio::ssl::error::unexpected_result;
  }
}

// The records between OpenSSL and the transport pass through two buffers of the
// connection's own, reached through this BIO: OpenSSL reads ciphertext from the receive
// buffer and appends what it writes to the send buffer.
class RecordBuffers {
 public:
  // Sized at the first receive (or by what came with the handshake): an idle connection
  // holds no receive buffer.
  std::vector<uint8_t> received;
  std::size_t readFrom = 0;
  std::size_t readTo = 0;
  // Records waiting to go out, and those on their way (swapped when a send starts, and
  // back when it ends with nothing staged meanwhile, so that only one of them grows).
  std::vector<uint8_t> staged;
  std::vector<uint8_t> sending;
  // Bytes ever staged, and ever sent: a write is out once sent reaches its mark.
  uint64_t stagedTotal = 0;
  uint64_t sentTotal = 0;

  static BIO* NewBio(RecordBuffers* buffers) {
    BIO* bio = BIO_new(method());
    BIO_set_data(bio, buffers);
    BIO_set_init(bio, 1);
    return bio;
  }

  void Stage(const void* data, std::size_t n) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    staged.insert(staged.end(), bytes, bytes + n);
    stagedTotal += n;
  }

 private:
  static RecordBuffers* of(BIO* bio) { return static_cast<RecordBuffers*>(BIO_get_data(bio)); }

  static int read(BIO* bio, char* out, int size) {
    BIO_clear_retry_flags(bio);
    RecordBuffers* b = of(bio);
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(size), b->readTo - b->readFrom);
    if (n == 0) {
      BIO_set_retry_read(bio);
      return -1;
    }
    std::memcpy(out, b->received.data() + b->readFrom, n);
    b->readFrom += n;
    return static_cast<int>(n);
  }

  static int write(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    of(bio)->Stage(data, static_cast<std::size_t>(size));
    return size;
  }

  static long control(BIO* bio, int command, long, void*) {
    switch (command) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_PENDING:
        return static_cast<long>(of(bio)->readTo - of(bio)->readFrom);
      case BIO_CTRL_WPENDING:
        return static_cast<long>(of(bio)->staged.size());
      default:
        return 0;
    }
  }

  static BIO_METHOD* method() {
    static BIO_METHOD* const m = [] {
      BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvane TLS records");
      BIO_meth_set_read(made, read);
      BIO_meth_set_write(made, write);
      BIO_meth_set_ctrl(made, control);
      return made;
    }();
    return m;
  }
};

// A TLS connection whose handshake Asio's stream has done, from then on driven directly:
// OpenSSL encrypts a whole write (up to four records) into one buffer that goes out with
// one send, and decrypts from receives of up to four records, where Asio's stream sends
// and receives one record at a time through two more copies. The Asio stream stays to
// own the SSL object and the transport.
//
// Why the handshake stays with Asio: it runs once per connection, where speed does not
// matter, and Asio's stream already does it on a socket or on any Stream, with our
// verification callback, SNI and per-operation cancellation; owning it too would mean a
// second handshake state machine for no gain. The split relies on three things of
// Boost 1.81's engine (asio/ssl/detail/impl/engine.ipp), pinned by this directory's
// tests (TlsStreamTest.RecordsThatArriveWithTheLastHandshakeMessageAreDelivered):
// - the SSL object's read and write BIO are the internal half of Asio's BIO pair, so
//   records the peer sent right after the handshake wait there (takeInput moves them);
// - SSL_set_bio below frees that half, and the engine's destructor frees only its own
//   external half and the SSL object, which then frees our BIO;
// - nothing after the handshake calls the Asio stream's own read, write or shutdown.
// A Boost upgrade re-checks these three against engine.ipp.
//
// Only one read and one write run at a time. Both may need to send (a read when OpenSSL
// answers something the peer sent, such as a key update): records go out in the order
// OpenSSL staged them, by whichever operation is sending, and that one keeps sending
// until nothing is staged. A write that finds a read's send under way waits on a timer
// that the send cancels when it ends.
template <typename Transport>
class TlsStreamImpl final : public StreamImpl {
 public:
  using Tls = asio::ssl::stream<Transport>;

  explicit TlsStreamImpl(Tls stream)
      : stream_(std::move(stream)), ssl_(stream_.native_handle()), sendIdle_(stream_.get_executor()) {
    // Asio frees a connection's record buffers whenever they run empty, an allocation
    // and a free per record on a busy stream; they are kept for the connection's life.
    SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    takeInput();
    // OpenSSL takes the one reference for both directions; Asio's end of its own BIO pair
    // is left unconnected and freed with its stream.
    BIO* bio = RecordBuffers::NewBio(&buffers_);
    SSL_set_bio(ssl_, bio, bio);
  }

  asio::any_io_executor Executor() const override { return const_cast<Tls&>(stream_).get_executor(); }

  void ReadSome(asio::mutable_buffer buffer, IoHandler handler) override { readStep(buffer, std::move(handler), true); }

  void WriteSome(const ConstBuffers& buffers, IoHandler handler) override {
    if (sendError_) return complete(std::move(handler), sendError_, 0, true);
    ErrorCode ec = std::exchange(writeError_, ErrorCode());
    if (ec) return complete(std::move(handler), ec, 0, true);
    const std::size_t n = encrypt(buffers, ec);
    if (ec) return complete(std::move(handler), ec, 0, true);
    awaitSent(std::move(handler), n, buffers_.stagedTotal);
  }

  void Close() override { closeTransport(stream_.next_layer()); }
  std::string LocalAddress() const override { return localAddress(stream_.next_layer()); }
  std::string RemoteAddress() const override { return remoteAddress(stream_.next_layer()); }

 private:
  // Asio's stream hands OpenSSL each receive whole, and only once OpenSSL has read all
  // it had (its buffer holds one receive), so after the handshake every byte the peer
  // sent beyond it and Asio received waits in OpenSSL's input; it moves to ours.
  void takeInput() {
    BIO* in = SSL_get_rbio(ssl_);
    const std::size_t pending = BIO_ctrl_pending(in);
    if (pending > buffers_.received.size()) buffers_.received.resize(pending);
    const int n = pending == 0 ? 0 : BIO_read(in, buffers_.received.data(), static_cast<int>(pending));
    buffers_.readTo = n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  // Operations complete through the handler, never inline: from the initiating call a
  // completion is posted, through the io_context's own executor when there is one (it
  // takes the handler's allocator, where the type-erased one allocates per post).
  void complete(IoHandler handler, ErrorCode ec, std::size_t n, bool initiating) {
    if (!initiating) return std::move(handler)(ec, n);
    auto ex = stream_.get_executor();
    if (const auto* io = ex.template target<asio::io_context::executor_type>()) {
      asio::post(*io, asio::append(asio::bind_executor(*io, std::move(handler)), ec, n));
      return;
    }
    asio::post(ex, asio::append(asio::bind_executor(ex, std::move(handler)), ec, n));
  }

  // What an operation on the transport takes from the handler it runs for: its
  // cancellation slot and allocator; it runs on the stream's executor. Taken before the
  // handler moves into the operation's continuation.
  struct OnBehalf {
    asio::cancellation_slot slot;
    IoHandler::allocator_type allocator;
    asio::any_io_executor executor;
    template <typename Continuation>
    auto operator()(Continuation continuation) const {
      return asio::bind_cancellation_slot(
          slot, asio::bind_allocator(allocator, asio::bind_executor(executor, std::move(continuation))));
    }
  };
  OnBehalf onBehalf(const IoHandler& handler) {
    return {asio::get_associated_cancellation_slot(handler), asio::get_associated_allocator(handler),
            stream_.get_executor()};
  }

  // Decrypts into buffer as much as has arrived, receiving when nothing has.
  void readStep(asio::mutable_buffer buffer, IoHandler handler, bool initiating) {
    auto* out = static_cast<uint8_t*>(buffer.data());
    std::size_t got = 0;
    ErrorCode ec = std::exchange(readError_, ErrorCode());
    while (!ec && got < buffer.size()) {
      ERR_clear_error();
      std::size_t n = 0;
      const int result = SSL_read_ex(ssl_, out + got, buffer.size() - got, &n);
      if (result == 1) {
        got += n;
        continue;
      }
      const int error = SSL_get_error(ssl_, result);
      if (error == SSL_ERROR_WANT_READ) break;
      const ErrorCode failure = sslError(error, ERR_get_error());
      // Bytes already read go first; the error ends the next read.
      if (got > 0) {
        readError_ = failure;
        break;
      }
      ec = failure;
    }
    const bool staged = !buffers_.staged.empty() && !sending_;
    if (got == 0 && !ec) {
      if (staged) {
        return sendStaged(std::move(handler),
                          [this, buffer](IoHandler h, ErrorCode) { readStep(buffer, std::move(h), false); });
      }
      return receive(buffer, std::move(handler));
    }
    if (staged) {
      return sendStaged(std::move(handler),
                        [this, ec, got](IoHandler h, ErrorCode) { complete(std::move(h), ec, got, false); });
    }
    complete(std::move(handler), ec, got, initiating);
  }

  void receive(asio::mutable_buffer buffer, IoHandler handler) {
    if (buffers_.received.size() < kReceiveBuffer) buffers_.received.resize(kReceiveBuffer);
    auto into = asio::buffer(buffers_.received);
    const OnBehalf bind = onBehalf(handler);
    stream_.next_layer().async_read_some(
        into, bind([this, buffer, h = std::move(handler)](ErrorCode ec, std::size_t n) mutable {
          if (ec) return complete(std::move(h), transportEnd(ec), 0, false);
          buffers_.readFrom = 0;
          buffers_.readTo = n;
          readStep(buffer, std::move(h), false);
        }));
  }

  // The end of the transport is a clean end of stream only after the peer's close_notify.
  ErrorCode transportEnd(ErrorCode ec) const {
    if (ec != asio::error::eof) return ec;
    if ((SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) == 0) return asio::ssl::error::stream_truncated;
    return ec;
  }

  // Encrypts the write's plaintext (up to four records, see batchOf) into the staged records. A lone
  // or large first buffer is encrypted where it is; small ones are copied together first
  // so that they share records.
  std::size_t encrypt(const ConstBuffers& buffers, ErrorCode& ec) {
    asio::const_buffer source = buffers.items[0];
    if (buffers.count > 1 && source.size() < kRecord) {
      if (gathered_.empty()) gathered_.resize(kBatch);
      std::size_t used = 0;
      for (const auto& b : buffers) {
        const std::size_t n = std::min(b.size(), kBatch - used);
        std::memcpy(gathered_.data() + used, b.data(), n);
        used += n;
        if (used == kBatch) break;
      }
      source = asio::buffer(gathered_.data(), used);
    }
    if (buffers_.staged.capacity() == 0) buffers_.staged.reserve(kReceiveBuffer);
    // Asio's stream enables partial writes, so each call encrypts one record.
    const auto* data = static_cast<const uint8_t*>(source.data());
    const std::size_t size = batchOf(source.size());
    std::size_t done = 0;
    while (done < size) {
      ERR_clear_error();
      std::size_t n = 0;
      const int result = SSL_write_ex(ssl_, data + done, size - done, &n);
      if (result != 1) {
        // Records already staged still go out; the error ends the next write.
        const ErrorCode failure = sslError(SSL_get_error(ssl_, result), ERR_get_error());
        if (done == 0)
          ec = failure;
        else
          writeError_ = failure;
        break;
      }
      done += n;
    }
    return done;
  }

  // Completes a write of n bytes once the records staged up to mark are sent.
  void awaitSent(IoHandler handler, std::size_t n, uint64_t mark) {
    if (buffers_.sentTotal >= mark || sendError_) {
      return complete(std::move(handler), sendError_, sendError_ ? 0 : n, false);
    }
    if (!sending_) {
      return sendStaged(std::move(handler),
                        [this, n](IoHandler h, ErrorCode ec) { complete(std::move(h), ec, ec ? 0 : n, false); });
    }
    // A read is sending what it staged; the end of its send cancels the wait. A wait
    // that ends with no send ended was cancelled for the write itself: its records stay
    // staged and go out with the read's send.
    sendIdle_.expires_at(asio::steady_timer::time_point::max());
    const OnBehalf bind = onBehalf(handler);
    sendIdle_.async_wait(bind([this, n, mark, sends = sendsEnded_, h = std::move(handler)](ErrorCode) mutable {
      if (sendsEnded_ == sends) return std::move(h)(asio::error::operation_aborted, 0);
      awaitSent(std::move(h), n, mark);
    }));
  }

  // Sends the staged records, and whatever is staged meanwhile, then calls done.
  template <typename Done>
  void sendStaged(IoHandler handler, Done done) {
    sending_ = true;
    std::swap(buffers_.staged, buffers_.sending);
    auto out = asio::buffer(buffers_.sending);
    const OnBehalf bind = onBehalf(handler);
    asio::async_write(stream_.next_layer(), out, allLeft,
                      bind([this, h = std::move(handler), done = std::move(done)](ErrorCode ec, std::size_t n) mutable {
                        buffers_.sentTotal += n;
                        buffers_.sending.clear();
                        if (ec) sendError_ = ec;
                        if (!ec && !buffers_.staged.empty()) return sendStaged(std::move(h), std::move(done));
                        if (buffers_.staged.empty()) std::swap(buffers_.staged, buffers_.sending);
                        sending_ = false;
                        ++sendsEnded_;
                        sendIdle_.cancel();
                        done(std::move(h), ec);
                      }));
  }

  Tls stream_;
  SSL* const ssl_;
  RecordBuffers buffers_;
  std::vector<uint8_t> gathered_;
  bool sending_ = false;
  uint64_t sendsEnded_ = 0;
  // A failed send ends every later write; a failed encryption after some records, the
  // next one; a failed decryption after some bytes, the next read.
  ErrorCode sendError_;
  ErrorCode writeError_;
  ErrorCode readError_;
  asio::steady_timer sendIdle_;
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

Stream MakeTlsStream(TlsSocket stream, TimeSourcePtr time) {
  // As for plain TCP: small records (window updates, keystrokes) must not wait on Nagle.
  ErrorCode ignored;
  stream.lowest_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
  return Stream(std::make_unique<TlsStreamImpl<asio::ip::tcp::socket>>(std::move(stream)), std::move(time));
}

Stream MakeTlsStream(TlsOverStream stream) {
  TimeSourcePtr time = stream.next_layer().TimeSource();
  return Stream(std::make_unique<TlsStreamImpl<Stream>>(std::move(stream)), std::move(time));
}

}  // namespace corvane
