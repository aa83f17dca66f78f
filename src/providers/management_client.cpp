/*
 * Fetches an agent's permanent-tunnel assignments from the management API. New sets up the HTTP
 * client, the base URL, the header values, the retry settings and the time source.
 * GetAssignedPermanentTunnels calls retryableGet, which loops over attempts with pauses and
 * cancellation. Each attempt goes through get, which sends one request with setHeaders under a
 * per-attempt time limit and turns any non-200 status into an error. The decoded answer must then
 * carry a true success flag.
 */
#include "providers/management_client.h"

#include <fmt/format.h>

#include <utility>

#include "appliance/client.h"
#include "core/format.h"
#include "core/time_limit.h"
#include "httpclient/client.h"
#include "httpclient/transport.h"
#include "logger/logger.h"
#include "netproxy/mask.h"
#include "netproxy/resolve.h"
#include "providers/log_preview.h"
#include "sentry/sentry.h"

namespace corvane::providers {

namespace {

using namespace std::chrono_literals;
using logger::LogDebugf;
using logger::LogErrorf;
using logger::LogInfof;
using logger::LogWarnf;

// Used when the settings give a request timeout of zero.
constexpr auto kDefaultRequestTimeout = 60s;

}  // namespace

std::shared_ptr<ManagementClient> ManagementClient::New(ManagementClientSettings settings) {
  auto client = std::shared_ptr<ManagementClient>(new ManagementClient());
  // An explicit UserAgent wins; otherwise one is built from the version, build, BIOS UUID and
  // UUID.
  client->userAgent_ = !settings.UserAgent.empty()
                           ? std::move(settings.UserAgent)
                           : appliance::UserAgent(settings.Version, settings.Build, settings.BiosUUID, settings.UUID);

  httpclient::ClientOptions options = httpclient::Transport();
  if (!settings.ProxyURL.empty()) {
    auto resolution = netproxy::Resolve(settings.ProxyURL);
    // Even after a resolve error, the selection that Resolve returned is installed as ProxyFor
    // below.
    if (resolution.error) {
      // The URL may carry proxy credentials: they are masked.
      LogWarnf("Invalid proxy URL {} for API client, falling back to env: {}",
               Quote(netproxy::MaskProxyCredentials(settings.ProxyURL)), resolution.error);
    }
    options.ProxyFor = [selection = std::move(resolution.selection)](std::string_view url) {
      return selection.ProxyFor(url);
    };
  }
  // Without retry settings the defaults apply.
  client->retryConfig_ = settings.Retry ? std::move(*settings.Retry) : DefaultRetryConfig();

  std::string_view base = settings.BaseURL;
  while (base.ends_with('/')) base.remove_suffix(1);
  client->baseURL_ = std::string(base);
  options.Timeout = settings.RequestTimeout.count() == 0 ? kDefaultRequestTimeout : settings.RequestTimeout;
  options.UserAgent = client->userAgent_;
  client->httpClient_ = std::make_shared<httpclient::Client>(std::move(options));

  client->apiKey_ = std::move(settings.APIKey);
  client->uuid_ = std::move(settings.UUID);
  client->debugMode_ = settings.DebugMode;
  // This time source serves both the pauses between retries and the per-attempt limit in get.
  client->time_ = settings.Time ? std::move(settings.Time) : DefaultTimeSource();
  return client;
}

ManagementClient::~ManagementClient() = default;

Awaitable<Result<std::vector<PermanentTunnelAssignment>>> ManagementClient::GetAssignedPermanentTunnels(
    CancelScopePtr cancel, std::string agentUUID) {
  const std::string path = fmt::format("/api/v1/servers/{}/permanent-tunnels", agentUUID);
  auto getting = retryableGet(std::move(cancel), path);
  // Retries and cancellation are handled inside retryableGet; this function only labels its
  // errors.
  auto body = co_await std::move(getting);
  if (!body) co_return Wrapf(body.error(), "failed to get permanent tunnels");
  auto response = DecodePermanentTunnelsResponse(*body);
  if (!response) co_return Wrapf(response.error(), "failed to parse permanent tunnels response");
  // A 200 answer whose success flag is false is still an error, and it carries the server's
  // message.
  if (!response->Success) co_return Errorf("appliance returned error: {}", response->Message);
  LogDebugf("Retrieved {} permanent tunnel assignment(s)", response->Tunnels.size());
  co_return std::move(response->Tunnels);
}

Awaitable<Result<std::string>> ManagementClient::retryableGet(CancelScopePtr cancel, std::string path) {
  using asio::experimental::awaitable_operators::operator||;
  // With MaxRetries of 3 there are 4 attempts, with pauses before attempts 2, 3 and 4 taken from
  // RetryDelay with i = 1, 2 and 3.
  const int attempts = retryConfig_.MaxRetries + 1;
  auto expired = [&](int made, const Error& last) {
    return Wrapf(last, "GET {}: parent context expired after {} attempt(s)", path, made);
  };
  Error last;
  for (int i = 0; i < attempts; ++i) {
    // Cancellation before any attempt gives the plain cancellation error; later, it wraps the last
    // attempt's error with the number of attempts made.
    if (cancel->IsCancelled()) co_return i == 0 ? ErrContextCanceled() : expired(i, last);
    if (i > 0) {
      const auto delay = RetryDelay(retryConfig_, i);
      LogDebugf("Retrying GET {} (attempt {}/{}) after {}", path, i + 1, attempts, Dur(delay));
      auto pause = time_->Sleep(delay);
      auto cancelled = cancel->Wait();
      // The pause races cancellation. Index 1 of the result means the cancel wait finished first,
      // which ends the loop with no further attempt.
      auto waiting = std::move(pause) || std::move(cancelled);
      const auto woken = co_await std::move(waiting);
      if (woken.index() == 1) co_return expired(i, last);
    }
    auto attempt = get(path);
    // The attempt also races cancellation, which then gives ErrContextCanceled as its error.
    auto guarded = UnlessCancelled(cancel, std::move(attempt), ErrContextCanceled());
    auto body = co_await std::move(guarded);
    if (body) {
      if (i > 0) LogInfof("GET {} succeeded on attempt {}", path, i + 1);
      co_return std::move(*body);
    }
    last = body.error();
    // A non-transient error stops retrying at once. It is returned unwrapped and is not reported
    // to Sentry here.
    if (!IsTransientError(last, retryConfig_)) {
      LogDebugf("GET {} failed with non-retryable error", path);
      co_return last;
    }
    LogWarnf("GET {} failed with transient error (attempt {}/{})", path, i + 1, attempts);
  }
  // Only exhausted retries are reported here, while get reports each non-200 status itself.
  Error err = Wrapf(last, "GET {} failed after {} attempts", path, attempts);
  sentry::CaptureError(err, {{"component", "api"}, {"operation", "http_get"}});
  co_return err;
}

Awaitable<Result<std::string>> ManagementClient::get(std::string path) {
  httpclient::Request request;
  request.Method = "GET";
  request.URL = baseURL_ + path;
  setHeaders(request.Headers);
  // The URL is copied before the request is moved into Do.
  const std::string url = request.URL;

  LogDebugf("GET {}", url);
  // The client traces the attempt as an "http.client" span and adds its trace headers.
  auto sending = httpClient_->Do(std::move(request));
  // Each attempt has its own time limit, apart from the client's request timeout.
  auto limited = WithinLimit(retryConfig_.PerAttemptTimeout, std::move(sending), time_);
  auto response = co_await std::move(limited);
  if (!response) {
    LogDebugf("GET request failed for {}: {}", url, response.error());
    co_return Wrapf(response.error(), "request failed");
  }
  if (debugMode_) LogDebugf("Response from {}: {} {}", url, response->Status, LogPreview(response->Body));
  // Any status other than 200 is an error, other 2xx codes included.
  if (response->Status != 200) {
    if (debugMode_) LogDebugf("HTTP error from {}: {} {}", url, response->Status, LogPreview(response->Body));
    // The body goes through WithoutSecrets because callers log error texts.
    Error err = Errorf("HTTP {}: {}", response->Status, WithoutSecrets(response->Body));
    sentry::CaptureError(
        err, {{"component", "api"}, {"operation", "http_get"}, {"status_code", std::to_string(response->Status)}});
    co_return err;
  }
  co_return std::move(response->Body);
}

void ManagementClient::setHeaders(std::vector<std::pair<std::string, std::string>>& headers) const {
  headers.emplace_back("User-Agent", userAgent_);
  // The UUID header is sent only when a UUID was configured.
  if (!uuid_.empty()) headers.emplace_back("X-CORVANE-UUID", uuid_);
}

}  // namespace corvane::providers
