/*
 * Runs the proxy's DNS look-ups on c-ares without blocking. Each AresDnsClient call makes a fresh
 * AresBatch, starts its queries and awaits Run. c-ares reports through onSocketState which sockets
 * it wants watched; the batch wraps each one in an Asio object, waits for readiness and feeds
 * events back through ares_process_fd, while a timer drives c-ares' retries. Query callbacks fill
 * Slot objects in the coroutine frame and call Finished, which wakes Run once the open count
 * reaches zero. Shutdown cancels whatever remains, so every callback has run before the slots are
 * destroyed.
 */
#include "kdcproxy/dns_client.h"

#include <ares.h>
#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <boost/asio/experimental/channel.hpp>
#ifdef _WIN32
#include <boost/asio/ip/udp.hpp>
#else
#include <boost/asio/posix/stream_descriptor.hpp>
#endif
#include <cstring>
#include <functional>
#include <map>
#include <mutex>

#include "core/format.h"

namespace corvane::kdcproxy {

namespace {

// The DNS class and record type codes passed to ares_query: class IN and type SRV.
constexpr int kClassIN = 1;
constexpr int kTypeSRV = 33;

// ares_library_init runs once per process, however many batches or threads call this. Its result
// is not checked.
void initLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// One c-ares channel whose sockets and timeouts are awaited on one executor. Look-ups are
// started, then Run waits until all have called back or the limit passes.
// One of c-ares' sockets, watched for readiness and released (never closed) when c-ares
// is done with it. On Windows Asio's socket service watches it (a zero-byte peek for
// reading, its select reactor for writing); elsewhere a descriptor does.
#ifdef _WIN32
using WatchedSocket = asio::ip::udp::socket;
std::unique_ptr<WatchedSocket> watchSocket(const asio::any_io_executor& executor, ares_socket_t fd) {
  auto socket = std::make_unique<WatchedSocket>(executor);
  ErrorCode ec;
  socket->assign(asio::ip::udp::v4(), fd, ec);
  return socket;
}
// Detaches the socket from the completion port without closing it; where the system
// cannot, the wrapper is left alive rather than close a socket c-ares still owns.
void forget(std::unique_ptr<WatchedSocket>& socket) {
  ErrorCode ec;
  socket->release(ec);
  if (ec) (void)socket.release();
}
#else
using WatchedSocket = asio::posix::stream_descriptor;
std::unique_ptr<WatchedSocket> watchSocket(const asio::any_io_executor& executor, ares_socket_t fd) {
  return std::make_unique<WatchedSocket>(executor, fd);
}
// release hands the descriptor back without closing it, so c-ares' own close is the only one.
void forget(std::unique_ptr<WatchedSocket>& socket) { socket->release(); }
#endif

// Must be owned by a shared_ptr: every socket wait and timer handler captures shared_from_this,
// which keeps the batch alive until those handlers have run.
class AresBatch : public std::enable_shared_from_this<AresBatch> {
 public:
  explicit AresBatch(asio::any_io_executor executor)
      : executor_(std::move(executor)), timer_(executor_), done_(executor_, 1) {}
  AresBatch(const AresBatch&) = delete;
  AresBatch& operator=(const AresBatch&) = delete;

  // Shutdown runs while the channel still exists, so ares_cancel has a channel to act on. After
  // the guard has already shut the batch down, this call does nothing.
  ~AresBatch() {
    Shutdown();
    if (channel_ != nullptr) ares_destroy(channel_);
  }

  // Call once before Channel is used. When ares_init_options fails, channel_ stays null, and
  // Shutdown and the destructor then skip their c-ares calls.
  Error Init(const DnsSettings& settings) {
    initLibraryOnce();
    ares_options options{};
    options.sock_state_cb = &AresBatch::onSocketState;
    // The raw this is safe to hand over because socketState ignores every call once closed_ is
    // set. Shutdown sets closed_ before the destructor destroys the channel.
    options.sock_state_cb_data = this;
    if (int rc = ares_init_options(&channel_, &options, ARES_OPT_SOCK_STATE_CB); rc != ARES_SUCCESS) {
      channel_ = nullptr;
      return Errorf("DNS resolver: {}", ares_strerror(rc));
    }
    if (!settings.servers.empty()) {
      // The comma-separated host:port list replaces the system's servers. A list that c-ares
      // rejects fails Init, and the callers then return empty results.
      if (int rc = ares_set_servers_ports_csv(channel_, settings.servers.c_str()); rc != ARES_SUCCESS) {
        return Errorf("DNS servers {}: {}", Quote(settings.servers), ares_strerror(rc));
      }
    }
    return {};
  }

