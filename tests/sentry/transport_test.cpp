/*
 * Drives Transport with a scripted FakeSender and a FakeClock. It checks in-order delivery, Flush
 * timeouts, dropping when the queue is full or a rate limit is in force, and that destruction
 * aborts a hanging upload. The fixture and each sender share one Shared block, so a test can hold
 * uploads back by closing it, wait for uploads under the same mutex, and read the bodies sent.
 * Rate limits come from the script's answers and advance only with the fake clock.
 */
#include "sentry/transport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "sentry/sentry_testing.h"

namespace corvane::sentry {
namespace {

using testing::FakeClock;
using testing::kBound;

// Records uploads and answers them as scripted. While closed, Send waits until Open or Abort.
class FakeSender final : public Sender {
 public:
  // State shared by the test and the sender. open gates replies, aborted releases waiting sends
  // with an error, and cv is notified for each new body and each change to open or aborted.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool open = true;
    bool aborted = false;
    std::vector<std::string> bodies;
    std::vector<Result<SendResponse>> script;  // consumed in order; then 200
  };

  explicit FakeSender(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}

  Result<SendResponse> Send(const std::string& body) override {
    std::unique_lock lock(s_->mu);
    // The body is recorded and waiters woken before the gate, so waitForUploads sees an upload
    // that is still being held back.
    s_->bodies.push_back(body);
    s_->cv.notify_all();
    // Holds the transport's upload while closed; the wait releases the mutex so the test can
    // reopen or abort meanwhile.
    s_->cv.wait(lock, [&] { return s_->open || s_->aborted; });
    if (s_->aborted) return Error::New("upload aborted");
    if (s_->script.empty()) return SendResponse{200, "", ""};
    // Copied out before erase, which destroys the front element.
    Result<SendResponse> next = s_->script.front();
    s_->script.erase(s_->script.begin());
    return next;
  }

  void Abort() override {
    std::lock_guard lock(s_->mu);
    s_->aborted = true;
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<Shared> s_;
};

class SentryTransport : public ::testing::Test {
 protected:
  // Each transport gets a new FakeSender over the fixture's shared block and clock, so all
  // transports in one test share bodies and script.
  std::unique_ptr<Transport> make(size_t capacity = Transport::kDefaultCapacity) {
    return std::make_unique<Transport>(std::make_unique<FakeSender>(shared_), clock_, DebugLog{}, capacity);
  }
  void setOpen(bool open) {
    std::lock_guard lock(shared_->mu);
    shared_->open = open;
    shared_->cv.notify_all();
  }
  // Waits (bounded) until the sender has seen n uploads.
  bool waitForUploads(size_t n) {
    std::unique_lock lock(shared_->mu);
    // Gives false after kBound if fewer than n bodies arrived, so a hang fails the test instead of
    // blocking it.
    return shared_->cv.wait_for(lock, kBound, [&] { return shared_->bodies.size() >= n; });
  }
  std::vector<std::string> bodies() {
    std::lock_guard lock(shared_->mu);
    return shared_->bodies;
  }

