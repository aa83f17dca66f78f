/*
 * AcceptSessionStreams is the loop every session type shares: it takes streams from the session's
 * acceptor and spawns the given serve function for each one into the session's task group, without
 * waiting for it. ServeTCPSession plugs in ServeSessionStream. That function offers the stream
 * first to the file server, then to auxiliary classification, and forwards whatever remains to the
 * session's target. All of them watch the cancel scope on the session, so a stop ends both the
 * loop and each stream.
 */
#include "tunnels/session_streams.h"

#include <fmt/format.h>

#include "fileserver/detect.h"
#include "fileserver/server.h"
#include "forwarding/auxstream.h"
#include "forwarding/forward_tcp.h"
#include "kdcproxy/handler.h"

namespace corvane::tunnels {

Awaitable<void> AcceptSessionStreams(const SessionServices& services, std::shared_ptr<SessionTunnel> session,
                                     std::string_view kind, SessionStreamServer serve) {
  const std::string& id = session->SessionID;
  const LogSink& log = services.log;
  // A stop closes the acceptor, so a pending accept ends at once.
  auto closeOnStop = session->cancel->OnCancel([acceptor = session->Acceptor] { acceptor->Close(); });
  // Numbers the streams from 1 in accept order, for the log and for serve.
  uint64_t count = 0;
  while (!session->cancel->IsCancelled()) {
    // Expiry is checked only between accepts and only when strictly before now. A session that
    // expires while waiting in Accept ends only when that accept returns.
    if (session->ExpiresAt < services.clock->Now()) {
      log("debug", fmt::format("Session {} expired", id));
      co_return;
    }
    auto accepted = co_await session->Acceptor->Accept();
    if (!accepted.ok()) {
      // After a stop, the failed accept is the expected result of the closed acceptor and is not
      // logged.
      if (session->cancel->IsCancelled()) co_return;
      if (session->Acceptor->IsClosed()) {
        log("debug", fmt::format("Session {} stream acceptor closed", id));
      } else {
        log("warn", fmt::format("Session {}: failed to accept stream: {}", id, accepted.error()));
      }
      co_return;
    }
    ++count;
    log("debug", fmt::format("Session {}: accepted {}stream #{}", id, kind, count));
    // A stream is served on its own executor: streams routed from the persistent tunnel
    // live on that tunnel's strand, not on the session's.
    const auto executor = accepted->get_executor();
    // Spawned, not awaited, so the next accept starts at once; clean-up later waits on this task
    // group.
    session->wg.Spawn(executor, serve(std::move(*accepted), count));
  }
  log("debug", fmt::format("Session {} context cancelled", id));
}

Awaitable<void> ServeTCPSession(SessionServices services, std::shared_ptr<SessionTunnel> session, std::string host,
                                int64_t port) {
  services.log("debug", fmt::format("Starting TCP forwarding for session {} to {}:{}", session->SessionID, host, port));
  // The lambda holds copies, and ServeSessionStream takes its arguments by value, so each stream
  // task owns its services, session, host and port.
  auto serve = [services, session, host, port](Stream stream, uint64_t number) {
    return ServeSessionStream(services, session, std::move(stream), number, host, static_cast<uint16_t>(port));
  };
  auto accepting = AcceptSessionStreams(services, session, "", serve);
  co_await std::move(accepting);
}

Awaitable<std::optional<Stream>> ServeIfFileTransfer(const SessionServices& services,
                                                     std::shared_ptr<SessionTunnel> session, Stream stream,
                                                     uint64_t number) {
  const std::string& id = session->SessionID;
  // Each call named first: GCC 12 destroys temporaries of a co_await expression twice.
  auto detecting = fileserver::IsFileTransferStream(std::move(stream));
  fileserver::FileTransferDetection detection = co_await std::move(detecting);
  // When nothing is detected, the stream handed back by the detector goes to the caller. When a
  // transfer is detected, the stream is consumed here, a file-server error is only logged, and
  // nullopt tells the caller there is nothing left to serve.
  if (!detection.detected) co_return std::move(detection.stream);
  services.log("debug", fmt::format("Session {} stream #{}: file transfer request detected", id, number));
  auto handling = services.fileServer->HandleStream(session->cancel, std::move(detection.stream));
  const Error err = co_await std::move(handling);
  if (err) services.log("warn", fmt::format("Session {} stream #{}: file transfer ended: {}", id, number, err));
  co_return std::nullopt;
}

Awaitable<void> ServeSessionStream(SessionServices services, std::shared_ptr<SessionTunnel> session, Stream stream,
                                   uint64_t number, std::string host, uint16_t port) {
  const std::string& id = session->SessionID;
  const LogSink& log = services.log;
  auto detecting = ServeIfFileTransfer(services, session, std::move(stream), number);
  std::optional<Stream> remaining = co_await std::move(detecting);
  if (!remaining) co_return;
  stream = std::move(*remaining);
  auto classifying = forwarding::IsAuxiliaryStream(std::move(stream));
  forwarding::Classified classified = co_await std::move(classifying);
  // A header marks an auxiliary stream. Only the KKDCP type is served; any other type is closed
  // without forwarding.
  if (classified.header) {
    if (classified.header->StreamType == forwarding::kStreamTypeKKDCP) {
      log("debug", fmt::format("Session {} stream #{}: KKDCP request detected", id, number));
      // Closes the stream when it returns.
      auto serving = services.kdcProxy->HandleStream(session->cancel, std::move(classified.stream));
      co_await std::move(serving);
      co_return;
    } else {
      log("warn", fmt::format("Session {} stream #{}: unknown auxiliary stream type 0x{:02X}", id, number,
                              classified.header->StreamType));
    }
    classified.stream.Close();
    co_return;
  }
  // A stop of the session ends the forwarding at once, however idle the connection.
  auto forwarding = forwarding::ForwardTCP(classified.stream, host, port, session->cancel);
  const Error err = co_await std::move(forwarding);
  if (err) {
    log("debug", fmt::format("Session {} stream #{}: forwarding ended: {}", id, number, err));
  } else {
    log("debug", fmt::format("Session {} stream #{}: forwarding completed", id, number));
  }
  // Closed whether the forwarding ended with an error or completed.
  classified.stream.Close();
}

}  // namespace corvane::tunnels
