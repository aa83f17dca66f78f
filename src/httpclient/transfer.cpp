#include "httpclient/transfer.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <utility>

#include "core/format.h"
#include "core/trim.h"
#include "httpclient/proxy.h"
#include "rootcerts/rootcerts.h"
#include "rootcerts/system_store.h"

namespace corvane::httpclient {

namespace {

// The blanks around a status text or header value, and the line's own CR LF.
constexpr std::string_view kLineBlanks = " \t\r\n";

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// HTTP/2 over TLS where this libcurl speaks it (it refuses to be asked otherwise), else 1.1.
long preferredHttpVersion() {
  static const bool http2 = (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP2) != 0;
  return http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1;
}

// The URL for error texts: user information never appears in them.
std::string shownURL(const std::string& text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return text;
  boost::urls::url url(*parsed);
  url.remove_userinfo();
  return std::string(url.buffer());
}

bool hasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

bool isHTTPSProxy(std::string_view proxy) { return proxy.size() > 8 && equalFold(proxy.substr(0, 8), "https://"); }

// Trust for one TLS context: pool when given, otherwise the operating system's store.
CURLcode applyTrust(SSL_CTX* ctx, const rootcerts::TrustPool* pool, const std::shared_ptr<std::string>& refusalSink) {
  if (pool != nullptr) return pool->ApplyTo(ctx, refusalSink) ? CURLE_SSL_CACERT_BADFILE : CURLE_OK;
  return rootcerts::LoadSystemStore(SSL_CTX_get_cert_store(ctx)) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

}  // namespace

Client::Shared::Shared(ClientOptions opts) : options(std::move(opts)), share(curl_share_init()) {
  if (share == nullptr) return;  // calls then simply keep no shared caches
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(share, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Client::Shared::~Shared() {
  for (const IdleHandle& idle : idle_) curl_easy_cleanup(idle.handle);
  if (share != nullptr) curl_share_cleanup(share);
}

void Client::Shared::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<Shared*>(self)->locks_[static_cast<size_t>(data)].lock();
}

void Client::Shared::unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<Shared*>(self)->locks_[static_cast<size_t>(data)].unlock();
}

CURL* Client::Shared::TakeHandle(const std::string& origin) {
  {
    std::lock_guard lock(idleMu_);
    const auto found =
        std::find_if(idle_.rbegin(), idle_.rend(), [&](const IdleHandle& idle) { return idle.origin == origin; });
    if (found != idle_.rend()) {
      CURL* handle = found->handle;
      idle_.erase(std::next(found).base());
      return handle;
    }
  }
  return curl_easy_init();
}

void Client::Shared::ReturnHandle(CURL* handle, const std::string& origin) {
  // Clears every option but keeps the handle's open connections for the next call.
  curl_easy_reset(handle);
  {
    std::lock_guard lock(idleMu_);
    const auto sameOrigin =
        std::count_if(idle_.begin(), idle_.end(), [&](const IdleHandle& idle) { return idle.origin == origin; });
    if (sameOrigin < std::max(options.MaxIdleConnectionsPerHost, 0) &&
        idle_.size() < static_cast<size_t>(std::max(options.MaxIdleConnections, 0))) {
      idle_.push_back({origin, handle});
      return;
    }
  }
  curl_easy_cleanup(handle);
}

Transfer::Transfer(std::shared_ptr<Client::Shared> shared, Request request)
    : shared_(std::move(shared)), request_(std::move(request)) {}

Result<Response> Transfer::Run() {
  const ClientOptions& o = shared_->options;
  proxy_ = CurlProxyURL(o.ProxyFor ? o.ProxyFor(request_.URL) : std::string());
  httpsProxy_ = isHTTPSProxy(proxy_);
  const std::string kept = origin();
  CURL* h = shared_->TakeHandle(kept);
  if (h == nullptr) return Errorf("{} {}: cannot create a transfer", request_.Method, Quote(shownURL(request_.URL)));
  curl_slist* headers = nullptr;
  Error err = configure(h, headers);
  CURLcode code = CURLE_OK;
  if (!err) code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  shared_->ReturnHandle(h, kept);
  curl_slist_free_all(headers);
  if (err) return err;
  if (code != CURLE_OK) return transportError(code);
  response_.Status = static_cast<int>(status);
  return std::move(response_);
}

Error Transfer::configure(CURL* h, curl_slist*& headers) {
  const ClientOptions& o = shared_->options;
  const auto fail = [&](std::string_view what) {
    return Errorf("{} {}: {}", request_.Method, Quote(shownURL(request_.URL)), what);
  };

  bool hasContentType = false;
  for (const auto& [name, value] : request_.Headers) {
    if (name.empty() || hasLineBreak(name) || hasLineBreak(value) || name.find(':') != std::string::npos) {
      return fail(fmt::format("invalid header field {}", Quote(name)));
    }
    hasContentType = hasContentType || equalFold(name, "Content-Type");
    // "Name;" is libcurl's way of sending a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(headers, line.c_str());
    if (next == nullptr) return fail("out of memory");
    headers = next;
  }

  const bool isPost = request_.Method == "POST";
  const bool sendsBody = isPost || request_.Method == "PUT" || request_.Method == "PATCH" || !request_.Body.empty();
  if (sendsBody && !hasContentType) {
    // libcurl would label the body as a form; the caller named no type, so none is sent.
    curl_slist* next = curl_slist_append(headers, "Content-Type:");
    if (next == nullptr) return fail("out of memory");
    headers = next;
  }

  std::chrono::milliseconds timeout = o.Timeout;
  if (request_.Timeout.count() > 0 && (timeout.count() <= 0 || request_.Timeout < timeout)) timeout = request_.Timeout;

  std::vector<CURLcode> set = {
      curl_easy_setopt(h, CURLOPT_URL, request_.URL.c_str()),
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"),
      curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"),
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L),
      curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L),
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers),
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L),
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer_),
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(timeout.count(), 0))),
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(o.ConnectTimeout.count(), 0))),
      curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L),
      curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.KeepAlive.count())),
      curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.KeepAlive.count())),
      curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(o.IdleTimeout.count())),
      curl_easy_setopt(h, CURLOPT_HTTP_VERSION, preferredHttpVersion()),
      curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L),
      // No Accept-Encoding and no decoding: the servers answer plainly when not offered
      // compression, and a small compressed body cannot grow into a large one here.
      curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr),
      // Set even when empty: "" means direct, and keeps libcurl from reading proxy variables
      // of the environment; the caller's ProxyFor has already decided.
      curl_easy_setopt(h, CURLOPT_PROXY, proxy_.c_str()),
      curl_easy_setopt(h, CURLOPT_NOPROXY, ""),
      curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::onHeader),
      curl_easy_setopt(h, CURLOPT_HEADERDATA, this),
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::onBody),
      curl_easy_setopt(h, CURLOPT_WRITEDATA, this),
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L),
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress),
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, this),
      curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &Transfer::onSocket),
      curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, this),
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Transfer::onSslContext),
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, this),
      // Trust comes only from onSslContext. libcurl fills the context's store with its own
      // CA bundle after that callback, and the store is then the shared pool's: no bundle
      // and no cached store of libcurl's.
      curl_easy_setopt(h, CURLOPT_CAINFO, nullptr),
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr),
      curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr),
      curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr),
      curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L),
      curl_easy_setopt(h, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)),
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, o.SkipVerify ? 0L : 1L),
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, o.SkipVerify ? 0L : 2L),
      curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, o.SkipVerify ? 0L : 1L),
      curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, o.SkipVerify ? 0L : 2L),
  };
  if (shared_->share != nullptr) set.push_back(curl_easy_setopt(h, CURLOPT_SHARE, shared_->share));
  if (!o.UserAgent.empty()) set.push_back(curl_easy_setopt(h, CURLOPT_USERAGENT, o.UserAgent.c_str()));

  if (request_.Method == "HEAD") {
    set.push_back(curl_easy_setopt(h, CURLOPT_NOBODY, 1L));
  } else if (request_.Method != "GET" && !isPost) {
    set.push_back(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request_.Method.c_str()));
  }
  if (sendsBody) {
    // A plain POST keeps libcurl's redirect rules (301/302/303 continue as GET); other
    // methods stay as named.
    if (request_.Method == "GET") set.push_back(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET"));
    set.push_back(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.Body.size())));
    set.push_back(curl_easy_setopt(h, CURLOPT_POSTFIELDS, request_.Body.data()));
  }
  for (const CURLcode code : set) {
    if (code != CURLE_OK) return fail(fmt::format("configure libcurl: {}", curl_easy_strerror(code)));
  }
  return {};
}

