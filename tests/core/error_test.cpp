/*
 * Tests the Error type. An empty Error is falsy. Wrapping prepends context text joined by ": ",
 * and Is still finds the original Error. Identity is tied to the Error that New created, not to
 * its text. System error codes compare equal through wrapping, and timeouts are recognized by
 * their code. Result holds either a value or an Error.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

namespace corvane {
namespace {

TEST(Error, EmptyMeansNoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "");
  EXPECT_EQ(fmt::format("{}", none), "<nil>");
}

TEST(Error, WrapBuildsContextChainAndKeepsSentinelIdentity) {
  const Error closed = Error::New("tunnel closed by server");
  // Two wraps give a three-link chain; calling Unwrap twice returns to the sentinel.
  const Error wrapped = Wrapf(Wrapf(closed, "accept stream {}", 7), "failed to establish tunnel");
  EXPECT_EQ(wrapped.Text(), "failed to establish tunnel: accept stream 7: tunnel closed by server");
  EXPECT_TRUE(Is(wrapped, closed));
  EXPECT_EQ(wrapped.Unwrap().Unwrap().Text(), "tunnel closed by server");
}

TEST(Error, SameTextIsNotTheSameSentinel) {
  const Error a = Error::New("session ended normally");
  const Error b = Error::New("session ended normally");
  // Equal text is not enough: Is matches only the Error made by that particular New call, wrapped
  // or not.
  EXPECT_FALSE(Is(a, b));
  EXPECT_FALSE(Is(Error::Wrap("ctx", a), b));
  EXPECT_TRUE(Is(Error::Wrap("ctx", a), a));
}

TEST(Error, WithCauseKeepsFreeFormTextAndCause) {
  const Error cause = Error::New("exit status 1");
  // WithCause uses the given text as written, with no ": " join added, yet keeps the cause
  // reachable for Is.
  const Error e = Error::WithCause(cause.Text() + ": access denied", cause);
  EXPECT_EQ(e.Text(), "exit status 1: access denied");
  EXPECT_TRUE(Is(e, cause));
}

TEST(Error, CodesCompareThroughWrapping) {
  const Error e = Error::FromCode(boost::asio::error::connection_refused, "dial 127.0.0.1:1");
  EXPECT_TRUE(Is(e, ErrorCode(boost::asio::error::connection_refused)));
  EXPECT_FALSE(Is(e, ErrorCode(boost::asio::error::timed_out)));
  EXPECT_EQ(e.Code(), ErrorCode(boost::asio::error::connection_refused));
  EXPECT_TRUE(Is(e, Error::FromCode(boost::asio::error::connection_refused)));
}

TEST(Error, TimeoutIsDistinguishable) {
  const ErrorCode timeout = make_error_code(StreamErrc::timeout);
  EXPECT_TRUE(IsTimeout(timeout));
  EXPECT_EQ(timeout.message(), "i/o timeout");
  EXPECT_FALSE(IsTimeout(ErrorCode(boost::asio::error::operation_aborted)));
  EXPECT_TRUE(IsTimeout(Error::FromCode(timeout, "read")));
  // Text that reads like a timeout is not one; only the timeout code counts.
  EXPECT_FALSE(IsTimeout(Error::New("i/o timeout")));
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 5;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  Result<int> bad = Error::New("boom");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "boom");
}

}  // namespace
}  // namespace corvane
