/*
 * Serves one file-transfer stream as a loop: each read is raced against cancellation, the value is
 * decoded into a FileMessage, the request is run on a file-work pool shared by every Server (or
 * refused when there is no drive table), and its response is written with a line feed before the
 * next read starts. serve owns the loop and decides every way out. HandleStream logs the session,
 * awaits serve and then closes the stream, whatever serve returned. A Server keeps only its drive
 * table or the refusal reason, and never changes either.
 */
#include "fileserver/server.h"

#include <boost/asio/write.hpp>

#include "core/blocking.h"
#include "core/standard_log.h"
#include "fileserver/dispatch.h"
#include "fileserver/message_reader.h"

namespace corvane::fileserver {

namespace {

using asio::experimental::awaitable_operators::operator||;

// Built on first use and shared by every Server in the process, so kFileWorkThreads bounds all
// file-system work together, not per stream.
asio::thread_pool& fileWorkPool() {
  static asio::thread_pool pool(kFileWorkThreads);
  return pool;
}

// A refusal keeps Success false, echoes the request's ID and carries the reason. The lambda owns
// its own reference to the drive table, so the table stays alive while the work runs.
Awaitable<FileResponse> process(std::shared_ptr<const DriveTable> drives, const Error& unavailable,
                                FileMessage request) {
  if (!drives) {
    FileResponse refused;
    refused.ID = request.ID;
    refused.Error = fmt::format("file transfer is not available: {}", unavailable);
    co_return refused;
  }
  auto work = RunBlocking(fileWorkPool(), [drives = std::move(drives), request = std::move(request)] {
    return ProcessMessage(*drives, request);
  });
  co_return co_await std::move(work);
}

// The loop condition is checked only between requests. A cancel that comes in while a request is
// being processed or written takes effect after that response is sent.
Awaitable<Error> serve(const std::shared_ptr<const DriveTable>& drives, const Error& unavailable,
                       const CancelScopePtr& cancel, Stream& stream) {
  MessageReader reader(stream);
  while (!cancel->IsCancelled()) {
    auto next = reader.Next();
    auto cancelled = cancel->Wait();
    auto raced = co_await (std::move(next) || std::move(cancelled));
    // Index 1 means the cancel wait finished first. The || operator cancels the read that lost the
    // race.
    if (raced.index() == 1) break;
    NextValue& value = std::get<0>(raced);
    if (value.error) co_return Wrapf(value.error, "failed to decode message");
    if (value.endOfStream) {
      StandardLogf("[FileServer] Stream closed (EOF)");
      co_return Error{};
    }
    auto message = DecodeFileMessage(value.value);
    if (!message) co_return Wrapf(message.error(), "failed to decode message");

    auto processing = process(drives, unavailable, std::move(*message));
    const FileResponse response = co_await std::move(processing);
    const std::string text = EncodeFileResponse(response) + "\n";
    auto [ec, written] = co_await asio::async_write(stream, asio::buffer(text), kUseAwaitableTuple);
    if (ec) co_return Wrapf(Error::FromCode(ec), "failed to encode response");
  }
  // Reached only by cancellation, either through the break or through the loop condition.
  co_return ErrContextCanceled();
}

}  // namespace

Server::Server(std::shared_ptr<const DriveTable> drives) : drives_(std::move(drives)) {}

Server::Server(Error unavailable) : unavailable_(std::move(unavailable)) {}

std::shared_ptr<Server> NewServer(std::shared_ptr<const DriveTable> drives) {
  return std::make_shared<Server>(std::move(drives));
}

std::shared_ptr<Server> NewUnavailableServer(Error reason) { return std::make_shared<Server>(std::move(reason)); }

Awaitable<Error> Server::HandleStream(CancelScopePtr cancel, Stream stream) const {
  StandardLogf("[FileServer] Starting file transfer session from {}", stream.RemoteAddress());
  auto served = serve(drives_, unavailable_, cancel, stream);
  const Error err = co_await std::move(served);
  stream.Close();
  co_return err;
}

}  // namespace corvane::fileserver
