/*
 * Runs two copy coroutines in one task group, one per direction, and each writes the count of
 * bytes it copied into its own field of the shared RelayResult. When one direction ends cleanly,
 * the other side gets a half-close. If the copy failed, or the half-close did not go through, both
 * streams are closed, which also stops the opposite copy. Once both copies have finished, Relay
 * closes both streams whatever happened.
 */
#include "jump_proxy/relay.h"

#include "core/copy.h"
#include "core/task_group.h"

namespace corvane::devstack {

namespace {

Awaitable<void> agentToOperator(Stream& operatorConn, Stream& agentStream, uint64_t& bytes) {
  const CopyResult copied = co_await Copy(operatorConn, agentStream);
  bytes = copied.bytes;
  if (copied.ok() && !operatorConn.ShutdownSend()) co_return;
  operatorConn.Close();
  agentStream.Close();
}

Awaitable<void> operatorToAgent(Stream& operatorConn, Stream& agentStream, uint64_t& bytes) {
  const CopyResult copied = co_await Copy(agentStream, operatorConn);
  bytes = copied.bytes;
  if (copied.ok() && !agentStream.ShutdownSend()) co_return;
  agentStream.Close();
  operatorConn.Close();
}

}  // namespace

Awaitable<RelayResult> Relay(Stream& operatorConn, Stream& agentStream) {
  RelayResult result;
  const auto executor = co_await asio::this_coro::executor;
  TaskGroup copies;
  copies.Spawn(executor, agentToOperator(operatorConn, agentStream, result.toOperator));
  copies.Spawn(executor, operatorToAgent(operatorConn, agentStream, result.toAgent));
  co_await copies.Wait();
  operatorConn.Close();
  agentStream.Close();
  co_return result;
}

}  // namespace corvane::devstack