std::string Transfer::origin() const {
  std::string key = proxy_ + " ";
  auto parsed = boost::urls::parse_uri_reference(request_.URL);
  if (!parsed) return key + request_.URL;
  const boost::urls::url_view url = *parsed;
  return key + std::string(url.scheme()) + "://" + std::string(url.encoded_host_and_port());
}

Error Transfer::transportError(CURLcode code) const {
  const std::string context = fmt::format("{} {}", request_.Method, Quote(shownURL(request_.URL)));
  if (!tlsRefusal_->empty()) return Error::Wrap(context, Error::New(*tlsRefusal_));
  if (bodyTooLarge_) return Errorf("{}: response body larger than {} bytes", context, kMaxResponseBody);
  const std::string detail =
      errorBuffer_[0] != '\0' ? std::string(errorBuffer_) : std::string(curl_easy_strerror(code));
  if (code == CURLE_OPERATION_TIMEDOUT) {
    return Error::WithCause(context + ": " + detail, Error::FromCode(make_error_code(StreamErrc::timeout)));
  }
  if (code == CURLE_ABORTED_BY_CALLBACK) return Error::New(context + ": request cancelled");
  return Error::New(context + ": " + detail);
}

size_t Transfer::onHeader(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // Each response (an interim 100, a proxy's CONNECT answer, a redirect) starts over.
    t->response_.Headers.clear();
    const size_t space = line.find(' ');
    t->response_.StatusText =
        space == std::string_view::npos ? std::string() : std::string(Trim(line.substr(space), kLineBlanks));
    return size * count;
  }
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response_.Headers.emplace_back(std::string(Trim(line.substr(0, colon), kLineBlanks)),
                                      std::string(Trim(line.substr(colon + 1), kLineBlanks)));
  }
  return size * count;
}

