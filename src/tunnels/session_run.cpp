// A running session: its task (the accept loop and one task per stream, each classified
// without losing a byte), its fallback to a connection of its own, its stop and its
// clean-up.

#include <fmt/format.h>

#include "core/format.h"
#include "fileserver/detect.h"
#include "fileserver/server.h"
#include "forwarding/auxstream.h"
#include "forwarding/forward_tcp.h"
#include "mtls/tunnel.h"
#include "mtls/tunnel_manager.h"
#include "tunnels/feature.h"
#include "tunnels/session_helpers.h"
#include "tunnels/validate.h"
#include "yamux/acceptor.h"
#include "yamux/config.h"

namespace corvane::tunnels {

Awaitable<void> TunnelsFeature::handleNormalSession(std::shared_ptr<TunnelsFeature> self,
                                                    std::shared_ptr<SessionTunnel> session) {
  self->log("debug", fmt::format("Handling normal session {} (protocol: {})", session->SessionID, session->Protocol));
  const SessionTarget target = ResolveSessionTarget(session->Protocol, session->Target);
  const std::string& protocol = session->Protocol;
  if (IsWebProxySession(session->Target)) {
    self->log("warn", fmt::format("Web proxy sessions are not available in this build; session {} ends",
                                  session->SessionID));
  } else if (protocol == "ssh" || protocol == "rdp" || protocol == "telnet" || protocol == "tcp" ||
             protocol == "tcp-forward" || protocol == "powershell") {
    co_await handleTCPSession(self, session, target.host, target.port);
  } else if (protocol == "web" || protocol == "dbclient") {
    self->log("warn", fmt::format("SOCKS5 proxy sessions are not available in this build; session {} ends",
                                  session->SessionID));
  } else {
    self->log("warn", fmt::format("Unsupported protocol for session {}: {}", session->SessionID, protocol));
  }
  co_await self->cleanupSessionTunnel(session);
}

Awaitable<void> TunnelsFeature::handleTCPSession(std::shared_ptr<TunnelsFeature> self,
                                                 std::shared_ptr<SessionTunnel> session, std::string host,
                                                 int64_t port) {
  const std::string& id = session->SessionID;
  self->log("debug", fmt::format("Starting TCP forwarding for session {} to {}:{}", id, host, port));
  // A stop closes the acceptor, so a pending accept ends at once.
  auto closeOnStop = session->cancel->OnCancel([acceptor = session->Acceptor] { acceptor->Close(); });
  uint64_t count = 0;
  while (!session->cancel->IsCancelled()) {
    if (session->ExpiresAt < self->clock_->Now()) {
      self->log("debug", fmt::format("Session {} expired", id));
      co_return;
    }
    auto accepted = co_await session->Acceptor->Accept();
    if (!accepted.ok()) {
      if (session->cancel->IsCancelled()) co_return;
      if (session->Acceptor->IsClosed()) {
        self->log("debug", fmt::format("Session {} stream acceptor closed", id));
      } else {
        self->log("warn", fmt::format("Session {}: failed to accept stream: {}", id, accepted.error()));
      }
      co_return;
    }
    ++count;
    self->log("debug", fmt::format("Session {}: accepted stream #{}", id, count));
    // A stream is served on its own executor: streams routed from the persistent tunnel
    // live on that tunnel's strand, not on the session's.
    const auto executor = accepted->get_executor();
    session->wg.Spawn(executor, serveSessionStream(self, session, std::move(*accepted), count, host,
                                                   static_cast<uint16_t>(port)));
  }
  self->log("debug", fmt::format("Session {} context cancelled", id));
}

Awaitable<void> TunnelsFeature::serveSessionStream(std::shared_ptr<TunnelsFeature> self,
                                                   std::shared_ptr<SessionTunnel> session, Stream stream,
                                                   uint64_t number, std::string host, uint16_t port) {
  const std::string& id = session->SessionID;
  fileserver::FileTransferDetection detection = co_await fileserver::IsFileTransferStream(std::move(stream));
  if (detection.detected) {
    self->log("debug", fmt::format("Session {} stream #{}: file transfer request detected", id, number));
    const Error err = co_await self->fileServer_->HandleStream(session->cancel, std::move(detection.stream));
    if (err) self->log("warn", fmt::format("Session {} stream #{}: file transfer ended: {}", id, number, err));
    co_return;
  }
  stream = std::move(detection.stream);
  forwarding::Classified classified = co_await forwarding::IsAuxiliaryStream(std::move(stream));
  if (classified.header) {
    if (classified.header->StreamType == forwarding::kStreamTypeKKDCP) {
      self->log("debug", fmt::format("Session {} stream #{}: KKDCP request detected", id, number));
      self->log("warn", fmt::format("Session {} stream #{}: the KDC proxy is not available in this build", id,
                                    number));
    } else {
      self->log("warn", fmt::format("Session {} stream #{}: unknown auxiliary stream type 0x{:02X}", id, number,
                                    classified.header->StreamType));
    }
    classified.stream.Close();
    co_return;
  }
  const Error err = co_await forwarding::ForwardTCP(classified.stream, host, port);
  if (err) {
    self->log("debug", fmt::format("Session {} stream #{}: forwarding ended: {}", id, number, err));
  } else {
    self->log("debug", fmt::format("Session {} stream #{}: forwarding completed", id, number));
  }
  classified.stream.Close();
}

Awaitable<Result<TunnelsFeature::Fallback>> TunnelsFeature::establishPerSessionFallback(
    std::shared_ptr<SessionTunnel> session) {
  if (session->jumpProxyURL.empty() || session->jwtToken.empty()) {
    co_return Error::New("missing fallback connection metadata");
  }
  const std::string tunnelURL = session->tunnelURL.empty() ? session->jumpProxyURL : session->tunnelURL;
  const std::string targetID = session->Target ? session->Target->TargetID : "";
  auto created = mtls::TunnelManager::NewTunnelManager(session->jumpProxyURL, tunnelURL, targetID, session->jwtToken,
                                                       ProxyConfigOf(config_));
  if (!created.ok()) co_return Wrapf(created.error(), "failed to create tunnel manager");
  (*created)->SetApplianceClient(applianceClient_);
  auto tunnel = co_await (*created)->EstablishTunnel(session->SessionID);
  if (!tunnel.ok()) co_return Wrapf(tunnel.error(), "failed to establish per-session tunnel");
  auto multiplexed = yamux::Session::Client(std::move((*tunnel)->conn), yamux::SessionTunnelConfig());
  if (!multiplexed.ok()) {
    (*tunnel)->Close();
    co_return Wrapf(multiplexed.error(), "failed to create yamux session");
  }
  std::shared_ptr<mtls::PersistentAgentTunnel> persistent;
  {
    std::shared_lock lock(persistentTunnelMu_);
    persistent = persistentTunnel_;
  }
  if (persistent) persistent->UnregisterSession(session->SessionID);
  co_return Fallback{yamux::MakeAcceptor(std::move(*multiplexed)), std::move(*tunnel)};
}

Awaitable<Error> TunnelsFeature::stopSessionTunnel(std::string sessionID) {
  if (Error err = validateSessionID(sessionID)) co_return err;
  std::shared_ptr<SessionTunnel> session;
  {
    std::unique_lock lock(sessionTunnelsMu_);
    auto it = sessionTunnels_.find(sessionID);
    if (it == sessionTunnels_.end() || !it->second) co_return Errorf("session {} not found", sessionID);
    session = it->second;
  }
  log("debug", fmt::format("Stopping session tunnel {}", sessionID));
  session->cancel->Cancel();
  co_await session->wg.Wait();
  co_return Error();
}

Awaitable<void> TunnelsFeature::cleanupSessionTunnel(std::shared_ptr<SessionTunnel> session) {
  const std::string& id = session->SessionID;
  log("debug", fmt::format("Cleaning up session tunnel {}", id));
  co_await session->wg.Wait();
  session->Acceptor->Close();
  if (auto tunnel = session->Tunnel()) tunnel->Close();
  if (session->UsedPersistentTunnel()) {
    std::shared_ptr<mtls::PersistentAgentTunnel> persistent;
    {
      std::shared_lock lock(persistentTunnelMu_);
      persistent = persistentTunnel_;
    }
    if (persistent) persistent->UnregisterSession(id);
  }
  {
    std::unique_lock lock(sessionTunnelsMu_);
    if (auto it = sessionTunnels_.find(id); it != sessionTunnels_.end() && it->second == session) {
      sessionTunnels_.erase(it);
    }
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().Since(session->StartedAt));
  log("info", fmt::format("Session ended: id={} protocol={} duration={} {}", id, session->Protocol, Dur(seconds),
                          formatSessionActor(session->ShellCredentials, session->UserUuid, session->UserEmail,
                                             session->ClientIP)));
}

}  // namespace corvane::tunnels
