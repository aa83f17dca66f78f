#include "permanent/dial_through_tunnel.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>

#include "permanent/target_request.h"
#include "sentry/sentry.h"

namespace corvane::permanent {

namespace {

using namespace std::chrono_literals;

constexpr auto kRequestWriteLimit = 10s;
constexpr auto kReplyReadLimit = 30s;

// One line, line feed included, read a byte at a time so nothing after it is taken;
// at most kMaxReplyLine bytes.
Awaitable<Result<std::string>> readReplyLine(Stream& stream) {
  std::string line;
  while (line.size() < kMaxReplyLine && (line.empty() || line.back() != '\n')) {
    char c = 0;
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(&c, 1), kUseAwaitableTuple);
    if (n == 1) line.push_back(c);
    // An answer cut short by the end of the stream is still the destination's answer.
    if (ec == asio::error::eof && !line.empty()) break;
    if (ec) co_return Error::FromCode(ec);
  }
  co_return line;
}

void report(const Error& err) {
  sentry::CaptureError(err, {{"component", "tunnels"}, {"tunnel_type", "permanent"}, {"operation", "dial"}});
}

// The request and the answer, on the stream's own executor. Failures to send or to
// read are reported; a refusal by the destination is its decision, not a fault.
Awaitable<Error> exchange(Stream& stream, std::string request) {
  stream.SetWriteDeadline(stream.After(kRequestWriteLimit));
  auto [writeError, written] = co_await asio::async_write(stream, asio::buffer(request), kUseAwaitableTuple);
  stream.SetWriteDeadline({});
  if (writeError) {
    Error err = Error::FromCode(writeError, "failed to send target info");
    report(err);
    co_return err;
  }
  stream.SetReadDeadline(stream.After(kReplyReadLimit));
  auto reply = co_await readReplyLine(stream);
  stream.SetReadDeadline({});
  if (!reply.ok()) {
    Error err = Error::Wrap("failed to read response", reply.error());
    report(err);
    co_return err;
  }
  if (*reply != "OK\n") co_return Error::New(fmt::format("destination error: {}", *reply));
  co_return Error{};
}

}  // namespace

Awaitable<Result<Stream>> dialThroughTunnel(std::shared_ptr<PersistentStreams> persistentTunnel,
                                            std::string sessionName, std::string host, int port,
                                            std::shared_ptr<TunnelCounters> counters) {
  if (!persistentTunnel) {
    ++counters->refusals;
    Error err = Error::Wrap("failed to open persistent tunnel stream", Error::New("persistent tunnel not connected"));
    report(err);
    co_return err;
  }
  auto opening = persistentTunnel->OpenStream(std::move(sessionName));
  auto opened = co_await std::move(opening);
  if (!opened.ok()) {
    ++counters->refusals;
    Error err = Error::Wrap("failed to open persistent tunnel stream", opened.error());
    report(err);
    co_return err;
  }
  Stream stream = std::move(*opened);
  auto exchanging =
      asio::co_spawn(stream.get_executor(), exchange(stream, FormatTargetRequest(host, port)), asio::use_awaitable);
  const Error failure = co_await std::move(exchanging);
  if (failure) {
    ++counters->refusals;
    stream.Close();
    co_return failure;
  }
  co_return CountedTunnelStream(std::move(stream), std::move(counters), ReadsFlow::kFromTarget);
}

}  // namespace corvane::permanent
