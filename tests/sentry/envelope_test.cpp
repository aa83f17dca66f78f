#include "sentry/envelope.h"

#include <gtest/gtest.h>

namespace corvane::sentry {
namespace {

TEST(SentryEnvelope, SerialisesHeaderAndItemsWithByteLengths) {
  const boost::json::object header{{"event_id", "abc"}};
  EXPECT_EQ(SerializeEnvelope(header, {{"event", R"({"a":1})"}, {"transaction", "x\xc3\xa9z"}}),
            "{\"event_id\":\"abc\"}\n"
            "{\"type\":\"event\",\"length\":7}\n{\"a\":1}\n"
            "{\"type\":\"transaction\",\"length\":4}\nx\xc3\xa9z\n");
  EXPECT_EQ(SerializeEnvelope(header, {}), "{\"event_id\":\"abc\"}\n");
}

}  // namespace
}  // namespace corvane::sentry
