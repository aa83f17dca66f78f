// The jump proxy's session REST calls: session connect (with its retry while the jump
// proxy does not know the session yet), the session certificate, the failure report,
// and the appliance's verification of the session.

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "appliance/client.h"
#include "core/format.h"
#include "httpclient/client.h"
#include "json/read.h"
#include "logger/logger.h"
#include "mtls/reports.h"
#include "mtls/round_duration.h"
#include "mtls/tunnel_manager.h"

namespace corvane::mtls {

namespace {

using namespace std::chrono_literals;
using logger::LogDebugf;
using logger::LogErrorf;
using logger::LogInfof;
using logger::LogWarnf;

// Connect retries run up to 15 attempts within 60s. The delay starts at 500ms and doubles up to a
// 5s cap.
constexpr int kMaxConnectAttempts = 15;
constexpr auto kConnectRetryBudget = 60s;
constexpr auto kFirstConnectDelay = 500ms;
constexpr auto kMaxConnectDelay = 5s;
constexpr auto kFailReportLimit = 5s;
constexpr std::size_t kMaxFailReason = 512;
constexpr std::chrono::milliseconds kVerifyLimit = 10s;

// The seven reads all run while the initializer list is built, before any error is checked; the
// first failing field in list order becomes the result.
Result<SessionConnectResponse> decodeConnectResponse(std::string_view body) {
  auto object = json::ParseObject(body);
  if (!object.ok()) return object.error();
  SessionConnectResponse out;
  for (Error err :
       {json::ReadBool(*object, "success", out.Success), json::ReadString(*object, "session_id", out.SessionID),
        json::ReadString(*object, "status", out.Status), json::ReadInt64(*object, "tunnel_port", out.TunnelPort),
        json::ReadString(*object, "protocol", out.Protocol), json::ReadInt64(*object, "remote_port", out.RemotePort),
        json::ReadString(*object, "user_email", out.UserEmail)}) {
    if (err) return err;
  }
  return out;
}

// The certificate endpoint's body. Only the expiry is logged, and the PEM pair is turned into a
// ClientCertificate.
struct CertificateResponse {
  std::string Certificate;
  std::string PrivateKey;  // secret: never logged
  Time ExpiresAt;
  std::string SessionID;
};

Result<CertificateResponse> decodeCertificateResponse(std::string_view body) {
  auto object = json::ParseObject(body);
  if (!object.ok()) return object.error();
  CertificateResponse out;
  for (Error err :
       {json::ReadString(*object, "certificate", out.Certificate),
        json::ReadString(*object, "private_key", out.PrivateKey), json::ReadTime(*object, "expires_at", out.ExpiresAt),
        json::ReadString(*object, "session_id", out.SessionID)}) {
    if (err) return err;
  }
  return out;
}

// Cuts text to at most max bytes.
std::string cutTo(std::string text, std::size_t max) {
  if (text.size() > max) text.resize(max);
  return text;
}

}  // namespace

// Only a 404 from the jump proxy is retried; any other failure is returned at once. The sleeps
// after attempts 1 to 4 are 0.5s, 1s, 2s and 4s, then 5s each. By attempt 15 the sleeps alone add
// up to 57.5s, so with request time the 60s budget often ends the loop first, with the "timed out"
// error.
Awaitable<Result<SessionConnectResponse>> TunnelManager::NotifySessionReady(std::string sessionID) {
  auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(kFirstConnectDelay);
  const auto start = time_->MonotonicNow();
  Error lastErr;
  for (int attempt = 1; attempt <= kMaxConnectAttempts; ++attempt) {
    const auto elapsed = time_->MonotonicNow() - start;
    if (elapsed >= kConnectRetryBudget) {
      // lastErr is the previous attempt's error. It is empty only on attempt 1, when elapsed is
      // near zero.
      co_return Wrapf(lastErr, "session connect timed out after {}", Dur(elapsed));
    }
    auto connecting = doSessionConnect(sessionID);
    auto response = co_await std::move(connecting);
    if (response.ok()) {
      if (attempt > 1) {
        LogInfof("[mTLS] Session {} connected after {} attempts ({})", sessionID, attempt,
                 Dur(time_->MonotonicNow() - start));
      }
      co_return response;
    }
    lastErr = response.error();
    // The retry test matches text: doSessionConnect puts "(status N)" into its non-200 error, so
    // "status 404" appears only for that status.
    if (lastErr.Text().find("status 404") == std::string::npos) co_return lastErr;
    // There is no sleep after the last attempt.
    if (attempt < kMaxConnectAttempts) {
      LogInfof("[mTLS] Session {} not yet allocated on jump-proxy, retrying in {} (attempt {}/{}, elapsed: {})",
               sessionID, Dur(delay), attempt, kMaxConnectAttempts,
               Dur(RoundDuration(time_->MonotonicNow() - start, 1ms)));
      co_await time_->Sleep(delay);
      delay = std::min<std::chrono::nanoseconds>(delay * 2, kMaxConnectDelay);
    }
  }
  // This is reached only when every one of the 15 attempts got a 404 within the budget.
  co_return Wrapf(lastErr, "session connect failed after {} attempts over {}", kMaxConnectAttempts,
                  Dur(RoundDuration(time_->MonotonicNow() - start, 1ms)));
}

Awaitable<Result<SessionConnectResponse>> TunnelManager::doSessionConnect(const std::string& sessionID) {
  const std::string url = fmt::format("{}/api/v1/sessions/{}/connect", jumpProxyURL_, sessionID);
  LogDebugf("[mTLS] Calling session connect API: {}", url);
  boost::json::object body;
  body["agent_uuid"] = agentUUID_;
  auto request = httpclient::JsonPost(url, boost::json::serialize(body), jwtToken_);
  LogDebugf("[mTLS] Sending session connect request for session {} (agent: {})", sessionID, agentUUID_);

  auto calling = httpClient_->Do(std::move(request), trace_);
  auto response = co_await std::move(calling);
  if (!response.ok()) {
    LogErrorf("[mTLS] Session connect request failed for {}: {}", sessionID, response.error());
    // Transport, decode and status failures are each reported with their own operation tag. The
    // status report leaves out the body, while the returned error keeps it.
    ReportSessionError(response.error(), sessionID, "session_connect");
    co_return Wrapf(response.error(), "request failed");
  }
  // Only 200 counts as success; any other status, including other 2xx codes, is a failure.
  if (response->Status == 200) {
    auto decoded = decodeConnectResponse(response->Body);
    if (!decoded.ok()) {
      LogErrorf("[mTLS] Failed to decode session connect response for {}: {}", sessionID, decoded.error());
      ReportSessionError(decoded.error(), sessionID, "session_connect_decode");
      co_return Wrapf(decoded.error(), "failed to decode response");
    }
    LogInfof("[mTLS] Session connect successful for {} (status: {})", sessionID, decoded->Status);
    co_return decoded;
  }
  LogErrorf("[mTLS] Session connect failed for {} (status {}): {}", sessionID, response->Status, response->Body);
  ReportSessionError(Errorf("session connect failed (status {})", response->Status), sessionID, "session_connect");
  co_return Errorf("session connect failed (status {}): {}", response->Status, response->Body);
}

// Any failure returns before the lock, so the previous certificate and expiry stay in place. On
// success both are replaced together under certMutex_, so readers never see a new certificate with
// an old expiry.
Awaitable<Error> TunnelManager::requestCertificate(const std::string& sessionID) {
  LogInfof("Requesting session certificate for session {}", sessionID);
  boost::json::object body;
  body["session_id"] = sessionID;
  body["agent_uuid"] = agentUUID_;
  auto request = httpclient::JsonPost(jumpProxyURL_ + "/api/v1/agents/session/certificate",
                                      boost::json::serialize(body), jwtToken_);

  auto calling = httpClient_->Do(std::move(request), trace_);
  auto response = co_await std::move(calling);
  if (!response.ok()) co_return Wrapf(response.error(), "request failed");
  if (response->Status != 200) {
    co_return Errorf("certificate request failed (status {}): {}", response->Status, response->Body);
  }
  auto decoded = decodeCertificateResponse(response->Body);
  if (!decoded.ok()) co_return Wrapf(decoded.error(), "failed to decode response");
  auto certificate = ClientCertificate::FromPEM(decoded->Certificate, decoded->PrivateKey);
  if (!certificate.ok()) co_return Wrapf(certificate.error(), "failed to load certificate");
  {
    std::unique_lock lock(certMutex_);
    currentCert_ = std::move(*certificate);
    certExpiresAt_ = decoded->ExpiresAt;
  }
  LogInfof("Session certificate received (expires: {})", FormatRFC3339(decoded->ExpiresAt));
  co_return Error();
}

Awaitable<Error> TunnelManager::NotifySessionFailed(std::string sessionID, std::string reason) {
  // An empty session ID fails before any request is built.
  if (sessionID.empty()) co_return Error::New("session ID is required");
  // The reason is cut to 512 bytes before it goes into both the body and the log line.
  reason = cutTo(std::move(reason), kMaxFailReason);
  boost::json::object body;
  body["agent_uuid"] = agentUUID_;
  body["reason"] = reason;
  auto request = httpclient::JsonPost(fmt::format("{}/api/v1/sessions/{}/fail", jumpProxyURL_, sessionID),
                                      boost::json::serialize(body), jwtToken_);
  // This report has its own 5s limit on the request.
  request.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kFailReportLimit);
  LogInfof("[mTLS] Reporting session {} preparation failure to jump-proxy: {}", sessionID, reason);

