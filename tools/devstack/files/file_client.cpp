#include "files/file_client.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <utility>

#include "core/socket_stream.h"
#include "files/records.h"
#include "fileserver/base64.h"

namespace corvane::devstack {

using fileserver::FileMessage;
using fileserver::FileResponse;

namespace {

// The service's answers: a listing has as many elements as the directory has entries,
// and a read carries up to 4 MiB as Base64.
constexpr fileserver::ValueLimits kResponseLimits{64 * 1024 * 1024, SIZE_MAX, 64};

}  // namespace

Awaitable<Result<std::unique_ptr<FileClient>>> FileClient::Open(uint16_t port) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  auto [connectError] = co_await socket.async_connect(endpoint, kUseAwaitableTuple);
  if (connectError) co_return Error::FromCode(connectError, fmt::format("connect to {}", EndpointText(endpoint)));
  auto client = std::make_unique<FileClient>(MakeTcpStream(std::move(socket)));
  if (Error err = co_await client->start()) co_return err;
  co_return client;
}

FileClient::FileClient(Stream stream) : stream_(std::move(stream)), reader_(stream_, kResponseLimits) {}

Awaitable<Error> FileClient::start() {
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kFileTransferMagic), kUseAwaitableTuple);
  if (ec) co_return Error::FromCode(ec, "failed to send the stream magic");
  co_return Error{};
}

Awaitable<Result<FileResponse>> FileClient::call(FileMessage request) {
  request.ID = std::to_string(nextID_++);
  const std::string text = EncodeFileMessage(request);
  auto [writeError, n] = co_await asio::async_write(stream_, asio::buffer(text), kUseAwaitableTuple);
  if (writeError) co_return Error::FromCode(writeError, "failed to send the request");
  fileserver::NextValue next = co_await reader_.Next();
  if (next.error) co_return Wrapf(next.error, "failed to read the response");
  if (next.endOfStream) co_return Error::New("the stream ended before the response");
  auto response = DecodeFileResponse(next.value);
  if (!response.ok()) co_return Wrapf(response.error(), "failed to decode the response");
  if (response->ID != request.ID) {
    co_return Errorf("the response's id \"{}\" does not answer request \"{}\"", response->ID, request.ID);
  }
  if (!response->Success) {
    co_return Error::New(response->Error.empty() ? request.Type + " failed without an error text" : response->Error);
  }
  co_return response;
}

Awaitable<Result<std::vector<fileserver::FileInfo>>> FileClient::List(std::string path) {
  FileMessage request{.Type = "list", .Path = std::move(path)};
  auto response = co_await call(std::move(request));
  if (!response.ok()) co_return response.error();
  co_return std::move(response->Files);
}

Awaitable<Result<fileserver::FileInfo>> FileClient::Stat(std::string path) {
  FileMessage request{.Type = "stat", .Path = std::move(path)};
  auto response = co_await call(std::move(request));
  if (!response.ok()) co_return response.error();
  if (!response->Info) co_return Error::New("the stat response has no \"info\"");
  co_return std::move(*response->Info);
}

Awaitable<Result<std::vector<fileserver::DriveInfo>>> FileClient::ListDrives() {
  FileMessage request{.Type = "list_drives"};
  auto response = co_await call(std::move(request));
  if (!response.ok()) co_return response.error();
  co_return std::move(response->Drives);
}

Awaitable<Result<uint64_t>> FileClient::Download(std::string path, std::ostream& out) {
  uint64_t total = 0;
  for (;;) {
    FileMessage request{.Type = "read", .Path = path, .Offset = static_cast<int64_t>(total), .Length = kFileChunkBytes};
    auto response = co_await call(std::move(request));
    if (!response.ok()) co_return response.error();
    auto bytes = fileserver::DecodeBase64(response->Data);
    if (!bytes.ok()) co_return Wrapf(bytes.error(), "failed to decode the data at offset {}", total);
    if (bytes->size() > static_cast<uint64_t>(kFileChunkBytes)) {
      co_return Errorf("{} bytes came back for a read of {}", bytes->size(), kFileChunkBytes);
    }
    out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    if (!out) co_return Error::New("failed to write the local file");
    total += bytes->size();
    // A short chunk is the end of the file.
    if (bytes->size() < static_cast<uint64_t>(kFileChunkBytes)) co_return total;
  }
}

Awaitable<Result<uint64_t>> FileClient::Upload(std::istream& in, std::string path) {
  uint64_t total = 0;
  std::string chunk(static_cast<std::size_t>(kFileChunkBytes), '\0');
  // The first chunk goes even when it is empty: offset 0 creates or truncates the file.
  do {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (in.bad()) co_return Error::New("failed to read the local file");
    FileMessage request{.Type = "write",
                        .Path = path,
                        .Data = fileserver::EncodeBase64(std::string_view(chunk.data(), got)),
                        .Offset = static_cast<int64_t>(total)};
    auto response = co_await call(std::move(request));
    if (!response.ok()) co_return response.error();
    total += got;
  } while (in);
  co_return total;
}

}  // namespace corvane::devstack
