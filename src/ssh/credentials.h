#pragma once
// The one-shot credentials of shell-mode sessions, the password check against them with
// its per-user rate limit, and their expiry. Thread-safe: the password check runs on the
// SSH connection threads, registration and clean-up on the event loop.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"

namespace corvane::ssh {

struct SessionCredential {
  std::string Username;
  std::string Password;  // secret: never logged
  std::string SessionID;
  std::string ClientIP;
  std::string Email;
  std::string UserUuid;
  Time ExpiresAt;
};

// What a successful login carries into the connection's sessions.
struct AuthResult {
  std::string username;
  std::string sessionID;
  std::string clientIP;
  std::string email;
  std::string userUuid;
};

class CredentialStore {
 public:
  static constexpr int kMaxFailedAttempts = 3;
  static constexpr std::chrono::seconds kBlockDuration{300};

  explicit CredentialStore(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

  void AddSessionCredential(const std::string& sessionID, const std::string& username, const std::string& password,
                            const std::string& clientIP, const std::string& email, const std::string& userUuid,
                            std::chrono::nanoseconds validity);
  void RemoveSessionCredential(const std::string& sessionID);

  void AddShellSession(const std::string& sessionID);
  // Returns the number of shell sessions that remain.
  std::size_t RemoveShellSession(const std::string& sessionID);
  std::size_t GetActiveShellSessionCount() const;

  // The password callback: the user's registered credential, compared in constant time.
  Result<AuthResult> AuthenticatePassword(std::string_view username, std::string_view password,
                                          std::string_view remoteAddress);

  // Drops expired credentials of sessions no longer active and finished blocks.
  void DoCleanup();

 private:
  struct AuthAttempt {
    int attempts = 0;
    Time lastAttempt;
    bool blocked = false;
  };

  bool isRateLimited(const std::string& username) const;
  void recordFailedAttempt(const std::string& username);
  void clearAuthAttempts(const std::string& username);
  bool blockOver(const AuthAttempt& attempt, const Time& now) const;

  std::shared_ptr<const Clock> clock_;

  mutable std::shared_mutex sessionCredsMux_;
  std::map<std::string, SessionCredential> sessionCredentials_;
  std::map<std::string, std::string> sessionCredsByUser_;

  mutable std::shared_mutex authAttemptsMux_;
  std::map<std::string, AuthAttempt> authAttempts_;

  mutable std::shared_mutex shellSessionsMux_;
  std::set<std::string> activeShellSessions_;
};

}  // namespace corvane::ssh
