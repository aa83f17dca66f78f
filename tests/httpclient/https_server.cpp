/*
 * Implements the test HTTPS server. The constructor sets up a TLS context and a loopback acceptor,
 * spawns acceptLoop on io_ and runs io_ on its own thread. acceptLoop counts every accepted socket
 * and spawns a serve coroutine for it. serve handshakes, reads requests in a loop and records each
 * one, then either replies through answer or, for /hang, parks in holdOpen until the peer goes
 * away. State's mutex and condition variable link that thread to the test thread, whose accessors
 * copy state or wait on it.
 */
#include "httpclient/https_server.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cctype>

#include <zlib.h>

namespace corvane::httpclient::testing {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

namespace {

// An ASCII case-insensitive compare; each char is cast to unsigned char first, because
// std::tolower is undefined for negative values.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Copies method, target, body and every header in wire order, then appends under the lock and
// wakes WaitForRequests.
void record(HttpsServer::State* state, const http::request<http::string_body>& req) {
  RecordedRequest r{std::string(req.method_string()), std::string(req.target()), req.body(), {}};
  for (const auto& field : req) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  std::lock_guard lock(state->mu);
  state->requests.push_back(std::move(r));
  state->changed.notify_all();
}

std::string gzipOf(const std::string& data) {
  z_stream z{};
  // Adding 16 to windowBits 15 makes zlib write a gzip header and trailer; 9 is the highest
  // memLevel.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  // deflateBound gives an output size large enough for one deflate call with Z_FINISH to finish;
  // the string is then trimmed to total_out.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

http::response<http::string_body> answer(const http::request<http::string_body>& req) {
  const std::string target(req.target());
  http::response<http::string_body> res;
  res.version(11);
  // Mirrors the request, so HTTP/1.1 clients keep the connection; the kept-alive test counts on
  // this.
  res.keep_alive(req.keep_alive());
  res.result(http::status::ok);
  // "/status/404" becomes 404 from the text after the eight-character prefix.
  if (target.starts_with("/status/")) res.result(static_cast<unsigned>(std::stoi(target.substr(8))));
  res.set("X-Test", "yes");
  const auto type = req.find(http::field::content_type);
  res.set("X-Content-Type-Seen", type == req.end() ? std::string("none") : std::string(type->value()));
  if (target.starts_with("/bytes/")) {
    // "/bytes/5" yields "xxxxx".
    res.body() = std::string(std::stoul(target.substr(7)), 'x');
  } else if (target.starts_with("/gzip/")) {
    res.set(http::field::content_encoding, "gzip");
    res.body() = gzipOf(std::string(std::stoul(target.substr(6)), '\0'));
  } else {
    res.body() = req.body().empty() ? "hello " + target : req.body();
  }
  // Sets Content-Length from the body, which ReturnsStatusBodyAndHeaders checks against the body
  // size.
  res.prepare_payload();
  return res;
}

// Waits for the client to close a connection the server never answers on.
Awaitable<void> holdOpen(TlsStream& stream, HttpsServer::State* state) {
  // Any completion of the one-byte read, whether an error or a byte, counts as the client having
  // closed.
  char byte = 0;
  auto [ec, n] = co_await stream.async_read_some(asio::buffer(&byte, 1), kUseAwaitableTuple);
  (void)ec;
  (void)n;
  std::lock_guard lock(state->mu);
  ++state->closedHangs;
  state->changed.notify_all();
}

Awaitable<void> serve(tcp::socket socket, asio::ssl::context* tls, HttpsServer::State* state) {
  TlsStream stream(std::move(socket), *tls);
  // A failed handshake, such as a refused certificate or version, ends the session before any
  // request is recorded.
  auto [handshakeError] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUseAwaitableTuple);
  if (handshakeError) co_return;
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    auto [readError, n] = co_await http::async_read(stream, buffer, req, kUseAwaitableTuple);
    (void)n;
    if (readError) co_return;
    record(state, req);
    // Recorded before the hold, so a test can see the request while the client is still waiting.
    if (req.target() == "/hang") {
      co_await holdOpen(stream, state);
      co_return;
    }
    http::response<http::string_body> res = answer(req);
    auto [writeError, written] = co_await http::async_write(stream, res, kUseAwaitableTuple);
    (void)written;
    // Stops after a failed write, or when the request did not ask to keep the connection.
    if (writeError || !req.keep_alive()) co_return;
  }
}

Awaitable<void> acceptLoop(tcp::acceptor* acceptor, asio::ssl::context* tls, HttpsServer::State* state) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kUseAwaitableTuple);
    if (ec) co_return;
    {
      std::lock_guard lock(state->mu);
      // Counted before the handshake, so connections that fail it are counted too.
      ++state->connections;
    }
    auto session = serve(std::move(socket), tls, state);
    asio::co_spawn(acceptor->get_executor(), std::move(session), asio::detached);
  }
}

}  // namespace

// Returns the first match, ignoring case; an absent header and an empty value both give "".
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalFold(key, name)) return value;
  }
  return {};
}

HttpsServer::HttpsServer(const ServerTLS& config)
    : tls_(asio::ssl::context::tls_server), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  tls_.use_certificate_chain(asio::buffer(config.certChain));
  tls_.use_private_key(asio::buffer(config.key), asio::ssl::context::pem);
  SSL_CTX* ctx = tls_.native_handle();
  if (config.legacy) {
    // Security level 0 in both the context and the cipher string lets OpenSSL negotiate old
    // protocol versions.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
  }
  // A zero version leaves OpenSSL's own bound in place.
  if (config.minVersion != 0) SSL_CTX_set_min_proto_version(ctx, config.minVersion);
  if (config.maxVersion != 0) SSL_CTX_set_max_proto_version(ctx, config.maxVersion);
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io_, acceptLoop(&acceptor_, &tls_, &state_), asio::detached);
  // The acceptor coroutine keeps io_ busy, so run returns only after the destructor calls stop.
  thread_ = std::thread([this] { io_.run(); });
}

HttpsServer::~HttpsServer() {
  // Stops the loop first so the join does not wait forever.
  io_.stop();
  thread_.join();
}

std::vector<RecordedRequest> HttpsServer::Requests() const {
  std::lock_guard lock(state_.mu);
  return state_.requests;
}

int HttpsServer::Connections() const {
  std::lock_guard lock(state_.mu);
  return state_.connections;
}

// Returns false if the limit passes before count requests have been recorded.
bool HttpsServer::WaitForRequests(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_.mu);
  return state_.changed.wait_for(lock, limit, [&] { return state_.requests.size() >= count; });
}

bool HttpsServer::WaitForClosedHangs(int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_.mu);
  return state_.changed.wait_for(lock, limit, [&] { return state_.closedHangs >= count; });
}

}  // namespace corvane::httpclient::testing
