#include "fileserver/message_reader.h"

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>
#include <boost/json/serialize.hpp>

#include "core/pipe_stream.h"
#include "testing/async.h"

namespace corvane::fileserver {
namespace {

// Feeds text through a pipe of the given chunk size and reads values until the end or
// an error; returns the values' compact texts and the final error text ("" at the end).
std::pair<std::vector<std::string>, std::string> ReadValues(const std::string& text, std::size_t maxChunk,
                                                            std::size_t limit = kMaxRequestBytes) {
  std::vector<std::string> values;
  std::string error;
  asio::io_context io;
  testing::RunAsync(io, [&]() -> Awaitable<void> {
    auto [client, server] = MakePipe(io.get_executor(), PipeOptions{.maxChunk = maxChunk});
    auto [ec, n] = co_await asio::async_write(client, asio::buffer(text), kUseAwaitableTuple);
    EXPECT_FALSE(ec);
    client.Close();
    MessageReader reader(server, limit);
    while (true) {
      NextValue next = co_await reader.Next();
      if (next.error) {
        error = next.error.Text();
        break;
      }
      if (next.endOfStream) break;
      values.push_back(boost::json::serialize(next.value));
    }
  });
  return {values, error};
}

TEST(MessageReaderTest, SplitsConsecutiveValuesAtAnyChunkSize) {
  const std::string text = "{\"a\":1}{\"b\":[1,2]}\n\n  {\"c\":\"x}y\"}\t null 42 ";
  for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{5}, SIZE_MAX}) {
    auto [values, error] = ReadValues(text, chunk);
    EXPECT_EQ(error, "") << chunk;
    EXPECT_EQ(values, (std::vector<std::string>{R"({"a":1})", R"({"b":[1,2]})", R"({"c":"x}y"})", "null", "42"}))
        << chunk;
  }
}

TEST(MessageReaderTest, NumberAtTheVeryEndIsComplete) {
  auto [values, error] = ReadValues("{}7", SIZE_MAX);
  EXPECT_EQ(error, "");
  EXPECT_EQ(values, (std::vector<std::string>{"{}", "7"}));
}

TEST(MessageReaderTest, ValueCutShortIsUnexpectedEOF) {
  auto [values, error] = ReadValues("{\"a\":1} {\"b\":", 3);
  EXPECT_EQ(values, (std::vector<std::string>{R"({"a":1})"}));
  EXPECT_EQ(error, "unexpected EOF");
}

TEST(MessageReaderTest, MalformedTextIsAnError) {
  for (const std::string text : {"{\"a\" 1}", "{'a':1}", "{\"a\":1,}", "]"}) {
    auto [values, error] = ReadValues(text, SIZE_MAX);
    EXPECT_TRUE(values.empty()) << text;
    EXPECT_NE(error, "") << text;
  }
}

TEST(MessageReaderTest, RefusesValuesOverTheLimit) {
  const std::string big = "{\"data\":\"" + std::string(300, 'A') + "\"}";
  auto [values, error] = ReadValues("{\"a\":1}" + big + "{}", 64, 100);
  EXPECT_EQ(values, (std::vector<std::string>{R"({"a":1})"}));
  EXPECT_EQ(error, "request too large (max 100 bytes)");
  auto [fits, none] = ReadValues(big, 64, big.size());
  EXPECT_EQ(none, "");
  EXPECT_EQ(fits.size(), 1u);
}

}  // namespace
}  // namespace corvane::fileserver
