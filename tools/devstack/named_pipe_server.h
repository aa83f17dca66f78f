#pragma once
// The server end of a named pipe, as the agent keeps it: one instance always waiting for
// the next client, connections taken through the I/O completion port. Windows only; the
// devstack agent and the tests' pipe server both serve through it.

#include <boost/asio/windows/stream_handle.hpp>

#include <memory>
#include <string>

#include "core/asio.h"
#include "core/error.h"

namespace devstack {

class NamedPipeServer {
 public:
  // The pipe's first instance under name ("\\.\pipe\..."); an error when another server
  // holds the name.
  static corvane::Result<std::unique_ptr<NamedPipeServer>> Listen(corvane::asio::any_io_executor executor,
                                                                  std::wstring name);
  ~NamedPipeServer();
  NamedPipeServer(const NamedPipeServer&) = delete;
  NamedPipeServer& operator=(const NamedPipeServer&) = delete;

  // The next client's connection; a new instance waits for the one after it, whether or
  // not this one connected.
  corvane::Awaitable<corvane::Result<corvane::asio::windows::stream_handle>> Accept();

 private:
  NamedPipeServer(corvane::asio::any_io_executor executor, std::wstring name, void* waiting);

  corvane::asio::any_io_executor executor_;
  std::wstring name_;
  void* waiting_;  // HANDLE: the instance the next client connects to, if any
};

}  // namespace devstack
