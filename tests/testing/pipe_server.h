#pragma once
// The server end of the agent's pipe for tests, on the platform's own seam: a Unix-domain
// socket in a private temporary folder, or on Windows a named pipe with a unique name and
// one instance waiting for a client at all times. Connections are plain asio streams, so
// a test reads and writes the bytes itself.

#include <memory>
#include <string>

#ifdef _WIN32
#include <boost/asio/windows/stream_handle.hpp>
#else
#include <boost/asio/local/stream_protocol.hpp>
#endif

#include "core/asio.h"

namespace corvane::testing {

#ifdef _WIN32
using PipeConnection = asio::windows::stream_handle;
#else
using PipeConnection = asio::local::stream_protocol::socket;
#endif

class PipeServer {
 public:
  explicit PipeServer(const asio::any_io_executor& executor);
  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // Where the server listens.
  const std::string& Path() const { return path_; }
  // A path of the same kind where nothing listens.
  const std::string& MissingPath() const { return missingPath_; }

  // The next client's connection; a failure throws.
  Awaitable<PipeConnection> Accept();

  // What a read of a connection ended with, as asio names it on every platform: the end
  // of a named pipe's stream, where the client has closed its end, is reported as
  // ERROR_BROKEN_PIPE and becomes asio's eof.
  static ErrorCode Portable(ErrorCode readError);

 private:
  struct Listener;
  std::string path_;
  std::string missingPath_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace corvane::testing
