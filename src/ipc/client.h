#pragma once
// The client side of the agent pipe.
//
// The client opens the pipe, registers the subprocess (name, version, process id and the
// message types it handles), then runs three tasks per connection: the receiver, which
// calls the handler of each incoming message's type one message at a time; the sender,
// the only writer of the pipe, fed by a queue of 1,000 messages; and the heartbeat. When
// the pipe breaks it reconnects with exponential back-off and registers again.
//
// Every task of the client and every operation on the pipe runs on one strand of the
// given executor, so the executor may belong to a multi-threaded io_context. Send,
// SendTyped, RegisterHandler, IsConnected and AgentVersion may be called from any thread.

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.h"
#include "core/bounded_queue.h"
#include "core/cancel_scope.h"
#include "core/error.h"
#include "core/task_group.h"
#include "core/time_source.h"
#include "ipc/logger.h"
#include "ipc/message.h"

namespace corvane::ipc {

struct ClientConfig {
  std::string SocketPath;  // default: env::DefaultIPCSocket()
  std::string Name;
  std::string Version;
  std::vector<std::string> MessageTypes;
  std::shared_ptr<ipc::Logger> Logger;           // default: discards everything
  std::chrono::nanoseconds ReconnectDelay{};     // default: 1 s
  std::chrono::nanoseconds MaxReconnectDelay{};  // default: 60 s
  std::chrono::nanoseconds HeartbeatInterval{};  // default: 30 s
  TimeSourcePtr Time;                            // default: the real one
};

using MessageHandler = std::function<Awaitable<Error>(const Message&)>;

// The name every message of this process is addressed to.
inline constexpr std::string_view kAgentName = "corvane-agent";
// The send queue's capacity.
inline constexpr std::size_t kSendQueueCapacity = 1000;

// Errors callers compare against with Is.
const Error& ErrNotConnected();    // "not connected"
const Error& ErrSendBufferFull();  // "send buffer full"

// The wait after a failed attempt that waited current: twice as long, at most max.
std::chrono::nanoseconds NextReconnectDelay(std::chrono::nanoseconds current, std::chrono::nanoseconds max);

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Applies the defaults; does not connect. The client's cancellation signal is a child
  // of parent (which may be null).
  static std::shared_ptr<Client> NewClient(asio::any_io_executor executor, ClientConfig config, CancelScopePtr parent);

  // Stores the handler for type, replacing an earlier one; allowed at any time.
  void RegisterHandler(std::string type, MessageHandler handler);

  // Connects and registers, retrying without limit; returns no error once registered,
  // or ErrContextCanceled() when the client is cancelled first.
  Awaitable<Error> Connect();

  bool IsConnected() const;

  // Queues a message of type with payload, from this client to the agent.
  Error SendTyped(std::string_view type, const boost::json::value& payload);
  // Queues message without waiting: ErrNotConnected() or ErrSendBufferFull() otherwise.
  Error Send(const Message& message);

  // The agent's version learnt at registration.
  std::string AgentVersion() const;

  // Cancels the client, writes what is already queued, closes the pipe and waits at
  // most 5 s in all. Always returns no error.
  Awaitable<Error> Close();

  // Fires the client's cancellation at once, from any thread: Connect stops retrying and
  // the pipe closes without writing what is queued. Close still awaits the tasks.
  void Cancel();

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

 private:
  struct Connection;
  using SendQueue = BoundedQueue<std::string>;

  Client(asio::any_io_executor executor, ClientConfig config, CancelScopePtr parent);

  // These run on strand_.
  Awaitable<Error> connectLoop();
  Awaitable<Error> connectOnce();
  Awaitable<Error> registerOn(Connection& conn);
  Awaitable<void> receiveLoop(std::shared_ptr<Connection> conn);
  Awaitable<void> sendLoop(std::shared_ptr<Connection> conn);
  Awaitable<void> heartbeatLoop(std::shared_ptr<Connection> conn);
  Awaitable<void> reconnect();
  Awaitable<void> closeOnStrand();
  void disconnect(const std::shared_ptr<Connection>& conn);
  bool isCurrent(const std::shared_ptr<Connection>& conn) const;

  ClientConfig config_;
  asio::any_io_executor strand_;

  mutable std::shared_mutex connMu_;
  std::shared_ptr<Connection> conn_;
  std::atomic<bool> connected_{false};

  mutable std::mutex agentVerMu_;
  std::string agentVer_;

  mutable std::shared_mutex handlersMu_;
  std::map<std::string, MessageHandler, std::less<>> handlers_;

  std::shared_ptr<SendQueue> sendQueue_;
  CancelScopePtr scope_;
  TaskGroup tasks_;
  std::shared_ptr<Logger> logger_;
  std::atomic<bool> reconnecting_{false};
};

}  // namespace corvane::ipc
