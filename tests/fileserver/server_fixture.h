#pragma once
// A file server on a temporary folder: drive C is <tmp>/c, drive D is <tmp>/d, and
// <tmp>/outside lies outside every drive. Conversations run over an in-memory pipe.

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "core/pipe_stream.h"
#include "fileserver/drive_table.h"
#include "fileserver/server.h"

namespace corvane::fileserver::testing {

struct Conversation {
  std::vector<boost::json::object> responses;
  Error result;         // what HandleStream returned
  bool closed = false;  // the client read the end of the stream after the responses
};

// Sends all requests to server over an in-memory pipe (as one text, whole or in pieces
// of maxChunk), closes the sending side, and reads every response line until the server
// closes the stream.
Conversation ConverseWith(std::shared_ptr<Server> server, const std::string& requests, std::size_t maxChunk = SIZE_MAX);

class FileServerFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // <tmp>/<rel>
  std::filesystem::path Native(const std::string& rel) const { return root_ / rel; }
  void MakeDir(const std::string& rel) const;
  void MakeFile(const std::string& rel, const std::string& content) const;
  std::string ReadNative(const std::string& rel) const;
  void Link(const std::string& target, const std::string& rel) const;  // target: absolute, or relative text

  // ConverseWith a server on drives (the fixture's when null).
  Conversation Converse(const std::string& requests, std::size_t maxChunk = SIZE_MAX,
                        std::shared_ptr<const DriveTable> drives = nullptr);
  // One request, one response.
  boost::json::object Ask(const boost::json::object& request);

  std::filesystem::path root_;
  std::shared_ptr<const DriveTable> drives_;
};

// {"id": id, "type": type, "path": path} plus extra members.
boost::json::object Request(const std::string& id, const std::string& type, const std::string& path,
                            boost::json::object extra = {});
std::string Text(const boost::json::object& request);

}  // namespace corvane::fileserver::testing
