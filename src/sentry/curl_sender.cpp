/*
 * Sends each envelope body as one HTTP POST over a single reused easy handle, run through a multi
 * handle so the wait can be interrupted. New does libcurl's process-wide setup once, builds the
 * fixed header list and sets every option that stays the same between uploads. Send sets only the
 * body, drives the transfer to its end and returns the status together with the Retry-After and
 * X-Sentry-Rate-Limits values that onHeader gathers into response_ meanwhile. Abort sets a flag
 * that is never cleared and wakes the poll.
 */
#include "sentry/curl_sender.h"

#include <cctype>
#include <mutex>
#include <optional>
#include <string_view>

#include "sentry/dsn.h"

namespace corvane::sentry {

namespace {

// The value of the header line when it names the header (case-insensitively).
std::optional<std::string> headerField(std::string_view line, std::string_view name) {
  // The character right after the name must be the colon, so "Retry-After-X: 1" does not match
  // "Retry-After", and a line no longer than the name cannot hold a value.
  if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
  for (size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(name[i]))) {
      return std::nullopt;
    }
  }
  const std::string_view value = line.substr(name.size() + 1);
  // Leading blanks, trailing blanks and line endings are cut, so "Retry-After:  5\r\n" yields "5".
  const size_t first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::string();
  const size_t last = value.find_last_not_of(" \t\r\n");
  return std::string(value.substr(first, last - first + 1));
}

Error curlError(std::string_view what, CURLcode code) { return Errorf("{}: {}", what, curl_easy_strerror(code)); }

}  // namespace

Result<std::unique_ptr<CurlSender>> CurlSender::New(const std::string& url, const std::string& auth) {
  static std::once_flag globalInit;
  static CURLcode globalResult = CURLE_OK;
  // curl_global_init must run once per process before any handle is made; its result is kept, so
  // after a failed init every later New fails with the same code.
  std::call_once(globalInit, [] { globalResult = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (globalResult != CURLE_OK) return curlError("initialise libcurl", globalResult);

  // The handles are stored in the object at once, so each early return below lets ~CurlSender
  // release whatever was already created.
  std::unique_ptr<CurlSender> sender(new CurlSender());
  sender->easy_ = curl_easy_init();
  sender->multi_ = curl_multi_init();
  if (sender->easy_ == nullptr || sender->multi_ == nullptr) return Error::New("initialise libcurl: out of memory");

  for (const std::string& header :
       {"X-Sentry-Auth: " + auth, std::string("Content-Type: application/x-sentry-envelope"),
        // Uploads are small; waiting for "100 Continue" only adds a round trip.
        std::string("Expect:")}) {
    // curl_slist_append returns null on failure and leaves the old list intact, so headers_ is
    // replaced only on success and stays freeable.
    curl_slist* next = curl_slist_append(sender->headers_, header.c_str());
    if (next == nullptr) return Error::New("initialise libcurl: out of memory");
    sender->headers_ = next;
  }

  CURL* h = sender->easy_;
  const std::string userAgent = std::string(kClientName) + "/" + std::string(kClientVersion);
  // Every option is applied before any result is checked; the first failing code in this order is
  // the one reported.
  const CURLcode set[] = {
      curl_easy_setopt(h, CURLOPT_URL, url.c_str()),
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"),
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, sender->headers_),
      curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.c_str()),
      curl_easy_setopt(h, CURLOPT_POST, 1L),
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L),
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count())),
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(kRequestTimeout.count())),
      curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)),
      // The operating system's trust store on Windows, where libcurl has no CA bundle file;
      // elsewhere libcurl's default bundle applies and the flag changes nothing.
      curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA)),
      curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CurlSender::onHeader),
      curl_easy_setopt(h, CURLOPT_HEADERDATA, sender.get()),
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CurlSender::onBody),
      curl_easy_setopt(h, CURLOPT_WRITEDATA, sender.get()),
  };
  for (const CURLcode code : set) {
    if (code != CURLE_OK) return curlError("configure libcurl", code);
  }
  return sender;
}

CurlSender::~CurlSender() {
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  // The header list is freed last, after the easy handle that refers to it is gone.
  curl_slist_free_all(headers_);
}

size_t CurlSender::onHeader(char* data, size_t size, size_t count, void* self) {
  auto* sender = static_cast<CurlSender*>(self);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a "100 Continue" or a proxy's CONNECT answer) starts over.
    sender->response_ = SendResponse{};
  } else if (auto retryAfter = headerField(line, "Retry-After")) {
    sender->response_.retryAfter = std::move(*retryAfter);
  } else if (auto rateLimits = headerField(line, "X-Sentry-Rate-Limits")) {
    sender->response_.rateLimits = std::move(*rateLimits);
  }
  // Returning less than size*count would make libcurl abort the transfer, so every header line is
  // accepted.
  return size * count;
}

// The response body is discarded; returning its full size keeps the transfer going.
size_t CurlSender::onBody(char*, size_t size, size_t count, void*) { return size * count; }

Result<SendResponse> CurlSender::Send(const std::string& body) {
  // Once Abort has run the flag stays set, so this sender refuses every further upload.
  if (aborted_) return Error::New("upload aborted");
  // Headers from a previous upload must not carry over into this answer.
  response_ = SendResponse{};
  curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // libcurl reads body in place, so it must stay alive until the transfer ends, which happens
  // before this call returns.
  curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body.data());

  CURLMcode mc = curl_multi_add_handle(multi_, easy_);
  if (mc != CURLM_OK) return Errorf("start upload: {}", curl_multi_strerror(mc));
  int running = 1;
  CURLcode result = CURLE_OK;
  // The poll waits up to one second for socket activity; Abort's wakeup ends that wait early so
  // the flag is seen on the next check.
  while (running > 0 && mc == CURLM_OK && !aborted_) {
    mc = curl_multi_perform(multi_, &running);
    if (running > 0 && mc == CURLM_OK) mc = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
  int pending = 0;
  // The transfer's own outcome is only available as a completion message from the multi handle.
  while (CURLMsg* msg = curl_multi_info_read(multi_, &pending)) {
    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  }
  // Detaching the easy handle lets the next Send add the same handle again.
  curl_multi_remove_handle(multi_, easy_);

  if (mc != CURLM_OK) return Errorf("upload: {}", curl_multi_strerror(mc));
  // Still running here means the loop ended because of aborted_.
  if (running > 0) return Error::New("upload aborted");
  if (result != CURLE_OK) return curlError("upload", result);
  // The status is read only after a successful transfer; response_ already holds the headers
  // onHeader saw for the final response.
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &response_.status);
  return response_;
}

void CurlSender::Abort() {
  aborted_ = true;
  curl_multi_wakeup(multi_);
}

}  // namespace corvane::sentry
