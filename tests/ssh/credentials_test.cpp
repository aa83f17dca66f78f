/*
 * Exercises CredentialStore on a manual clock. Session credentials map a user name to a password
 * and session details, and AuthenticatePassword checks them and counts failures per user, blocking
 * after three. DoCleanup drops expired credentials and finished blocks. A shell session registered
 * with AddShellSession keeps an expired credential from being cleaned until RemoveShellSession
 * takes it away. The log is captured so tests can check audit lines and that passwords never
 * appear in it.
 */
#include "ssh/credentials.h"

#include <gtest/gtest.h>

#include "testing/captured_log.h"
#include "testing/manual_time_source.h"

namespace corvane::ssh {
namespace {

using namespace std::chrono_literals;

class CredentialStoreTest : public ::testing::Test {
 protected:
  // Both helpers pass the same third argument. failure yields an empty string when the login
  // succeeds, so a test expecting an error text shows the unexpected success.
  bool login(const std::string& user, const std::string& password) {
    return store.AuthenticatePassword(user, password, "pipe").ok();
  }
  std::string failure(const std::string& user, const std::string& password) {
    auto result = store.AuthenticatePassword(user, password, "pipe");
    return result.ok() ? "" : result.error().Text();
  }

  testing::CapturedLog log{true};
  // The store reads its clock from this source, so tests move time with Advance instead of
  // sleeping.
  std::shared_ptr<testing::ManualTimeSource> time = testing::ManualTimeSource::New();
  CredentialStore store{time};
};

TEST_F(CredentialStoreTest, RightPasswordLogsInAndCarriesTheSession) {
  // The arguments are session ID, user name, password, client IP, email, user UUID and lifetime,
  // the same fields read back below.
  store.AddSessionCredential("s1", "op", "pw-1", "10.0.0.9", "op@example.com", "uuid-1", 60s);
  auto result = store.AuthenticatePassword("op", "pw-1", "pipe");
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->username, "op");
  EXPECT_EQ(result->sessionID, "s1");
  EXPECT_EQ(result->clientIP, "10.0.0.9");
  EXPECT_EQ(result->email, "op@example.com");
  EXPECT_EQ(result->userUuid, "uuid-1");
  // Not consumed: every stream of the session logs in again.
  EXPECT_TRUE(login("op", "pw-1"));
  EXPECT_NE(log.Text().find("[AUDIT] Shell mode auth success: user=op, session=s1"), std::string::npos);
}

TEST_F(CredentialStoreTest, WrongPasswordsAreRefusedAndNeverLogged) {
  store.AddSessionCredential("s1", "op", "pw-1", "", "", "", 60s);
  // Near misses must all fail: a trailing space, a prefix and a change of case. So the comparison
  // is on the whole exact password.
  for (const char* wrong : {"pw-2", "pw-1 ", "pw-", "PW-1"}) {
    EXPECT_EQ(failure("op", wrong), "password authentication failed") << wrong;
    EXPECT_EQ(log.Text().find(wrong), std::string::npos) << wrong;
    // Only two failures at a time, so the user is not blocked by the table itself.
    EXPECT_TRUE(login("op", "pw-1"));
  }
  EXPECT_EQ(log.Text().find("pw-1"), std::string::npos);
}

TEST_F(CredentialStoreTest, TwoFailuresThenSuccessClearsTheCount) {
  store.AddSessionCredential("s1", "op", "pw", "", "", "", 1h);
  EXPECT_FALSE(login("op", "x"));
  EXPECT_FALSE(login("op", "y"));
  EXPECT_TRUE(login("op", "pw"));
  // Counting starts again: two more failures do not block.
  EXPECT_FALSE(login("op", "x"));
  EXPECT_FALSE(login("op", "y"));
  EXPECT_TRUE(login("op", "pw"));
}

// The block starts at the third failure, T. At T+299 and T+300 even the right password is refused,
// and at T+301 it succeeds. The block therefore lasts 300 seconds, inclusive, counted from T.
TEST_F(CredentialStoreTest, ThirdFailureBlocksForFiveMinutesFromTheLastCountedFailure) {
  store.AddSessionCredential("s1", "op", "pw", "", "", "", 1h);
  EXPECT_EQ(failure("op", "a"), "password authentication failed");
  time->Advance(10min);  // unblocked counts never decay
  EXPECT_EQ(failure("op", "b"), "password authentication failed");
  EXPECT_EQ(failure("op", "c"), "password authentication failed");
  EXPECT_NE(log.Text().find("User op blocked after 3 failed authentication attempts"), std::string::npos);

  time->Advance(299s);
  // Refused while blocked, right password included, and not counted (no extension).
  EXPECT_EQ(failure("op", "pw"), "authentication blocked: too many failed attempts");
  time->Advance(1s);
  EXPECT_EQ(failure("op", "pw"), "authentication blocked: too many failed attempts");
  time->Advance(1s);
  EXPECT_TRUE(login("op", "pw"));
}

// The three failures plus 301 seconds end the block. The two new failures then count as one and
// two, so the right password still works.
TEST_F(CredentialStoreTest, AfterABlockEndsCountingStartsAtOne) {
  store.AddSessionCredential("s1", "op", "pw", "", "", "", 1h);
  for (const char* wrong : {"a", "b", "c"}) EXPECT_FALSE(login("op", wrong));
  time->Advance(301s);
  EXPECT_EQ(failure("op", "d"), "password authentication failed");
  EXPECT_EQ(failure("op", "e"), "password authentication failed");
  EXPECT_TRUE(login("op", "pw"));  // two failures since the block: not blocked
}

// A name with no credential is counted like a known one, so the fourth try is refused as blocked.
TEST_F(CredentialStoreTest, UnknownUserCountsAndIsBlocked) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(failure("ghost", "x"), "password authentication failed");
  EXPECT_NE(log.Text().find("Password authentication failed for user: ghost (no credential found)"), std::string::npos);
  EXPECT_EQ(failure("ghost", "x"), "authentication blocked: too many failed attempts");
}

