/*
 * Checks the Scope breadcrumb cap, and that copying a scope copies its tags, contexts and
 * breadcrumbs instead of sharing them.
 */
#include "sentry/scope.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::sentry {
namespace {

TEST(SentryScope, KeepsTheNewestHundredBreadcrumbs) {
  Scope scope;
  // 150 breadcrumbs against a cap of 100 leaves the newest hundred: messages 0 to 49 are dropped
  // from the front, so 50 becomes the oldest kept.
  for (int i = 0; i < 150; ++i) scope.AddBreadcrumb({Time::FromUnix(i), "c", std::to_string(i), "info"});
  ASSERT_EQ(scope.Breadcrumbs().size(), Scope::kMaxBreadcrumbs);
  EXPECT_EQ(scope.Breadcrumbs().front().message, "50");
  EXPECT_EQ(scope.Breadcrumbs().back().message, "149");
}

TEST(SentryScope, ACopyIsIndependent) {
  Scope shared;
  shared.SetTag("os", "windows");
  shared.SetContext("machine", {{"arch", "amd64"}});
  // Changes to the copy, even overwriting a tag and a context key the source already has, must
  // leave the source exactly as it was.
  Scope copy = shared;
  copy.SetTag("session_id", "s1");
  copy.SetTag("os", "linux");
  copy.SetContext("machine", {{"arch", "arm64"}});
  copy.AddBreadcrumb({Time{}, "c", "m", "info"});

  EXPECT_EQ(shared.Tags(), (std::map<std::string, std::string, std::less<>>{{"os", "windows"}}));
  EXPECT_EQ(shared.Contexts().at("machine").at("arch"), "amd64");
  EXPECT_TRUE(shared.Breadcrumbs().empty());
  EXPECT_TRUE(copy.HasTag("session_id"));
  EXPECT_FALSE(shared.HasTag("session_id"));
}

}  // namespace
}  // namespace corvane::sentry
