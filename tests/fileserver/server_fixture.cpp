/*
 * Implements the fixture and the pipe conversation the server tests use. SetUp creates a fresh
 * temporary folder holding c, d and outside under its canonical path, with a drive table mapping C
 * and D onto the first two; TearDown deletes the tree. ConverseWith runs two coroutines on one
 * io_context: the server serves its pipe end, while the client writes all requests, shuts its
 * sending side, reads until the server closes, and then splits what it got into JSON lines.
 * Converse and Ask are thin wrappers that use the fixture's drives.
 */
#include "server_fixture.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/cancel_scope.h"
#include "testing/async.h"

namespace corvane::fileserver::testing {

void FileServerFixture::SetUp() {
  std::string pattern = (std::filesystem::temp_directory_path() / "fileserver-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, which is why the string's own buffer is passed.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  // Canonical, so root_ has no links of its own and matches paths the server reaches by resolving
  // links. Tests compare those resolved paths against root_ / rel.
  root_ = std::filesystem::canonical(pattern);
  MakeDir("c");
  MakeDir("d");
  MakeDir("outside");
  auto table = RootedDriveTable::New({{'C', (root_ / "c").string()}, {'D', (root_ / "d").string()}});
  ASSERT_TRUE(table) << table.error().Text();
  drives_ = *table;
}

void FileServerFixture::TearDown() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing during teardown.
  std::filesystem::remove_all(root_, ec);
}

void FileServerFixture::MakeDir(const std::string& rel) const { std::filesystem::create_directories(Native(rel)); }

void FileServerFixture::MakeFile(const std::string& rel, const std::string& content) const {
  std::ofstream out(Native(rel), std::ios::binary);
  out << content;
  ASSERT_TRUE(out.good()) << rel;
}

std::string FileServerFixture::ReadNative(const std::string& rel) const {
  std::ifstream in(Native(rel), std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void FileServerFixture::Link(const std::string& target, const std::string& rel) const {
  std::filesystem::create_symlink(target, Native(rel));
}

namespace {

Awaitable<void> serveOne(std::shared_ptr<Server> server, Stream stream, Conversation& out) {
  auto handling = server->HandleStream(CancelScope::New(), std::move(stream));
  out.result = co_await std::move(handling);
}

Awaitable<void> talk(Stream& client, const std::string& requests, Conversation& out) {
  auto [ec, n] = co_await asio::async_write(client, asio::buffer(requests), kUseAwaitableTuple);
  EXPECT_FALSE(ec) << ec.message();
  // Shutting the sending side lets the server read end of stream after the last request. That is
  // what makes it finish and close its end.
  EXPECT_FALSE(client.ShutdownSend());
  std::string received;
  std::array<char, 64 * 1024> buf{};
  while (true) {
    auto [readEc, got] = co_await client.async_read_some(asio::buffer(buf), kUseAwaitableTuple);
    // Bytes that arrive together with an error are appended before the error is checked.
    received.append(buf.data(), got);
    if (readEc) {
      // Only a clean end of file counts as closed; any other read error leaves closed false.
      out.closed = readEc == asio::error::eof;
      break;
    }
  }
  std::size_t pos = 0;
  while (pos < received.size()) {
    const std::size_t end = received.find('\n', pos);
    if (end == std::string::npos) {
      ADD_FAILURE() << "response without a line feed: " << received.substr(pos, 200);
      break;
    }
    // Each response must be one JSON object followed by a line feed, and as_object throws if a
    // line holds any other kind of value.
    out.responses.push_back(boost::json::parse(received.substr(pos, end - pos)).as_object());
    pos = end + 1;
  }
}

}  // namespace

Conversation ConverseWith(std::shared_ptr<Server> server, const std::string& requests, std::size_t maxChunk) {
  Conversation out;
  asio::io_context io;
  auto [client, serverEnd] = MakePipe(io.get_executor(), PipeOptions{.maxChunk = maxChunk});
  // Detached, so the server's result reaches the test only through out.result; RunAsync waits for
  // the client side alone.
  asio::co_spawn(io, serveOne(std::move(server), std::move(serverEnd), out), asio::detached);
  corvane::testing::RunAsync(io, [&]() -> Awaitable<void> { return talk(client, requests, out); });
  // run_for caps this wait at five seconds, so a server that never finishes cannot hang the test.
  io.run_for(std::chrono::seconds(5));  // the server task's last steps after the client saw the end
  return out;
}

Conversation FileServerFixture::Converse(const std::string& requests, std::size_t maxChunk,
                                         std::shared_ptr<const DriveTable> drives) {
  return ConverseWith(NewServer(drives ? drives : drives_), requests, maxChunk);
}

boost::json::object FileServerFixture::Ask(const boost::json::object& request) {
  Conversation c = Converse(Text(request));
  EXPECT_FALSE(c.result) << c.result.Text();
  EXPECT_EQ(c.responses.size(), 1u);
  // An empty object stands in when nothing came back, so a caller's at() throws instead of reading
  // from an empty vector.
  return c.responses.empty() ? boost::json::object() : c.responses.front();
}

boost::json::object Request(const std::string& id, const std::string& type, const std::string& path,
                            boost::json::object extra) {
  boost::json::object request{{"id", id}, {"type", type}, {"path", path}};
  // An extra member with the key id, type or path overwrites the value set above.
  for (auto& member : extra) request[member.key()] = member.value();
  return request;
}

std::string Text(const boost::json::object& request) { return boost::json::serialize(request); }

}  // namespace corvane::fileserver::testing
