// The persistent tunnel's connection: its client certificate (obtained with the agent's
// JWT and reused while it has time left) and the mutual-TLS connection with the
// multiplexer client on it.

#include <fmt/format.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "core/format.h"
#include "core/time_limit.h"
#include "httpclient/client.h"
#include "json/read.h"
#include "logger/logger.h"
#include "mtls/dial_tunnel.h"
#include "mtls/persistent_tunnel.h"
#include "mtls/round_duration.h"
#include "yamux/session.h"

namespace corvane::mtls {

namespace {

using namespace std::chrono_literals;
using logger::LogInfof;
using logger::LogWarnf;

// A persistent certificate with less time left than this is replaced before connecting.
constexpr auto kPersistentCertificateRenewBefore = 300s;
// Caps how much of a non-200 response body goes into the returned error and the 401 log line.
constexpr std::size_t kMaxErrorBody = 4096;

// All seven fields are read first, then the first error in list order is returned. Whether a
// missing field counts as an error is up to the json read helpers.
Result<PersistentConnectResponse> decodeResponse(std::string_view body) {
  auto object = json::ParseObject(body);
  if (!object.ok()) return object.error();
  PersistentConnectResponse out;
  for (Error err :
       {json::ReadBool(*object, "success", out.Success), json::ReadString(*object, "agent_uuid", out.AgentUUID),
        json::ReadString(*object, "certificate", out.Certificate),
        json::ReadString(*object, "private_key", out.PrivateKey), json::ReadInt64(*object, "expires_at", out.ExpiresAt),
        json::ReadInt64(*object, "tunnel_port", out.TunnelPort), json::ReadString(*object, "error", out.ErrorText)}) {
    if (err) return err;
  }
  return out;
}

}  // namespace

// Posts the agent UUID with the current JWT to the persistent-connect endpoint. A 200 is decoded
// and still fails when success is false. Any other status puts its body, cut to 4096 bytes, into
// the error. A 401 also reports jwt_expired so that a new token can arrive through UpdateJWTToken.
Awaitable<Result<PersistentConnectResponse>> PersistentAgentTunnel::requestPersistentCert() {
  boost::json::object body;
  body["agent_uuid"] = agentUUID_;
  httpclient::Request request;
  {
    // The shared lock covers only building the request, which reads jwtToken_. It is released
    // before the HTTP call, so UpdateJWTToken is not held up for the call's duration.
    std::shared_lock lock(jwtMu_);
    request = httpclient::JsonPost(fmt::format("{}/api/v1/agents/{}/persistent-connect", jumpProxyURL_, agentUUID_),
                                   boost::json::serialize(body), jwtToken_);
  }

  auto response = co_await httpClient_->Do(std::move(request));
  if (!response.ok()) co_return Wrapf(response.error(), "HTTP request failed");
  if (response->Status == 200) {
    auto decoded = decodeResponse(response->Body);
    if (!decoded.ok()) co_return Wrapf(decoded.error(), "failed to decode response");
    if (!decoded->Success) co_return Errorf("jump-proxy error: {}", decoded->ErrorText);
    co_return decoded;
  }
  std::string text = std::move(response->Body);
  if (text.size() > kMaxErrorBody) text.resize(kMaxErrorBody);
  if (response->Status == 401) {
    LogWarnf(
        "[PersistentAgentTunnel] JWT rejected by jump-proxy (401): {} — token may be expired, waiting for refresh "
        "from parent agent",
        text);
    report("jwt_expired");
  }
  co_return Errorf("jump-proxy returned {}: {}", response->Status, text);
}

// Keeps the cached certificate while more than 300 s remain before certExpiresAt_; otherwise it
// requests and parses a new one. For example, a certificate with 299 s left is replaced.
Awaitable<Error> PersistentAgentTunnel::ensureCertificate() {
  {
    std::shared_lock lock(certMu_);
    const auto remaining = certExpiresAt_.Since(clock_->Now());
    // With no certificate yet, cert_ is null and the request path is taken whatever certExpiresAt_
    // holds.
    if (cert_ && remaining > kPersistentCertificateRenewBefore) {
      LogInfof("[PersistentAgentTunnel] Reusing existing certificate (expires in {})",
               Dur(RoundDuration(remaining, 1s)));
      co_return Error();
    }
  }
  auto response = co_await requestPersistentCert();
  if (!response.ok()) co_return response.error();
  auto certificate = ClientCertificate::FromPEM(response->Certificate, response->PrivateKey);
  if (!certificate.ok()) co_return Wrapf(certificate.error(), "failed to parse certificate");
  const Time expires = Time::FromUnix(response->ExpiresAt);
  {
    std::unique_lock lock(certMu_);
    cert_ = std::move(*certificate);
    certExpiresAt_ = expires;
    // A zero port in the response keeps the port already known. connect falls back to 443 when no
    // port was ever given.
    if (response->TunnelPort != 0) tunnelPort_ = response->TunnelPort;
  }
  LogInfof("[PersistentAgentTunnel] Obtained new certificate (expires {})", FormatRFC3339(expires));
  co_return Error();
}

// Builds the whole connection: the certificate, then a dial of the tunnel host, then a yamux
// client session over the TLS stream. The session becomes the current one only while the tunnel
// runs, and it is returned so the caller can start its monitor.
Awaitable<Result<PersistentAgentTunnel::SessionPtr>> PersistentAgentTunnel::connect() {
  if (Error err = co_await ensureCertificate()) co_return Wrapf(err, "certificate request failed");

  TunnelTLSConfig tls;
  int64_t port = 0;
  Time expires;
  {
    std::shared_lock lock(certMu_);
    tls.certificate = cert_;
    port = tunnelPort_;
    expires = certExpiresAt_;
  }
  auto host = TunnelHostName(tunnelURL_);
  if (!host.ok()) co_return Wrapf(host.error(), "invalid tunnel URL");
  // With tunnelPort_ 0 the address is host:443; with 8443 it is host:8443.
  const std::string address = JoinHostPort(*host, std::to_string(port == 0 ? 443 : port));
  tls.roots = caCertPool_;
  tls.serverName = *host;

  // Tuning failures are ignored: the connection works without it.
  auto dialing = DialTunnel({.address = address, .proxy = proxyConfig_, .tls = std::move(tls)});
  DialedTunnel dialed = co_await std::move(dialing);
  // The failed step picks the wording: connect failures, including a connect time-out, read as TCP
  // dial failures, and handshake failures read as TLS handshake failures.
  if (!dialed.connection && dialed.failedStep == DialStep::Connect) co_return Wrapf(dialed.error, "TCP dial failed");
  if (!dialed.connection) co_return Wrapf(dialed.error, "TLS handshake failed");
  auto& connection = dialed.connection;

  auto created = yamux::Session::Client(std::move(connection->stream), yamux::PersistentTunnelConfig());
  if (!created.ok()) co_return Wrapf(created.error(), "yamux client creation failed");
  auto session = std::make_shared<yamux::Session>(std::move(*created));

  SessionPtr previous;
  {
    std::unique_lock lock(connMu_);
    // The swap and the running_ check share connMu_. stop clears yamuxSession_ under the same lock
    // after clearing running_, so either stop finds the new session and closes it, or this call
    // sees running_ false.
    if (running_) previous = std::exchange(yamuxSession_, session);
  }
  if (!running_) {
    // Stopped while connecting: the new connection must not outlive the stop.
    session->Close();
    co_return Error::New("persistent tunnel stopped");
  }
  // Closed outside the lock. The old session's monitor then finds it is no longer yamuxSession_
  // and does not ask for a reconnect.
  if (previous) previous->Close();
  LogInfof("[PersistentAgentTunnel] Connected to {} (cert expires {})", address, FormatRFC3339(expires));
  co_return session;
}

Awaitable<Result<PersistentAgentTunnel::SessionPtr>> PersistentAgentTunnel::connectUnlessStopped() {
  // Cancelling stopScope_ abandons connect at whatever await it is in and yields the stopped error
  // instead.
  auto attempt = UnlessCancelled(stopScope_, connect(), Error::New("persistent tunnel stopped"));
  co_return co_await std::move(attempt);
}

}  // namespace corvane::mtls
