#include "fileserver/server.h"

#include <boost/asio/write.hpp>

#include "core/blocking.h"
#include "fileserver/dispatch.h"
#include "fileserver/message_reader.h"
#include "logger/logger.h"

namespace corvane::fileserver {

namespace {

using asio::experimental::awaitable_operators::operator||;

Awaitable<Error> serve(const std::shared_ptr<const DriveTable>& drives, const CancelScopePtr& cancel, Stream& stream) {
  MessageReader reader(stream);
  while (!cancel->IsCancelled()) {
    auto next = reader.Next();
    auto cancelled = cancel->Wait();
    auto raced = co_await (std::move(next) || std::move(cancelled));
    if (raced.index() == 1) break;
    NextValue& value = std::get<0>(raced);
    if (value.error) co_return Wrapf(value.error, "failed to decode message");
    if (value.endOfStream) {
      logger::LogInfof("[FileServer] Stream closed (EOF)");
      co_return Error{};
    }
    auto message = DecodeFileMessage(value.value);
    if (!message) co_return Wrapf(message.error(), "failed to decode message");

    auto work = RunBlocking([drives, request = std::move(*message)] { return processMessage(*drives, request); });
    const FileResponse response = co_await std::move(work);
    const std::string text = EncodeFileResponse(response) + "\n";
    auto [ec, written] = co_await asio::async_write(stream, asio::buffer(text), kUseAwaitableTuple);
    if (ec) co_return Wrapf(Error::FromCode(ec), "failed to encode response");
  }
  co_return ErrContextCanceled();
}

}  // namespace


Server::Server(std::shared_ptr<const DriveTable> drives) : drives_(std::move(drives)) {}

std::shared_ptr<Server> NewServer(std::shared_ptr<const DriveTable> drives) {
  return std::make_shared<Server>(std::move(drives));
}

Awaitable<Error> Server::HandleStream(CancelScopePtr cancel, Stream stream) const {
  logger::LogInfof("[FileServer] Starting file transfer session from {}", stream.RemoteAddress());
  auto served = serve(drives_, cancel, stream);
  const Error err = co_await std::move(served);
  stream.Close();
  co_return err;
}

}  // namespace corvane::fileserver
