#include "fileserver/message_reader.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <boost/container/pmr/memory_resource.hpp>
#include <boost/json/serialize.hpp>
#include <cstddef>

#include "core/pipe_stream.h"
#include "testing/async.h"

namespace corvane::fileserver {
namespace {

// Counts the bytes it holds out, and the most it ever held out at once.
class CountingResource final : public boost::container::pmr::memory_resource {
 public:
  std::size_t peak = 0;

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    held_ += bytes;
    peak = std::max(peak, held_);
    EXPECT_LE(alignment, alignof(std::max_align_t));
    return ::operator new(bytes);
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t) override {
    held_ -= bytes;
    ::operator delete(p);
  }
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }
  std::size_t held_ = 0;
};

Awaitable<void> writeAndClose(Stream client, std::string text) {
  co_await asio::async_write(client, asio::buffer(text), kUseAwaitableTuple);
  client.Close();
}

// Feeds text through a pipe of the given chunk size and reads values until the end or
// an error; returns the values' compact texts and the final error text ("" at the end).
// The values and the parser's working memory come from memory when given.
std::pair<std::vector<std::string>, std::string> ReadValues(const std::string& text, std::size_t maxChunk,
                                                            ValueLimits limits = kRequestLimits,
                                                            CountingResource* memory = nullptr) {
  std::vector<std::string> values;
  std::string error;
  asio::io_context io;
  corvane::testing::RunAsync(io, [&]() -> Awaitable<void> {
    auto [client, server] = MakePipe(io.get_executor(), PipeOptions{.maxChunk = maxChunk});
    // The writer runs beside the reader: the pipe holds less than a long text.
    asio::co_spawn(io, writeAndClose(std::move(client), text), asio::detached);
    MessageReader reader(server, limits,
                         memory != nullptr ? boost::json::storage_ptr(memory) : boost::json::storage_ptr());
    while (true) {
      NextValue next = co_await reader.Next();
      if (next.error) {
        error = next.error.Text();
        break;
      }
      if (next.endOfStream) break;
      values.push_back(boost::json::serialize(next.value));
    }
    server.Close();  // a writer still blocked on the rest of the text ends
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
  auto [values, error] = ReadValues("{\"a\":1}" + big + "{}", 64, {100, 1024, 32});
  EXPECT_EQ(values, (std::vector<std::string>{R"({"a":1})"}));
  EXPECT_EQ(error, "request too large (max 100 bytes)");
  auto [fits, none] = ReadValues(big, 64, {big.size(), 1024, 32});
  EXPECT_EQ(none, "");
  EXPECT_EQ(fits.size(), 1u);
}

std::string Repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Text padded with elements that cost far more as a tree than as text is refused once
// it holds more elements than a request can, and the memory it took stays small.
TEST(MessageReaderTest, PaddedValuesAreRefusedWithinABoundedMemory) {
  constexpr std::size_t kPadding = 1 << 20;  // elements
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"numbers", R"({"id":"1","pad":[)" + Repeat("0,", kPadding) + "0]}",
       "JSON value has too many elements (max 1024)"},
      {"empty objects", R"({"pad":[)" + Repeat("{},", kPadding) + "{}]}",
       "JSON value has too many elements (max 1024)"},
      {"empty strings", "[" + Repeat(R"("",)", kPadding) + R"("")]", "JSON value has too many elements (max 1024)"},
      {"members", "{" + Repeat(R"("k":null,)", kPadding) + R"("k":null})",
       "JSON value has too many elements (max 1024)"},
      {"nesting", Repeat("[", 1000) + Repeat("]", 1000), "too deep"},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{4096}, SIZE_MAX}) {
      CountingResource memory;
      auto [values, error] = ReadValues(c.text, chunk, kRequestLimits, &memory);
      EXPECT_TRUE(values.empty()) << c.name;
      EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
      EXPECT_LT(memory.peak, std::size_t{256 * 1024}) << c.name << " in chunks of " << chunk;
    }
  }
}

// What a request legitimately holds still reads: the largest upload's Base64 text, and a
// few unknown members, nested, beside the known ones. The tree costs a small multiple
// of the text, not a multiple of its element count.
TEST(MessageReaderTest, LegitimateRequestsReadWithinTheirLimits) {
  const std::string upload =
      R"({"id":"9","type":"write","path":"C:/x","offset":4194304,"data":")" + std::string(8 * 1024 * 1024, 'A') + "\"}";
  const std::string extras =
      R"({"ID":"1","Type":"list","path":"C:/","os_family":"windows","client":{"name":"browser","tags":[1,2,3]}})";
  for (const std::string& text : {upload, extras}) {
    CountingResource memory;
    auto [values, error] = ReadValues(text, 64 * 1024, kRequestLimits, &memory);
    EXPECT_EQ(error, "");
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0], text);
    EXPECT_LT(memory.peak, 3 * text.size() + 64 * 1024);
  }
}

}  // namespace
}  // namespace corvane::fileserver
