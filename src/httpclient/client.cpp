#include "httpclient/client.h"

#include <boost/url/parse.hpp>

#include <atomic>
#include <mutex>

#include "core/blocking.h"
#include "httpclient/transfer.h"

namespace corvane::httpclient {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The span's path: the URL's path as Go's url.URL.Path would give it.
std::string pathOf(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return std::string();
  return std::string(parsed->path());
}

// One call in flight: its completion runs exactly once, either when the transfer ends or
// when the caller cancels, whichever comes first.
struct Call {
  std::shared_ptr<Transfer> transfer;
  asio::any_completion_handler<void(Result<Response>)> handler;
  asio::cancellation_slot slot;
  // The caller's executor, tracked so that it keeps running while the transfer runs.
  asio::any_io_executor work;
  std::atomic<bool> finished{false};
};

void complete(const std::shared_ptr<Call>& call, Result<Response> result) {
  if (call->finished.exchange(true)) return;
  const asio::any_io_executor executor = call->work;
  asio::post(executor, [call, result = std::move(result)]() mutable {
    if (call->slot.is_connected()) call->slot.clear();
    const asio::any_io_executor work = std::move(call->work);
    auto handler = std::move(call->handler);
    std::move(handler)(std::move(result));
  });
}

template <class Token>
auto asyncPerform(std::shared_ptr<Transfer> transfer, Token&& token) {
  return asio::async_initiate<Token, void(Result<Response>)>(
      [](auto handler, std::shared_ptr<Transfer> transfer) {
        auto call = std::make_shared<Call>();
        call->transfer = std::move(transfer);
        call->slot = asio::get_associated_cancellation_slot(handler);
        call->work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        call->handler = std::move(handler);
        if (call->slot.is_connected()) {
          call->slot.assign([weak = std::weak_ptr<Call>(call)](asio::cancellation_type) {
            if (auto c = weak.lock()) {
              c->transfer->Abandon();
              complete(c, Error::New("request cancelled"));
            }
          });
        }
        asio::post(BlockingPool(), [call] {
          Result<Response> result = call->transfer->Run();
          complete(call, std::move(result));
        });
      },
      token, std::move(transfer));
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [key, value] : Headers) {
    if (equalFold(key, name)) return value;
  }
  return {};
}

Client::Client(ClientOptions options) {
  static std::once_flag globalInit;
  std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  shared_ = std::make_shared<Shared>(std::move(options));
}

Client::~Client() = default;

Awaitable<Result<Response>> Client::Do(Request request, sentry::SpanPtr parent) {
  sentry::SpanPtr span = sentry::StartHTTPSpan(parent, request.Method, pathOf(request.URL));
  for (auto& header : sentry::PropagateTraceHeader(span)) request.Headers.push_back(std::move(header));
  auto transfer = std::make_shared<Transfer>(shared_, std::move(request));
  Result<Response> result = co_await asyncPerform(std::move(transfer), asio::use_awaitable);
  span->SetStatus(result ? sentry::SpanStatusFromHTTP(result->Status) : std::string_view("internal_error"));
  span->Finish();
  co_return result;
}

}  // namespace corvane::httpclient