  ares_channel Channel() const { return channel_; }

  // Counts a look-up as open; its callback calls Finished (possibly before Run).
  void Started() { ++open_; }
  void Finished() {
    // Signals only after Run has started. Look-ups that finished before then leave open_ at zero,
    // and Run returns without awaiting done_; the one-slot channel means try_send never blocks.
    if (--open_ == 0 && running_) done_.try_send(ErrorCode{});
  }

  // Waits for every open look-up, at most limit.
  Awaitable<void> Run(std::chrono::nanoseconds limit) {
    using asio::experimental::awaitable_operators::operator||;
    running_ = true;
    // Every look-up may already have called back, in which case there is nothing to wait for.
    if (open_ == 0) co_return;
    // The c-ares timer is armed here and after each socket event, so retries happen while Run
    // waits.
    armTimer();
    asio::steady_timer deadline(executor_, std::chrono::duration_cast<asio::steady_timer::duration>(limit));
    auto finished = done_.async_receive(kUseAwaitableTuple);
    auto expired = deadline.async_wait(kUseAwaitableTuple);
    // The race ends when either side completes and cancels the other. Look-ups still open after
    // the limit are cancelled later, by Shutdown.
    auto raced = std::move(finished) || std::move(expired);
    co_await std::move(raced);
  }

  // Calls back every open look-up with ARES_ECANCELLED at once and stops watching the
  // sockets (c-ares closes them). Idempotent.
  void Shutdown() {
    if (closed_) return;
    // ares_cancel runs before closed_ is set, so the callbacks it triggers still reach Finished
    // and socketState still handles any socket changes.
    if (channel_ != nullptr) ares_cancel(channel_);
    closed_ = true;
    timer_.cancel();
    // Any wait completion that arrives after this finds closed_ set and does nothing.
    for (auto& [fd, watch] : watches_) forget(watch.descriptor);
    watches_.clear();
  }

 private:
  // Per-socket state. The want flags hold what c-ares last asked for, and the reading/writing
  // flags mark a wait already in flight so arm never queues a second one of the same kind.
  // generation tells a reused descriptor number apart from the socket that had it before.
  struct Watch {
    std::unique_ptr<WatchedSocket> descriptor;
    uint64_t generation = 0;
    bool wantRead = false;
    bool wantWrite = false;
    bool reading = false;
    bool writing = false;
  };

  // C trampoline for c-ares' socket-state callback; data is the batch registered in Init.
  static void onSocketState(void* data, ares_socket_t fd, int readable, int writable) {
    static_cast<AresBatch*>(data)->socketState(fd, readable != 0, writable != 0);
  }

  void socketState(ares_socket_t fd, bool readable, bool writable) {
    if (closed_) return;
    if (!readable && !writable) {
      // c-ares closes the socket next: stop watching it without closing it here.
      if (auto it = watches_.find(fd); it != watches_.end()) {
        forget(it->second.descriptor);
        watches_.erase(it);
      }
      return;
    }
    // Each new watch gets a fresh generation. If fd 7 is dropped at generation 3 and c-ares opens
    // a new fd 7, the new watch gets 4, and ready ignores a late completion tagged 3.
    auto [it, inserted] = watches_.try_emplace(fd);
    Watch& watch = it->second;
    if (inserted) {
      watch.descriptor = watchSocket(executor_, fd);
      watch.generation = ++generations_;
    }
    // An existing watch only updates its wishes. A wait in flight that is no longer wanted
    // completes once and is then not re-armed.
    watch.wantRead = readable;
    watch.wantWrite = writable;
    arm(fd);
  }

  void arm(ares_socket_t fd) {
    auto it = watches_.find(fd);
    if (it == watches_.end()) return;
    Watch& watch = it->second;
    if (watch.wantRead && !watch.reading) {
      watch.reading = true;
      // Each wait holds the batch alive through its captured shared pointer and carries the
      // generation for ready's staleness check.
      watch.descriptor->async_wait(WatchedSocket::wait_read, [self = shared_from_this(), fd, gen = watch.generation](
                                                                 ErrorCode ec) { self->ready(fd, gen, true, ec); });
    }
    if (watch.wantWrite && !watch.writing) {
      watch.writing = true;
      watch.descriptor->async_wait(WatchedSocket::wait_write, [self = shared_from_this(), fd, gen = watch.generation](
                                                                  ErrorCode ec) { self->ready(fd, gen, false, ec); });
    }
  }

