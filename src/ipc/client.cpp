/*
 * Agent-facing IPC client over a local pipe, run on one strand. Connect drives connectLoop, which
 * retries connectOnce with a doubling delay until it succeeds or scope_ is cancelled. A successful
 * connectOnce registers, publishes conn_, and spawns receive, send and heartbeat loops tied to
 * that connection's child scope. Any loop that sees the connection end calls disconnect, which
 * clears conn_ and starts at most one reconnect. Send feeds a bounded queue that outlives
 * connections. Close drains that queue up to a flush marker, then cancels everything, all within
 * kCloseBound.
 */
#include "ipc/client.h"

#include "env/env.h"

#include "core/format.h"
#include "core/stream.h"
#include "ipc/framing.h"
#include "ipc/platform_pipe.h"
#include "ipc/protocol.h"

namespace corvane::ipc {

namespace {

using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;

constexpr auto kDefaultReconnectDelay = 1s;
constexpr auto kDefaultMaxReconnectDelay = 60s;
constexpr auto kDefaultHeartbeatInterval = 30s;
// The register timeouts apply only during registration; registerOn clears them afterwards.
constexpr auto kOpenBound = 10s;
constexpr auto kRegisterWriteTimeout = 10s;
constexpr auto kRegisterReadTimeout = 60s;
constexpr auto kSendWriteTimeout = 10s;
constexpr auto kCloseBound = 5s;

// Cancels the operation bound to Slot() when scope fires. The cancellation is posted to
// executor, the strand the waiting coroutine runs on, so it never races the operation.
class ScopedCancellation {
 public:
  // The scope callback may run on any thread, so it only posts. The shared signal lives as long as
  // either the posted handler or this object needs it.
  ScopedCancellation(const asio::any_io_executor& executor, CancelScope& scope)
      : signal_(std::make_shared<asio::cancellation_signal>()),
        registration_(scope.OnCancel([executor, signal = signal_] {
          asio::post(executor, [signal] { signal->emit(asio::cancellation_type::terminal); });
        })) {}

  asio::cancellation_slot Slot() { return signal_->slot(); }

 private:
  std::shared_ptr<asio::cancellation_signal> signal_;
  CancelScope::Registration registration_;
};

// Waits until when; false when scope fired first.
Awaitable<bool> sleepUntil(const TimeSource& time, const asio::any_io_executor& executor, CancelScope& scope,
                           MonotonicTime when) {
  // Checking first avoids arming a timer when cancellation already happened, because a later
  // OnCancel registration would not wake the wait.
  if (scope.IsCancelled()) co_return false;
  ScopedCancellation cancel(executor, scope);
  auto timer = time.MakeTimer(executor);
  timer->ExpiresAt(when);
  // The tuple form turns a cancelled wait into an error code instead of an exception.
  co_await timer->async_wait(asio::bind_cancellation_slot(cancel.Slot(), kUseAwaitableTuple));
  // The result reflects the scope, not the timer. A wait that expired normally but raced a cancel
  // still reports false.
  co_return !scope.IsCancelled();
}

// A read that ended because the agent closed the pipe or this process did.
bool isClosed(const Error& err) {
  // operation_aborted and bad_descriptor are what a read sees when this process closes the stream
  // under it.
  return Is(err, asio::error::eof) || Is(err, asio::error::operation_aborted) || Is(err, asio::error::bad_descriptor);
}

// Keeps the client alive for as long as one of its tasks runs.
Awaitable<void> withOwner([[maybe_unused]] std::shared_ptr<Client> owner, Awaitable<void> task) {
  // The shared_ptr parameter is held in the coroutine frame, so the Client cannot be destroyed
  // while the task runs.
  co_await std::move(task);
}

}  // namespace

// One open pipe with its buffered reader. closeNotify fires once, when the connection
// ends for any reason (a child of the client's scope, so Close ends it too), and closes
// the pipe, which ends a pending read.
struct Client::Connection {
  // reader is built from stream, and stream is declared first, so it exists by then. A flushed
  // capacity of 1 lets try_send succeed even before Close waits.
  Connection(Stream s, CancelScopePtr notify, const asio::any_io_executor& executor)
      : stream(std::move(s)), reader(stream), closeNotify(std::move(notify)), flushed(executor, 1) {}

