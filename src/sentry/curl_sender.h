#pragma once
// Uploads envelopes with libcurl: one easy handle (reused, so the connection is kept) driven
// through a multi handle that Abort can wake at once. Proxies come from libcurl's usual
// environment variables (HTTPS_PROXY, NO_PROXY, ...).

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "sentry/transport.h"

namespace corvane::sentry {

class CurlSender final : public Sender {
 public:
  static constexpr std::chrono::milliseconds kConnectTimeout{5000};
  static constexpr std::chrono::milliseconds kRequestTimeout{10000};

  // url: the envelope endpoint; auth: the "X-Sentry-Auth" value.
  static Result<std::unique_ptr<CurlSender>> New(const std::string& url, const std::string& auth);
  ~CurlSender() override;

  Result<SendResponse> Send(const std::string& body) override;
  void Abort() override;

 private:
  CurlSender() = default;
  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static size_t onBody(char* data, size_t size, size_t count, void* self);

  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::atomic<bool> aborted_{false};
  SendResponse response_;
};

}  // namespace corvane::sentry
