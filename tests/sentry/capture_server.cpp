#include "sentry/capture_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>

namespace corvane::sentry::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}

struct CaptureServer::State {
  mutable std::mutex mu;
  CaptureReply reply;
  CaptureResponder responder;
  std::vector<CapturedRequest> requests;
};

namespace {

asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<CaptureServer::State> state) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    auto [readErr, n] = co_await http::async_read(socket, buffer, req, kTuple);
    if (readErr) co_return;
    CapturedRequest captured{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
    for (const auto& field : req) {
      std::string name(field.name_string());
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      captured.headers[name] = std::string(field.value());
    }
    CaptureResponder responder;
    CaptureReply reply;
    {
      std::lock_guard lock(state->mu);
      state->requests.push_back(captured);
      responder = state->responder;
      reply = state->reply;
    }
    if (responder) reply = responder(captured);
    if (reply.silent) continue;  // the next read waits until the client gives up

    http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
    for (const auto& [name, value] : reply.headers) res.set(name, value);
    res.body() = std::move(reply.body);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [writeErr, w] = co_await http::async_write(socket, res, kTuple);
    if (writeErr || !req.keep_alive()) co_return;
  }
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, std::shared_ptr<CaptureServer::State> state) {
  for (;;) {
    auto [err, socket] = co_await acceptor.async_accept(kTuple);
    if (err) co_return;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), state), asio::detached);
  }
}

}  // namespace

CaptureServer::CaptureServer(CaptureReply reply)
    : state_(std::make_shared<State>()), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  state_->reply = std::move(reply);
  asio::co_spawn(io_, acceptLoop(acceptor_, state_), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

CaptureServer::~CaptureServer() {
  io_.stop();
  thread_.join();
}

void CaptureServer::SetResponder(CaptureResponder responder) {
  std::lock_guard lock(state_->mu);
  state_->responder = std::move(responder);
}

std::string CaptureServer::BaseURL() const {
  return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
}

std::string CaptureServer::DSN(std::string_view prefix) const {
  return "http://" + std::string(kKey) + "@127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
         std::string(prefix) + "/42";
}

std::vector<CapturedRequest> CaptureServer::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

}  // namespace corvane::sentry::testing
