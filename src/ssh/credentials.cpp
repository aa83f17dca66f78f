/*
 * Keeps one credential per shell-mode session, indexed by session ID and by user name, so the
 * password check finds a user's latest session. Passwords are checked against it, with a per-user
 * failure count that blocks the user after kMaxFailedAttempts. DoCleanup drops expired credentials
 * and finished blocks. Three shared mutexes guard the maps separately. AuthenticatePassword takes
 * the attempts lock while holding the credential lock, and DoCleanup takes the credential lock
 * while holding the shell-session lock. A credential whose session is registered through
 * AddShellSession outlives its expiry until it is removed.
 */
#include "ssh/credentials.h"

#include <mutex>
#include <vector>

#include "core/format.h"
#include "logger/logger.h"
#include "ssh/request_rules.h"

namespace corvane::ssh {

using logger::LogDebugf;
using logger::LogInfof;
using logger::LogWarnf;

namespace {

// Adds through the system clock and keeps t's UTC offset.
Time addDuration(const Time& t, std::chrono::nanoseconds d) {
  const auto tp = t.ToSystem() + std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  return Time::FromSystem(tp, t.OffsetSeconds());
}

Error authenticationFailed() { return Error::New("password authentication failed"); }

}  // namespace

void CredentialStore::AddSessionCredential(const std::string& sessionID, const std::string& username,
                                           const std::string& password, const std::string& clientIP,
                                           const std::string& email, const std::string& userUuid,
                                           std::chrono::nanoseconds validity) {
  {
    const std::unique_lock lock(sessionCredsMux_);
    // A repeated session ID replaces its credential. The by-user index moves to the newest
    // session, so an older session of the same user can no longer be logged into, though its entry
    // stays until removed or cleaned up.
    sessionCredentials_[sessionID] = SessionCredential{.Username = username,
                                                       .Password = password,
                                                       .SessionID = sessionID,
                                                       .ClientIP = clientIP,
                                                       .Email = email,
                                                       .UserUuid = userUuid,
                                                       .ExpiresAt = addDuration(clock_->Now(), validity)};
    sessionCredsByUser_[username] = sessionID;
  }
  LogDebugf(
      "Added session credential for session {} (username: {}, client_ip: {}, email: {}, uuid: {}, expires in: {})",
      sessionID, username, clientIP, email, userUuid, Dur(validity));
}

void CredentialStore::RemoveSessionCredential(const std::string& sessionID) {
  {
    const std::unique_lock lock(sessionCredsMux_);
    const auto found = sessionCredentials_.find(sessionID);
    if (found != sessionCredentials_.end()) {
      // Only the mapping that still names this session: a later session of the same
      // user keeps its own.
      const auto byUser = sessionCredsByUser_.find(found->second.Username);
      if (byUser != sessionCredsByUser_.end() && byUser->second == sessionID) sessionCredsByUser_.erase(byUser);
      sessionCredentials_.erase(found);
    }
  }
  // Logged even when sessionID had no credential.
  LogDebugf("Removed session credential for session {}", sessionID);
}

void CredentialStore::AddShellSession(const std::string& sessionID) {
  std::size_t total = 0;
  {
    const std::unique_lock lock(shellSessionsMux_);
    // A set, so adding an ID twice counts once and one RemoveShellSession clears it.
    activeShellSessions_.insert(sessionID);
    total = activeShellSessions_.size();
  }
  LogDebugf("Shell session added: {} (total active: {})", sessionID, total);
}

std::size_t CredentialStore::RemoveShellSession(const std::string& sessionID) {
  std::size_t remaining = 0;
  {
    const std::unique_lock lock(shellSessionsMux_);
    activeShellSessions_.erase(sessionID);
    remaining = activeShellSessions_.size();
  }
  LogDebugf("Shell session removed: {} (remaining active: {})", sessionID, remaining);
  return remaining;
}

std::size_t CredentialStore::GetActiveShellSessionCount() const {
  const std::shared_lock lock(shellSessionsMux_);
  return activeShellSessions_.size();
}

Result<AuthResult> CredentialStore::AuthenticatePassword(std::string_view username, std::string_view password,
                                                         std::string_view remoteAddress) {
  const std::string user(username);
  LogDebugf("SSH server: Password authentication attempt for user '{}' from {}", user, remoteAddress);
  // A blocked user is turned away before any lookup and without another recorded failure. The
  // block, timed from the last failure, is therefore not extended.
  if (isRateLimited(user)) {
    LogWarnf("[AUDIT] Shell mode auth blocked: user={}, reason=rate_limited", user);
    return Error::New("authentication blocked: too many failed attempts");
  }
  // The shared lock is held to the end so credential stays valid; recordFailedAttempt takes
  // authAttemptsMux_ under it.
  const std::shared_lock lock(sessionCredsMux_);
  const auto byUser = sessionCredsByUser_.find(user);
  if (byUser == sessionCredsByUser_.end()) {
    recordFailedAttempt(user);
    LogWarnf("Password authentication failed for user: {} (no credential found)", user);
    return authenticationFailed();
  }
  const auto found = sessionCredentials_.find(byUser->second);
  if (found == sessionCredentials_.end()) {
    recordFailedAttempt(user);
    LogWarnf("Password authentication failed for user: {} (credential missing for session {})", user, byUser->second);
    return authenticationFailed();
  }
  const SessionCredential& credential = found->second;
  // Accepted up to and including ExpiresAt; only a strictly later now fails.
  if (credential.ExpiresAt < clock_->Now()) {
    recordFailedAttempt(user);
    LogWarnf("Password authentication failed for user: {} (credential expired)", user);
    return authenticationFailed();
  }
  // Both comparisons always run, so the time taken does not tell which one failed.
  const bool userMatches = ConstantTimeEqual(user, credential.Username);
  const bool passwordMatches = ConstantTimeEqual(password, credential.Password);
  if (!(userMatches && passwordMatches)) {
    recordFailedAttempt(user);
    LogWarnf("[AUDIT] Shell mode auth failure: user={}, reason=invalid_credentials", user);
    return authenticationFailed();
  }
  // A success erases the user's count, so two failures followed by a success leave no trace.
  clearAuthAttempts(user);
  LogInfof("[AUDIT] Shell mode auth success: user={}, session={}", user, credential.SessionID);
  return AuthResult{.username = user,
                    .sessionID = credential.SessionID,
                    .clientIP = credential.ClientIP,
                    .email = credential.Email,
                    .userUuid = credential.UserUuid};
}

// Timed from the latest failure. A block set by a failure at t = 0 ends just after t = 300 s.
bool CredentialStore::blockOver(const AuthAttempt& attempt, const Time& now) const {
  return now.Since(attempt.lastAttempt) > kBlockDuration;
}

bool CredentialStore::isRateLimited(const std::string& username) const {
  const std::shared_lock lock(authAttemptsMux_);
  const auto found = authAttempts_.find(username);
  return found != authAttempts_.end() && found->second.blocked && !blockOver(found->second, clock_->Now());
}

// Once a block has run out, the count starts over. Counts below the limit are not reset by time:
// two failures, then one more much later, still block.
void CredentialStore::recordFailedAttempt(const std::string& username) {
  const Time now = clock_->Now();
  int blockedAfter = 0;
  {
    const std::unique_lock lock(authAttemptsMux_);
    AuthAttempt& attempt = authAttempts_[username];
    if (attempt.blocked && blockOver(attempt, now)) {
      attempt.attempts = 0;
      attempt.blocked = false;
    }
    ++attempt.attempts;
    attempt.lastAttempt = now;
    // The failure that reaches the limit sets the block. blockedAfter carries the count out so the
    // warning is logged outside the lock.
    if (attempt.attempts >= kMaxFailedAttempts) {
      attempt.blocked = true;
      blockedAfter = attempt.attempts;
    }
  }
  if (blockedAfter > 0) LogWarnf("User {} blocked after {} failed authentication attempts", username, blockedAfter);
}

void CredentialStore::clearAuthAttempts(const std::string& username) {
  const std::unique_lock lock(authAttemptsMux_);
  authAttempts_.erase(username);
}

void CredentialStore::DoCleanup() {
  const Time now = clock_->Now();
  std::vector<std::string> removedSessions;
  std::size_t skipped = 0;
  {
    const std::shared_lock shellLock(shellSessionsMux_);
    const std::unique_lock credsLock(sessionCredsMux_);
    std::vector<std::string> users;
    for (const auto& [id, credential] : sessionCredentials_) {
      // The same expiry test as AuthenticatePassword: only credentials strictly past ExpiresAt.
      if (!(credential.ExpiresAt < now)) continue;
      if (activeShellSessions_.contains(id)) {
        ++skipped;
        continue;
      }
      removedSessions.push_back(id);
      users.push_back(credential.Username);
    }
    for (const std::string& id : removedSessions) sessionCredentials_.erase(id);
    // users[i] pairs with removedSessions[i]. The index entry goes only if it still names that
    // session, as in RemoveSessionCredential.
    for (std::size_t i = 0; i < users.size(); ++i) {
      const auto byUser = sessionCredsByUser_.find(users[i]);
      if (byUser != sessionCredsByUser_.end() && byUser->second == removedSessions[i]) {
        sessionCredsByUser_.erase(byUser);
      }
    }
  }
  for (const std::string& id : removedSessions) LogDebugf("Cleaned up expired session credential for session {}", id);
  if (skipped > 0) LogDebugf("Skipped cleanup for {} active sessions with expired credentials", skipped);

  std::vector<std::string> unblocked;
  {
    const std::unique_lock lock(authAttemptsMux_);
    // Only blocked entries whose block is over are erased; failure counts below the limit stay.
    for (auto it = authAttempts_.begin(); it != authAttempts_.end();) {
      if (it->second.blocked && blockOver(it->second, now)) {
        unblocked.push_back(it->first);
        it = authAttempts_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const std::string& user : unblocked) LogDebugf("Cleaned up expired auth block for user {}", user);
}

}  // namespace corvane::ssh