  void ready(ares_socket_t fd, uint64_t generation, bool forRead, ErrorCode ec) {
    if (closed_) return;
    auto it = watches_.find(fd);
    // Completions for a dropped or replaced socket are discarded without touching the newer
    // watch's flags.
    if (it == watches_.end() || it->second.generation != generation) return;
    (forRead ? it->second.reading : it->second.writing) = false;
    // After an error, the wait is not re-armed.
    if (ec) return;
    // May call back into socketState (and drop this watch) or complete look-ups.
    ares_process_fd(channel_, forRead ? fd : ARES_SOCKET_BAD, forRead ? ARES_SOCKET_BAD : fd);
    // closed_ is checked again after c-ares has run its callbacks, so a batch shut down in the
    // meantime is not re-armed.
    if (closed_) return;
    arm(fd);
    armTimer();
  }

  // c-ares' own retransmission and per-try timeouts.
  void armTimer() {
    if (closed_) return;
    // ares_timeout yields the earlier of max and c-ares' next deadline, so the timer wakes at
    // least once a second.
    timeval max{.tv_sec = 1, .tv_usec = 0};
    timeval wait{};
    ares_timeout(channel_, &max, &wait);
    // expires_after cancels any wait left by an earlier armTimer. That handler sees an error and
    // returns, so only one timer chain stays live.
    timer_.expires_after(std::chrono::seconds(wait.tv_sec) + std::chrono::microseconds(wait.tv_usec));
    timer_.async_wait([self = shared_from_this()](ErrorCode ec) {
      if (ec || self->closed_) return;
      // With both sockets set to ARES_SOCKET_BAD, c-ares only checks its timeouts, resending or
      // failing queries whose time is up.
      ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      self->armTimer();
    });
  }

  asio::any_io_executor executor_;
  ares_channel channel_ = nullptr;
  asio::steady_timer timer_;
  // Capacity one holds Finished's single try_send until Run receives it.
  asio::experimental::channel<void(ErrorCode)> done_;
  std::map<ares_socket_t, Watch> watches_;
  uint64_t generations_ = 0;
  int open_ = 0;
  bool running_ = false;
  bool closed_ = false;
};

// What a look-up's callback fills in; owned by the batch's awaiting coroutine.
template <class T>
struct Slot {
  // Set before the query starts; the callback reports through it.
  AresBatch* batch = nullptr;
  T value{};
};

// Declared after the slots: however the awaiting coroutine ends (even cancelled at a
// co_await), every look-up has called back into a live slot before the slots go.
struct ShutdownGuard {
  std::shared_ptr<AresBatch> batch;
  ~ShutdownGuard() { batch->Shutdown(); }
};

// Records are appended in the order c-ares' parsed list holds them. A failed or unparsable answer
// leaves the slot empty, and Finished runs in every case, including ARES_ECANCELLED from Shutdown.
void onSrv(void* arg, int status, int /*timeouts*/, unsigned char* answer, int length) {
  auto* slot = static_cast<Slot<std::vector<SrvRecord>>*>(arg);
  if (status == ARES_SUCCESS) {
    ares_srv_reply* replies = nullptr;
    if (ares_parse_srv_reply(answer, length, &replies) == ARES_SUCCESS) {
      for (ares_srv_reply* r = replies; r != nullptr; r = r->next) {
        slot->value.push_back(
            SrvRecord{.target = r->host, .port = r->port, .priority = r->priority, .weight = r->weight});
      }
      ares_free_data(replies);
    }
  }
  slot->batch->Finished();
}

void onHostent(void* arg, int status, int /*timeouts*/, hostent* host) {
  auto* slot = static_cast<Slot<std::vector<std::string>>*>(arg);
  if (status == ARES_SUCCESS && host != nullptr) {
    // The canonical name comes first, then each alias in order.
    if (host->h_name != nullptr) slot->value.push_back(WithoutTrailingDot(host->h_name));
    for (char** alias = host->h_aliases; alias != nullptr && *alias != nullptr; ++alias) {
      slot->value.push_back(WithoutTrailingDot(*alias));
    }
  }
  slot->batch->Finished();
}

void onAddrinfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* info) {
  auto* slot = static_cast<Slot<std::vector<std::string>>*>(arg);
  if (status == ARES_SUCCESS && info != nullptr) {
    for (ares_addrinfo_node* node = info->nodes; node != nullptr; node = node->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      // Picks the address field that matches the node's family, so inet_ntop reads the right
      // structure.
      const void* raw = node->ai_family == AF_INET6
                            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(node->ai_addr)->sin6_addr)
                            : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(node->ai_addr)->sin_addr);
      if (inet_ntop(node->ai_family, raw, text, sizeof text) != nullptr) slot->value.emplace_back(text);
    }
  }
  // Freed on every path, failure included, after the nodes have been copied as text.
  if (info != nullptr) ares_freeaddrinfo(info);
  slot->batch->Finished();
}

