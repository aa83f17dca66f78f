#include "httpclient/client.h"

#include <boost/url/parse.hpp>

#include <atomic>
#include <mutex>

#include "core/blocking.h"
#include "httpclient/transfer.h"

namespace corvane::httpclient {

namespace {

// The span's path: the URL's path as Go's url.URL.Path would give it.
std::string pathOf(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return std::string();
  return std::string(parsed->path());
}

// One call in flight: its completion runs exactly once, either when the transfer ends or
// when the caller cancels, whichever comes first.
template <class Handler>
struct Call {
  explicit Call(Handler h)
      : handler(std::move(h)),
        slot(asio::get_associated_cancellation_slot(handler)),
        work(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)) {}

  std::shared_ptr<Transfer> transfer;
  Handler handler;
  asio::cancellation_slot slot;
  // The caller's executor, tracked so that it keeps running while the transfer runs.
  asio::any_io_executor work;
  std::atomic<bool> finished{false};
};

template <class Handler>
void complete(const std::shared_ptr<Call<Handler>>& call, Result<Response> result) {
  if (call->finished.exchange(true)) return;
  // An untracked handle: this thread must not hold the caller's executor once the
  // completion is queued, since the caller may finish and go away as soon as it runs.
  const asio::any_io_executor executor = asio::prefer(call->work, asio::execution::outstanding_work.untracked);
  asio::post(executor, [call, result = std::move(result)]() mutable {
    if (call->slot.is_connected()) call->slot.clear();
    const asio::any_io_executor work = std::move(call->work);
    std::move(call->handler)(std::move(result));
  });
}

struct InitiatePerform {
  template <class Handler>
  void operator()(Handler handler, std::shared_ptr<Transfer> transfer) const {
    auto call = std::make_shared<Call<Handler>>(std::move(handler));
    call->transfer = std::move(transfer);
    if (call->slot.is_connected()) {
      call->slot.assign([weak = std::weak_ptr<Call<Handler>>(call)](asio::cancellation_type) {
        if (auto c = weak.lock()) {
          c->transfer->Abandon();
          complete(c, Error::New("request cancelled"));
        }
      });
    }
    PostBlocking([call] {
      Result<Response> result = call->transfer->Run();
      complete(call, std::move(result));
    });
  }
};

template <class Token>
auto asyncPerform(std::shared_ptr<Transfer> transfer, Token&& token) {
  return asio::async_initiate<Token, void(Result<Response>)>(InitiatePerform{}, token, std::move(transfer));
}

}  // namespace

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
  auto perform = asyncPerform(std::move(transfer), asio::use_awaitable);
  Result<Response> result = co_await std::move(perform);
  span->SetStatus(result ? sentry::SpanStatusFromHTTP(result->Status) : std::string_view("internal_error"));
  span->Finish();
  co_return result;
}

Request JsonPost(std::string url, std::string jsonBody, std::string_view bearerToken) {
  Request request;
  request.Method = "POST";
  request.URL = std::move(url);
  request.Body = std::move(jsonBody);
  request.Headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + std::string(bearerToken)}};
  return request;
}

}  // namespace corvane::httpclient