size_t Transfer::onBody(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const size_t length = size * count;
  if (length > kMaxResponseBody - t->response_.Body.size()) {
    t->bodyTooLarge_ = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->response_.Body.append(data, length);
  return length;
}

int Transfer::onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(self)->abandoned_ ? 1 : 0;
}

// Called for each socket of a new connection, before it connects.
int Transfer::onSocket(void* self, curl_socket_t, curlsocktype purpose) {
  auto* t = static_cast<Transfer*>(self);
  if (purpose == CURLSOCKTYPE_IPCXN) t->proxyHandshakeNext_ = t->httpsProxy_;
  return CURL_SOCKOPT_OK;
}

// Called for each new TLS connection, to an "https" proxy or to the server, before its
// handshake. libcurl gives no sign of which one it is: on a new connection through an
// "https" proxy the proxy's handshake comes first, since the server's runs inside it.
CURLcode Transfer::onSslContext(CURL*, void* sslContext, void* self) {
  auto* t = static_cast<Transfer*>(self);
  auto* ctx = static_cast<SSL_CTX*>(sslContext);
  const bool forProxy = std::exchange(t->proxyHandshakeNext_, false);
  const ClientOptions& o = t->shared_->options;
  const int minVersion = forProxy ? std::max(o.MinTLSVersion, TLS1_2_VERSION) : o.MinTLSVersion;
  if (minVersion != 0 && SSL_CTX_set_min_proto_version(ctx, minVersion) != 1) return CURLE_SSL_CONNECT_ERROR;
  if (o.SkipVerify) return CURLE_OK;
  // A proxy is verified as every proxy connection of the program is: by the process trust
  // pool. The client's own roots are for the servers it calls.
  if (forProxy) return applyTrust(ctx, &rootcerts::Pool(), t->tlsRefusal_);
  return applyTrust(ctx, o.Trust.get(), t->tlsRefusal_);
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [key, value] : Headers) {
    if (equalFold(key, name)) return value;
  }
  return {};
}

}  // namespace corvane::httpclient