TEST_F(CredentialStoreTest, ExpiredCredentialIsRefusedWhileActiveAndCleanedAfter) {
  store.AddSessionCredential("s1", "op", "pw", "", "", "", 30min);
  store.AddShellSession("s1");
  time->Advance(30min + 1s);
  // An expired credential gets the same generic refusal as a wrong password; only the log names
  // the reason.
  EXPECT_EQ(failure("op", "pw"), "password authentication failed");
  EXPECT_NE(log.Text().find("Password authentication failed for user: op (credential expired)"), std::string::npos);
  store.DoCleanup();  // still active: kept
  EXPECT_NE(log.Text().find("Skipped cleanup for 1 active sessions with expired credentials"), std::string::npos);
  // RemoveShellSession returns how many shell sessions remain, here none. That lets the next
  // cleanup drop s1's credential.
  EXPECT_EQ(store.RemoveShellSession("s1"), 0U);
  store.DoCleanup();
  EXPECT_NE(log.Text().find("Cleaned up expired session credential for session s1"), std::string::npos);
  EXPECT_EQ(failure("op", "pw"), "password authentication failed");
  EXPECT_NE(log.Text().find("Password authentication failed for user: op (no credential found)"), std::string::npos);
}

TEST_F(CredentialStoreTest, CleanupDropsFinishedBlocksOnly) {
  store.AddSessionCredential("s1", "op", "pw", "", "", "", 1h);
  for (const char* wrong : {"a", "b", "c"}) EXPECT_FALSE(login("op", wrong));
  time->Advance(100s);
  store.DoCleanup();
  // At 100 seconds the block is still running, so cleanup leaves it and the right password is
  // still refused. By 301 seconds the block has ended and cleanup removes it.
  EXPECT_EQ(failure("op", "pw"), "authentication blocked: too many failed attempts");
  time->Advance(201s);
  store.DoCleanup();
  EXPECT_NE(log.Text().find("Cleaned up expired auth block for user op"), std::string::npos);
  EXPECT_TRUE(login("op", "pw"));
}

TEST_F(CredentialStoreTest, SecondSessionOfTheSameUserTakesTheName) {
  store.AddSessionCredential("s1", "op", "first", "", "", "", 1h);
  store.AddSessionCredential("s2", "op", "second", "", "", "", 1h);
  // Adding s2 for the same user replaces the login under that name, so s1's password stops
  // working.
  EXPECT_FALSE(login("op", "first"));
  auto result = store.AuthenticatePassword("op", "second", "pipe");
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->sessionID, "s2");
  // Removing the older session leaves the newer one's login in place.
  store.RemoveSessionCredential("s1");
  EXPECT_TRUE(login("op", "second"));
  store.RemoveSessionCredential("s2");
  EXPECT_EQ(failure("op", "second"), "password authentication failed");
}

TEST_F(CredentialStoreTest, ShellSessionCount) {
  store.AddShellSession("a");
  store.AddShellSession("b");
  // Adding the same ID again does not count it twice.
  store.AddShellSession("a");
  EXPECT_EQ(store.GetActiveShellSessionCount(), 2U);
  EXPECT_EQ(store.RemoveShellSession("a"), 1U);
  // The return value is the number of sessions left. Removing an unknown ID changes nothing and
  // still reports that count.
  EXPECT_EQ(store.RemoveShellSession("missing"), 1U);
  EXPECT_EQ(store.RemoveShellSession("b"), 0U);
}

}  // namespace
}  // namespace corvane::ssh
