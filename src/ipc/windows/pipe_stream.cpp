#include "ipc/windows/pipe_stream.h"

#include <windows.h>

#include <memory>
#include <utility>

namespace corvane::ipc {

namespace {

bool peerGone(const ErrorCode& ec) {
  return ec.category() == boost::system::system_category() &&
         (ec.value() == ERROR_BROKEN_PIPE || ec.value() == ERROR_PIPE_NOT_CONNECTED);
}

// One end of a named pipe, opened for overlapped I/O and driven by the I/O completion
// port behind the executor.
class PipeStreamImpl final : public StreamImpl {
 public:
  PipeStreamImpl(asio::windows::stream_handle handle, std::string path)
      : handle_(std::move(handle)), path_(std::move(path)) {}

  asio::any_io_executor Executor() const override {
    return const_cast<asio::windows::stream_handle&>(handle_).get_executor();
  }

  void ReadSome(asio::mutable_buffer buffer, IoHandler handler) override {
    // The peer closing its end shows as a broken (or no longer connected) pipe; to the
    // reader that is the end of the stream, as on a socket.
    auto slot = asio::get_associated_cancellation_slot(handler);
    handle_.async_read_some(
        buffer, asio::bind_cancellation_slot(slot, [h = std::move(handler)](ErrorCode ec, std::size_t n) mutable {
          if (peerGone(ec)) ec = asio::error::eof;
          std::move(h)(ec, n);
        }));
  }

  void WriteSome(const ConstBuffers& buffers, IoHandler handler) override {
    handle_.async_write_some(buffers, std::move(handler));
  }

  // Cancelling first ends the pending operations with operation_aborted even where
  // closing the handle alone would leave them to the driver's clean-up.
  void Close() override {
    ErrorCode ignored;
    handle_.cancel(ignored);
    handle_.close(ignored);
  }

  // A named pipe has one name for both of its ends.
  std::string LocalAddress() const override { return path_; }
  std::string RemoteAddress() const override { return path_; }

 private:
  asio::windows::stream_handle handle_;
  std::string path_;
};

}  // namespace

Stream MakePipeStream(asio::windows::stream_handle handle, std::string path) {
  return Stream(std::make_unique<PipeStreamImpl>(std::move(handle), std::move(path)));
}

}  // namespace corvane::ipc
