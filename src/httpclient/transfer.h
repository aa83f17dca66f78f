#pragma once
// One blocking libcurl transfer and the per-client state it draws on. Internal to the
// client: a Transfer owns its request, its handle and its results, so it may outlive the
// call that started it.

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "httpclient/client.h"

namespace corvane::httpclient {

// What every call of one client shares: its options, the DNS and TLS-session caches, and
// idle easy handles, each keeping its own open connections for the next call. An idle
// handle also holds libcurl's internal wake-up socket pair, so the pool is kept small per
// origin: at most MaxIdleConnectionsPerHost handles wait for each one.
struct Client::Shared {
  explicit Shared(ClientOptions options);
  ~Shared();

  // An idle handle that last served origin, else a new one (null when none can be made).
  CURL* TakeHandle(const std::string& origin);
  void ReturnHandle(CURL* handle, const std::string& origin);

  const ClientOptions options;
  CURLSH* share = nullptr;

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlock(CURL*, curl_lock_data data, void* self);

  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  struct IdleHandle {
    std::string origin;
    CURL* handle;
  };
  std::mutex idleMu_;
  std::vector<IdleHandle> idle_;
};

class Transfer {
 public:
  Transfer(std::shared_ptr<Client::Shared> shared, Request request);

  // Runs the whole transfer on the calling thread.
  Result<Response> Run();
  // Makes a running transfer stop at its next progress check (at least once a second).
  void Abandon() { abandoned_ = true; }

 private:
  Error configure(CURL* h, curl_slist*& headers);
  // What a kept connection is for: the proxy and the request URL's scheme, host and port.
  std::string origin() const;
  Error transportError(CURLcode code) const;

  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static size_t onBody(char* data, size_t size, size_t count, void* self);
  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static int onSocket(void* self, curl_socket_t, curlsocktype purpose);
  static CURLcode onSslContext(CURL*, void* sslContext, void* self);

  const std::shared_ptr<Client::Shared> shared_;
  const Request request_;
  std::string proxy_;
  bool httpsProxy_ = false;
  // Set by each new connection's socket when the proxy is "https": the next TLS context
  // libcurl prepares is then the proxy's (the server's, if any, follows inside its tunnel).
  bool proxyHandshakeNext_ = false;
  std::atomic<bool> abandoned_{false};
  Response response_;
  bool bodyTooLarge_ = false;
  // Written by the TLS verifier of a new connection when a distrust-after date refuses it.
  const std::shared_ptr<std::string> tlsRefusal_ = std::make_shared<std::string>();
  char errorBuffer_[CURL_ERROR_SIZE] = {};
};

}  // namespace corvane::httpclient