  auto calling = httpClient_->Do(std::move(request), trace_);
  auto response = co_await std::move(calling);
  if (!response.ok()) {
    LogErrorf("[mTLS] Session fail notification failed for {}: {}", sessionID, response.error());
    co_return Wrapf(response.error(), "request failed");
  }
  if (response->Status == 200) {
    LogInfof("[mTLS] Session {} preparation failure reported to jump-proxy", sessionID);
    co_return Error();
  }
  LogErrorf("[mTLS] Session fail notification rejected for {} (status {}): {}", sessionID, response->Status,
            response->Body);
  co_return Errorf("session fail notification rejected (status {}): {}", response->Status, response->Body);
}

Awaitable<Error> TunnelManager::VerifySessionWithAppliance(std::string sessionID) {
  // Verification fails when no appliance client is set; it is never treated as authorized.
  if (!applianceClient_) co_return Error::New("appliance client not configured");
  auto verifying = applianceClient_->VerifySession(sessionID, agentUUID_, kVerifyLimit, trace_);
  auto verdict = co_await std::move(verifying);
  if (!verdict.ok()) co_return Wrapf(verdict.error(), "failed to verify session {} with appliance", sessionID);
  if (verdict->Authorized) {
    LogInfof("Session {} verified: user={}, protocol={}, port={}", sessionID, verdict->Username, verdict->Protocol,
             verdict->RemotePort);
    co_return Error();
  }
  // A denial with no reason still gives the error and the log line a readable reason.
  const std::string reason = verdict->Reason.empty() ? "(appliance returned no reason)" : verdict->Reason;
  LogWarnf("[mTLS] Appliance denied session {} for agent {}: reason={} (authorized=false)", sessionID, agentUUID_,
           Quote(reason));
  co_return Errorf("appliance denied session {}: {}", sessionID, reason);
}

}  // namespace corvane::mtls