class AresDnsClient final : public DnsClient {
 public:
  explicit AresDnsClient(DnsSettings settings) : settings_(std::move(settings)) {}

  Awaitable<std::vector<std::vector<SrvRecord>>> LookupSRV(std::vector<std::string> names,
                                                           std::chrono::nanoseconds limit) override {
    auto batch = std::make_shared<AresBatch>(co_await asio::this_coro::executor);
    // The vector is sized once, so &slots[i] stays valid. The slots are declared before the guard,
    // so the guard's Shutdown runs first on every exit.
    std::vector<Slot<std::vector<SrvRecord>>> slots(names.size());
    ShutdownGuard guard{batch};
    // One empty list per name keeps the result aligned with names.
    if (Error err = batch->Init(settings_)) co_return std::vector<std::vector<SrvRecord>>(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      slots[i].batch = batch.get();
      batch->Started();
      // Started comes before ares_query because a query may call back before ares_query returns;
      // open_ then never drops below zero.
      ares_query(batch->Channel(), names[i].c_str(), kClassIN, kTypeSRV, &onSrv, &slots[i]);
    }
    auto running = batch->Run(limit);
    co_await std::move(running);
    // Cancels look-ups still open after the limit, so their callbacks run now, before the slots
    // are read.
    batch->Shutdown();
    std::vector<std::vector<SrvRecord>> out;
    // Results keep the order of names.
    for (auto& slot : slots) out.push_back(std::move(slot.value));
    co_return out;
  }

  Awaitable<std::vector<std::string>> LookupAddr(std::string address, std::chrono::nanoseconds limit) override {
    auto batch = std::make_shared<AresBatch>(co_await asio::this_coro::executor);
    Slot<std::vector<std::string>> slot{.batch = batch.get()};
    ShutdownGuard guard{batch};
    in_addr v4{};
    in6_addr v6{};
    const bool isV4 = inet_pton(AF_INET, address.c_str(), &v4) == 1;
    // Text that parses as neither an IPv4 nor an IPv6 address returns empty without creating a
    // channel.
    if (!isV4 && inet_pton(AF_INET6, address.c_str(), &v6) != 1) co_return slot.value;
    if (Error err = batch->Init(settings_)) co_return slot.value;
    batch->Started();
    if (isV4) {
      ares_gethostbyaddr(batch->Channel(), &v4, sizeof v4, AF_INET, &onHostent, &slot);
    } else {
      ares_gethostbyaddr(batch->Channel(), &v6, sizeof v6, AF_INET6, &onHostent, &slot);
    }
    auto running = batch->Run(limit);
    co_await std::move(running);
    batch->Shutdown();
    co_return std::move(slot.value);
  }

  Awaitable<std::vector<std::string>> LookupHost(std::string name, std::chrono::nanoseconds limit) override {
    auto batch = std::make_shared<AresBatch>(co_await asio::this_coro::executor);
    Slot<std::vector<std::string>> slot{.batch = batch.get()};
    ShutdownGuard guard{batch};
    if (Error err = batch->Init(settings_)) co_return slot.value;
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    batch->Started();
    // AF_UNSPEC asks for both IPv4 and IPv6 addresses, and no service is given.
    ares_getaddrinfo(batch->Channel(), name.c_str(), nullptr, &hints, &onAddrinfo, &slot);
    auto running = batch->Run(limit);
    co_await std::move(running);
    batch->Shutdown();
    co_return std::move(slot.value);
  }

 private:
  DnsSettings settings_;
};

}  // namespace

// The settings are checked only when a look-up builds its channel, never here.
std::shared_ptr<DnsClient> NewAresDnsClient(DnsSettings settings) {
  return std::make_shared<AresDnsClient>(std::move(settings));
}

// Removes one dot only: "a.." becomes "a.".
std::string WithoutTrailingDot(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

}  // namespace corvane::kdcproxy