  Stream stream;
  FrameReader reader;
  CancelScopePtr closeNotify;
  // Assigned by connectOnce after construction, because its callback needs a weak_ptr to this
  // object.
  CancelScope::Registration closeOnNotify;
  // Signalled by the sender when it reaches the flush marker that Close queues.
  asio::experimental::concurrent_channel<void(ErrorCode)> flushed;
};

namespace {
// Queued by Close behind everything else: no frame is empty, so the sender can tell it.
const std::string kFlushMarker;
}  // namespace

const Error& ErrNotConnected() {
  static const Error err = Error::New("not connected");
  return err;
}

const Error& ErrSendBufferFull() {
  static const Error err = Error::New("send buffer full");
  return err;
}

// From a 1 s start and a 60 s cap: 1, 2, 4, 8, 16, 32, then 60 for every later retry.
std::chrono::nanoseconds NextReconnectDelay(std::chrono::nanoseconds current, std::chrono::nanoseconds max) {
  return std::min(max, current * 2);
}

std::shared_ptr<Client> Client::NewClient(asio::any_io_executor executor, ClientConfig config, CancelScopePtr parent) {
  // Built only as a shared_ptr, because Connect, Close, disconnect and the loops call
  // shared_from_this.
  return std::shared_ptr<Client>(new Client(std::move(executor), std::move(config), std::move(parent)));
}

Client::Client(asio::any_io_executor executor, ClientConfig config, CancelScopePtr parent)
    : config_(std::move(config)),
      strand_(asio::make_strand(executor)),
      sendQueue_(std::make_shared<SendQueue>(kSendQueueCapacity)),
      scope_(parent ? parent->Child() : CancelScope::New()) {
  if (config_.SocketPath.empty()) config_.SocketPath = env::DefaultIPCSocket();
  if (!config_.Logger) config_.Logger = NewDiscardLogger();
  // Zero or negative durations fall back to the defaults, so the backoff and heartbeat never spin.
  if (config_.ReconnectDelay <= 0ns) config_.ReconnectDelay = kDefaultReconnectDelay;
  if (config_.MaxReconnectDelay <= 0ns) config_.MaxReconnectDelay = kDefaultMaxReconnectDelay;
  if (config_.HeartbeatInterval <= 0ns) config_.HeartbeatInterval = kDefaultHeartbeatInterval;
  if (!config_.Time) config_.Time = DefaultTimeSource();
  logger_ = config_.Logger;
}

Client::~Client() = default;

void Client::RegisterHandler(std::string type, MessageHandler handler) {
  std::unique_lock lock(handlersMu_);
  // A second registration for the same type replaces the first.
  handlers_[std::move(type)] = std::move(handler);
}

Awaitable<Error> Client::Connect() {
  auto self = shared_from_this();
  // self keeps the client alive while the coroutine it spawns on the strand runs.
  co_return co_await asio::co_spawn(strand_, connectLoop(), asio::use_awaitable);
}

bool Client::IsConnected() const { return connected_; }

Error Client::SendTyped(std::string_view type, const boost::json::value& payload) {
  auto message = NewMessage(type, config_.Name, kAgentName, &payload, *config_.Time);
  if (!message) return message.error();
  return Send(*message);
}

Error Client::Send(const Message& message) {
  // Send fails fast instead of blocking: not connected, or a full queue, is returned at once.
  if (!connected_) return ErrNotConnected();
  if (!sendQueue_->TryPush(EncodeMessage(message))) return ErrSendBufferFull();
  return {};
}

std::string Client::AgentVersion() const {
  std::lock_guard lock(agentVerMu_);
  return agentVer_;
}

void Client::Cancel() { scope_->Cancel(); }

Awaitable<Error> Client::Close() {
  auto self = shared_from_this();
  // Always reports success; problems during close are only logged.
  co_await asio::co_spawn(strand_, closeOnStrand(), asio::use_awaitable);
  co_return Error{};
}

Awaitable<Error> Client::connectLoop() {
  auto delay = config_.ReconnectDelay;
  while (!scope_->IsCancelled()) {
    const Error err = co_await connectOnce();
    if (!err) {
      logger_->Info("IPC connection established");
      co_return Error{};
    }
    logger_->Warnf("IPC connection failed: {}, retrying in {}", err, Dur(delay));
    // A cancel during the wait ends the loop with ErrContextCanceled rather than another attempt.
    const bool waited = co_await sleepUntil(*config_.Time, strand_, *scope_, config_.Time->After(delay));
    if (!waited) break;
    delay = NextReconnectDelay(delay, config_.MaxReconnectDelay);
  }
  co_return ErrContextCanceled();
}

Awaitable<Error> Client::connectOnce() {
  auto opened = co_await OpenPipe(strand_, config_.SocketPath, kOpenBound);
  if (!opened) co_return Wrapf(opened.error(), "failed to connect");
  auto conn = std::make_shared<Connection>(std::move(*opened), scope_->Child(), strand_);
  // The registration lives inside conn, so capturing a shared_ptr would form a cycle; the weak_ptr
  // lets conn be freed.
  conn->closeOnNotify = conn->closeNotify->OnCancel([weak = std::weak_ptr<Connection>(conn)] {
    if (auto c = weak.lock()) c->stream.Close();
  });
  {
    std::unique_lock lock(connMu_);
    // conn_ is published before registration, so Close can reach the pipe and close it while
    // registration is still waiting on it.
    conn_ = conn;
  }
  const Error err = co_await registerOn(*conn);
  // A conn_ that no longer matches conn means Close ran during registration; the pipe is dropped
  // without starting any loop.
  if (err || scope_->IsCancelled() || !isCurrent(conn)) {
    conn->stream.Close();
    std::unique_lock lock(connMu_);
    // conn_ is cleared only if it is still this connection, so a newer one is not lost.
    if (conn_ == conn) conn_.reset();
    co_return err ? Wrapf(err, "registration failed") : ErrContextCanceled();
  }
  connected_ = true;
  auto self = shared_from_this();
  tasks_.Spawn(strand_, withOwner(self, receiveLoop(conn)));
  tasks_.Spawn(strand_, withOwner(self, sendLoop(conn)));
  tasks_.Spawn(strand_, withOwner(self, heartbeatLoop(conn)));
  co_return Error{};
}

Awaitable<Error> Client::registerOn(Connection& conn) {
  const RegisterRequest request{config_.Name, config_.Version, CurrentProcessID(), config_.MessageTypes};
  const boost::json::value payload = request.ToJSON();
  auto message = NewMessage("ipc_register", config_.Name, kAgentName, &payload, *config_.Time);
  if (!message) co_return Wrapf(message.error(), "failed to create registration message");
  const std::string frame = EncodeMessage(*message);

  // Each registration step has its own deadline, so a silent agent fails this attempt and
  // connectLoop retries.
  conn.stream.SetWriteDeadline(conn.stream.After(kRegisterWriteTimeout));
  const Error writeErr = co_await WriteFrame(conn.stream, frame);
  if (writeErr) co_return Wrapf(writeErr, "failed to send registration");

  conn.stream.SetReadDeadline(conn.stream.After(kRegisterReadTimeout));
  auto reply = co_await conn.reader.ReadFrame();
  if (!reply) co_return Wrapf(reply.error(), "failed to read registration response");
  auto replyMessage = DecodeMessage(*reply);
  if (!replyMessage) co_return Wrapf(replyMessage.error(), "failed to decode registration response");
  // Neither the type nor the id of the reply matters: the agent answers nothing else
  // before the registration.
  auto response = DecodeResponse(replyMessage->Data);
  if (!response) co_return Wrapf(response.error(), "failed to parse registration response");
  if (!response->Success) co_return Errorf("registration rejected: {}", response->Error);

  auto registered = DecodeRegisterResponse(response->Data);
  // A reply whose data does not decode as a register response still counts as registered, with an
  // empty version.
  const std::string version = registered ? registered->AgentVersion : std::string();
  {
    std::lock_guard lock(agentVerMu_);
    agentVer_ = version;
  }
  // Deadlines are cleared so the long-lived loops start with none.
  conn.stream.SetReadDeadline({});
  conn.stream.SetWriteDeadline({});
  logger_->Infof("Registered with corvane-agent (version: {})", version);
  co_return Error{};
}

Awaitable<void> Client::receiveLoop(std::shared_ptr<Connection> conn) {
  while (!conn->closeNotify->IsCancelled()) {
    auto frame = co_await conn->reader.ReadFrame();
    if (!frame) {
      const Error& err = frame.error();
      // A client-wide cancel ends the loop quietly, without the closed or error logs.
      if (scope_->IsCancelled()) break;
      if (isClosed(err)) {
        logger_->Info("IPC connection closed");
        break;
      }
      // A timed-out read is not fatal: the deadline is cleared and reading resumes on the same
      // connection.
      if (IsTimeout(err)) {
        conn->stream.SetReadDeadline({});
        logger_->Warnf("IPC read timeout: {}", err);
        continue;
      }
      logger_->Errorf("IPC read error: {}", err);
      break;
    }
    auto message = DecodeMessage(*frame);
    if (!message) {
      logger_->Errorf("Failed to decode message: {}", message.error());
      continue;
    }
    MessageHandler handler;
    {
      std::shared_lock lock(handlersMu_);
      // The handler is copied under the shared lock and called after it is released, so a handler
      // can call RegisterHandler without deadlock.
      if (auto it = handlers_.find(message->Type); it != handlers_.end()) handler = it->second;
    }
    if (!handler) {
      logger_->Debugf("No handler for message type: {}", message->Type);
      continue;
    }
    // Handlers run inline: the next frame is not read until this one returns.
    const Error err = co_await handler(*message);
    if (err) logger_->Errorf("Handler error for {}: {}", message->Type, err);
  }
  // Every loop exit, error or close, goes through disconnect.
  disconnect(conn);
}

Awaitable<void> Client::sendLoop(std::shared_ptr<Connection> conn) {
  // Once the connection ends, what is still queued stays for the next one.
  for (;;) {
    // Pop yields nothing once closeNotify is cancelled; frames still queued stay for the next
    // connection.
    auto next = co_await sendQueue_->Pop(*conn->closeNotify);
    if (!next) break;
    const std::string frame = std::move(*next);
    // On reaching the marker Close queued, the sender signals Close and stops, so nothing queued
    // after it is written on this connection.
    if (frame == kFlushMarker) {
      conn->flushed.try_send(ErrorCode{});
      break;
    }
    // A per-frame deadline keeps a stuck agent from blocking the sender forever.
    conn->stream.SetWriteDeadline(conn->stream.After(kSendWriteTimeout));
    const Error err = co_await WriteFrame(conn->stream, frame);
    if (err) {
      if (scope_->IsCancelled()) break;
      logger_->Errorf("IPC send error: {}", err);
      disconnect(conn);
      break;
    }
  }
}

Awaitable<void> Client::heartbeatLoop(std::shared_ptr<Connection> conn) {
  // next advances by whole intervals, so sends stay on a fixed grid of 30, 60, 90 s no matter how
  // long each send takes.
  auto next = config_.Time->After(config_.HeartbeatInterval);
  while (co_await sleepUntil(*config_.Time, strand_, *conn->closeNotify, next)) {
    const HeartbeatRequest heartbeat{config_.Name, config_.Time->Now().WithOffset(0)};
    // Heartbeats go through the shared queue, so a full queue or a lost connection only logs a
    // warning.
    if (const Error err = SendTyped("ipc_heartbeat", heartbeat.ToJSON())) logger_->Warnf("Heartbeat failed: {}", err);
    next += config_.HeartbeatInterval;
  }
}

void Client::disconnect(const std::shared_ptr<Connection>& conn) {
  // Cancelling first stops the other loops of this connection, even when a newer connection has
  // already replaced it.
  conn->closeNotify->Cancel();
  {
    std::unique_lock lock(connMu_);
    if (conn_ != conn) return;  // a newer connection exists, or the client was closed
    connected_ = false;
    conn_.reset();
  }
  if (scope_->IsCancelled()) return;
  bool expected = false;
  // The compare-exchange admits one reconnect task at a time; reconnect clears the flag when its
  // loop ends.
  if (!reconnecting_.compare_exchange_strong(expected, true)) return;
  logger_->Info("Attempting to reconnect...");
  tasks_.Spawn(strand_, withOwner(shared_from_this(), reconnect()));
}

Awaitable<void> Client::reconnect() {
  const Error err = co_await connectLoop();
  if (err) logger_->Errorf("Reconnection failed: {}", err);
  reconnecting_ = false;
}

Awaitable<void> Client::closeOnStrand() {
  // One deadline covers both the flush wait and the wait for tasks, so Close takes about
  // kCloseBound at most.
  const auto deadline = config_.Time->After(kCloseBound);
  std::shared_ptr<Connection> conn;
  bool wasConnected = false;
  {
    std::unique_lock lock(connMu_);
    conn = conn_;
    // Clearing connected_ first makes every later Send fail with ErrNotConnected, so nothing lands
    // behind the marker.
    wasConnected = connected_.exchange(false);
  }
  if (conn && wasConnected) {
    // Let the sender finish what is queued (replies already promised to the agent, then
    // "ipc_disconnect") instead of cutting a frame in half, within the close bound.
    auto message = NewMessage("ipc_disconnect", config_.Name, kAgentName, nullptr, *config_.Time);
    // If the disconnect message does not fit, the marker likely will not either, and Close then
    // skips the wait.
    if (message) sendQueue_->TryPush(EncodeMessage(*message));
    if (sendQueue_->TryPush(kFlushMarker)) {
      auto bound = config_.Time->MakeTimer(strand_);
      bound->ExpiresAt(deadline);
      // The || operator finishes when either side completes and cancels the other.
      auto flushedOrBound = conn->flushed.async_receive(kUseAwaitableTuple) || bound->async_wait(kUseAwaitableTuple);
      co_await std::move(flushedOrBound);
    }
  }
  // Cancelling scope_ also cancels every connection's closeNotify, which ends the loops and any
  // pending reconnect sleep.
  scope_->Cancel();
  {
    std::unique_lock lock(connMu_);
    conn_.reset();
  }
  if (conn) {
    conn->closeNotify->Cancel();
    conn->stream.Close();
  }
  // The tasks get only what the flush left of the deadline: a 3 s flush leaves them 2 s.
  const bool finished = co_await tasks_.WaitFor(deadline - config_.Time->MonotonicNow(), config_.Time);
  if (!finished) logger_->Warnf("IPC client tasks did not finish within {}", Dur(kCloseBound));
  logger_->Info("IPC client closed");
}

bool Client::isCurrent(const std::shared_ptr<Connection>& conn) const {
  // A pointer compare under the shared lock; identity, not equality of contents, decides currency.
  std::shared_lock lock(connMu_);
  return conn_ == conn;
}

}  // namespace corvane::ipc