  std::shared_ptr<FakeSender::Shared> shared_ = std::make_shared<FakeSender::Shared>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
};

TEST_F(SentryTransport, DeliversInOrderAndFlushReportsCompletion) {
  auto transport = make();
  EXPECT_TRUE(transport->Enqueue("error", "a"));
  EXPECT_TRUE(transport->Enqueue("transaction", "b"));
  EXPECT_TRUE(transport->Enqueue("error", "c"));
  EXPECT_TRUE(transport->Flush(kBound));
  EXPECT_EQ(bodies(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(transport->Dropped(), 0u);
}

TEST_F(SentryTransport, FlushTimesOutWhileAnUploadIsUnanswered) {
  setOpen(false);
  auto transport = make();
  ASSERT_TRUE(transport->Enqueue("error", "a"));
  ASSERT_TRUE(waitForUploads(1));
  EXPECT_FALSE(transport->Flush(std::chrono::milliseconds(20)));
  setOpen(true);
  EXPECT_TRUE(transport->Flush(kBound));
}

// With the sender closed, the first body is in flight and out of the queue. A capacity of 2 then
// holds two more, and the fourth is refused and counted as dropped.
TEST_F(SentryTransport, AFullQueueDropsTheNewest) {
  setOpen(false);
  auto transport = make(2);
  ASSERT_TRUE(transport->Enqueue("error", "in flight"));
  ASSERT_TRUE(waitForUploads(1));
  EXPECT_TRUE(transport->Enqueue("error", "queued 1"));
  EXPECT_TRUE(transport->Enqueue("error", "queued 2"));
  EXPECT_FALSE(transport->Enqueue("error", "newest"));
  EXPECT_EQ(transport->Dropped(), 1u);
  setOpen(true);
  EXPECT_TRUE(transport->Flush(kBound));
  EXPECT_EQ(bodies(), (std::vector<std::string>{"in flight", "queued 1", "queued 2"}));
}

// Retry-After 60 on a 429 limits every category, so b and c are both dropped. At exactly 60
// seconds the limit has ended and d goes out.
TEST_F(SentryTransport, A429DropsUploadsUntilTheBackOffEnds) {
  shared_->script.push_back(SendResponse{429, "60", ""});
  auto transport = make();
  ASSERT_TRUE(transport->Enqueue("error", "a"));
  ASSERT_TRUE(transport->Flush(kBound));
  EXPECT_FALSE(transport->Enqueue("error", "b"));
  EXPECT_FALSE(transport->Enqueue("transaction", "c"));
  clock_->Advance(std::chrono::seconds(60));
  EXPECT_TRUE(transport->Enqueue("error", "d"));
  ASSERT_TRUE(transport->Flush(kBound));
  EXPECT_EQ(bodies(), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(transport->Dropped(), 2u);
}

TEST_F(SentryTransport, ACategoryLimitLeavesOtherCategoriesAlone) {
  shared_->script.push_back(SendResponse{200, "", "60:transaction:key"});
  auto transport = make();
  ASSERT_TRUE(transport->Enqueue("transaction", "a"));
  ASSERT_TRUE(transport->Flush(kBound));
  EXPECT_FALSE(transport->Enqueue("transaction", "b"));
  EXPECT_TRUE(transport->Enqueue("error", "c"));
  ASSERT_TRUE(transport->Flush(kBound));
  EXPECT_EQ(bodies(), (std::vector<std::string>{"a", "c"}));
}

// The 429 arrives after the second body was queued, yet that body is dropped, not sent: queued
// items must meet the limits in force when they are taken, not only those in force when they were
// enqueued.
TEST_F(SentryTransport, ABackOffAlsoDropsWhatWasQueuedBeforeIt) {
  setOpen(false);
  shared_->script.push_back(SendResponse{429, "", ""});
  auto transport = make();
  ASSERT_TRUE(transport->Enqueue("error", "a"));
  ASSERT_TRUE(waitForUploads(1));
  ASSERT_TRUE(transport->Enqueue("error", "queued before the answer"));
  setOpen(true);
  ASSERT_TRUE(transport->Flush(kBound));
  EXPECT_EQ(bodies(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(transport->Dropped(), 1u);
}

// An error result from Send is not retried and does not stop the worker; b is still sent.
TEST_F(SentryTransport, AFailedUploadDoesNotStopTheNext) {
  shared_->script.push_back(Error::New("connection refused"));
  auto transport = make();
  ASSERT_TRUE(transport->Enqueue("error", "a"));
  ASSERT_TRUE(transport->Enqueue("error", "b"));
  ASSERT_TRUE(transport->Flush(kBound));
  EXPECT_EQ(bodies(), (std::vector<std::string>{"a", "b"}));
}

// Destruction must call Abort on the sender, since the closed gate would otherwise hold Send
// forever. b, still queued, is never sent.
TEST_F(SentryTransport, DestructionAbortsTheUploadInFlightAndDiscardsTheQueue) {
  setOpen(false);
  auto transport = make();
  ASSERT_TRUE(transport->Enqueue("error", "a"));
  ASSERT_TRUE(waitForUploads(1));
  ASSERT_TRUE(transport->Enqueue("error", "b"));
  transport.reset();  // returns only because Abort releases the hanging upload
  EXPECT_TRUE(shared_->aborted);
  EXPECT_EQ(bodies(), (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace corvane::sentry
