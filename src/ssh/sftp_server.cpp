/*
 * Serves an SFTP session over a byte stream. Feed frames and decodes packets, requires the first
 * one to be the init exchange, then answers each request by appending a reply to the caller's
 * ReplyBuffer. Read replies are filled in place in that buffer, while every other request yields
 * one finished packet from answer. Open files and directories live in handles_ under decimal names
 * from a counter, and later requests reach them through find. File-system work goes to files_,
 * whose failures become status replies carrying their status and message.
 */
#include "ssh/sftp_server.h"

#include <array>
#include <chrono>
#include <climits>
#include <ctime>
#include <vector>

namespace corvane::ssh {

using sftp::Status;

namespace {

// Every success reply shares this status and message.
std::string ok(uint32_t id) { return sftp::EncodeStatus(id, Status::Ok, "Success"); }

std::string reply(uint32_t id, const FsStatus& status) {
  return status.ok() ? ok(id) : sftp::EncodeStatus(id, status.status, status.message);
}

std::string invalidHandle(uint32_t id) { return sftp::EncodeStatus(id, Status::Failure, "invalid handle"); }

// The year of today's UTC date, the same calendar LongName's gmtime uses; it is taken once per
// directory read, so all lines of one reply agree.
int currentYear() {
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::from_time_t(std::time(nullptr)));
  return static_cast<int>(std::chrono::year_month_day(today).year());
}

// Both name and long name are the text, and the attributes are empty, so the block is a zero flags
// word.
std::string oneName(uint32_t id, const std::string& text) {
  const std::array<sftp::NameEntry, 1> entry = {sftp::NameEntry{.name = text, .longName = text}};
  return sftp::EncodeName(id, entry);
}

}  // namespace

// Serves every whole packet now buffered and returns only when more bytes are needed, or with an
// Error for an overlong packet or a first packet that is not init. Replies are appended in request
// order.
Error SftpServer::Feed(std::span<const uint8_t> bytes, sftp::ReplyBuffer& replies) {
  framer_.Append(bytes);
  std::string body;
  for (;;) {
    switch (framer_.Take(body)) {
      case sftp::PacketFramer::Next::NeedMore:
        // The partial packet stays buffered for the next Feed.
        return {};
      case sftp::PacketFramer::Next::TooLong:
        return Error::New("SFTP packet longer than the limit");
      case sftp::PacketFramer::Next::Packet:
        break;
    }
    const sftp::Decoded decoded =
        sftp::DecodeRequest(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    if (!initialised_) {
      if (!decoded.request || decoded.request->type != sftp::Type::Init) {
        return Error::New("SFTP request before the version exchange");
      }
      initialised_ = true;
      // The reply is version 3 whatever version the client sent.
      replies.Append(sftp::EncodeVersion(3));
      continue;
    }
    if (decoded.request) {
      serve(*decoded.request, replies);
    } else if (decoded.malformedId) {
      replies.Append(sftp::EncodeStatus(*decoded.malformedId, Status::BadMessage, "malformed request"));
    }
    // A body too short to hold even an id cannot be answered; it is dropped.
  }
}

void SftpServer::serve(const sftp::Request& r, sftp::ReplyBuffer& replies) {
  // Read works inside the buffer so file bytes land directly in the reply; every other request
  // returns a finished packet.
  if (r.type == sftp::Type::Read) {
    read(r, replies);
  } else {
    replies.Append(answer(r));
  }
}

std::string SftpServer::answer(const sftp::Request& r) {
  switch (r.type) {
    case sftp::Type::Open:
      return open(r);
    case sftp::Type::Close:
      return close(r);
    case sftp::Type::Write:
      return write(r);
    case sftp::Type::Stat:
      return stat(r, true);
    case sftp::Type::Lstat:
      return stat(r, false);
    case sftp::Type::Fstat:
      return fstat(r);
    case sftp::Type::Setstat:
      return reply(r.id, files_->SetAttributes(r.path, r.attrs));
    case sftp::Type::Fsetstat:
      return fsetstat(r);
    case sftp::Type::Opendir:
      return opendir(r);
    case sftp::Type::Readdir:
      return readdir(r);
    case sftp::Type::Remove:
      return reply(r.id, files_->Remove(r.path));
    case sftp::Type::Mkdir:
      // Without permissions in the attributes a directory is made with 0777; only the permission
      // and special bits (07777) are passed on.
      return reply(r.id, files_->MakeDirectory(r.path, r.attrs.permissions.value_or(0777) & 07777));
    case sftp::Type::Rmdir:
      return reply(r.id, files_->RemoveDirectory(r.path));
    case sftp::Type::Realpath:
      return realpath(r);
    case sftp::Type::Rename:
      return reply(r.id, files_->Rename(r.path, r.target));
    case sftp::Type::Readlink:
      return readlink(r);
    case sftp::Type::Symlink:
      // OpenSSH's order, which every common client follows: the link's target first,
      // then the path of the link to create.
      return reply(r.id, files_->MakeLink(r.path, r.target));
    default:
      // A second init, reply types, extended and unknown types are refused here with their id,
      // which is 0 for an init since it carries none.
      return sftp::EncodeStatus(r.id, Status::OpUnsupported, "operation not supported");
  }
}

SftpServer::OpenHandle* SftpServer::find(const std::string& handle) {
  const auto it = handles_.find(handle);
  return it == handles_.end() ? nullptr : &it->second;
}

// Names come from a counter that only grows, so the name of a closed handle is not handed out
// again.
std::string SftpServer::addHandle(OpenHandle handle, uint32_t id) {
  std::string name = std::to_string(nextHandle_++);
  handles_.emplace(name, std::move(handle));
  return sftp::EncodeHandle(id, name);
}

std::string SftpServer::open(const sftp::Request& r) {
  // Checked before opening, so a refused request opens nothing.
  if (handles_.size() >= sftp::kMaxOpenHandles)
    return sftp::EncodeStatus(r.id, Status::Failure, "too many open handles");
  std::unique_ptr<SftpFile> file;
  // Creation permissions default to 0666 when the client sends none, masked to 07777.
  const FsStatus status = files_->Open(r.path, r.openFlags, r.attrs.permissions.value_or(0666) & 07777, file);
  if (!status.ok()) return reply(r.id, status);
  return addHandle({.file = std::move(file)}, r.id);
}

std::string SftpServer::close(const sftp::Request& r) {
  const auto it = handles_.find(r.handle);
  if (it == handles_.end()) return invalidHandle(r.id);
  // A handle holds a file or a directory, and whichever is set is closed. The handle is erased
  // even when the close fails, so its name is invalid afterwards either way.
  const FsStatus status = it->second.file ? it->second.file->Close() : it->second.directory->Close();
  handles_.erase(it);
  return reply(r.id, status);
}

void SftpServer::read(const sftp::Request& r, sftp::ReplyBuffer& replies) {
  OpenHandle* handle = find(r.handle);
  if (handle == nullptr || !handle->file) {
    replies.Append(invalidHandle(r.id));
    return;
  }
  // Offsets beyond LLONG_MAX are answered as end of file without touching the file, so only
  // offsets that fit a signed 64-bit value reach ReadAt.
  if (r.offset > static_cast<uint64_t>(LLONG_MAX)) {
    replies.Append(sftp::EncodeStatus(r.id, Status::Eof, "End of file"));
    return;
  }
  // The client's length is capped at kMaxReadLength; a short read is answered as it is.
  const std::span<char> data = replies.StartData(r.id, std::min(r.length, sftp::kMaxReadLength));
  std::size_t n = 0;
  const FsStatus status = handle->file->ReadAt(r.offset, data, n);
  // Only a successful read of at least one byte keeps the data reply; zero bytes means end of
  // file.
  if (status.ok() && n > 0) {
    replies.FinishData(n);
    return;
  }
  // The reserved reply is withdrawn before the status is appended, since nothing may be appended
  // while a data reply is open.
  replies.DropData();
  replies.Append(status.ok() ? sftp::EncodeStatus(r.id, Status::Eof, "End of file") : reply(r.id, status));
}

std::string SftpServer::write(const sftp::Request& r) {
  OpenHandle* handle = find(r.handle);
  if (handle == nullptr || !handle->file) return invalidHandle(r.id);
  // Offsets beyond LLONG_MAX fail here rather than reach WriteAt.
  if (r.offset > static_cast<uint64_t>(LLONG_MAX)) return sftp::EncodeStatus(r.id, Status::Failure, "bad offset");
  return reply(r.id, handle->file->WriteAt(r.offset, r.data));
}

std::string SftpServer::stat(const sftp::Request& r, bool follow) {
  sftp::Attributes attrs;
  const FsStatus status = files_->Stat(r.path, follow, attrs);
  return status.ok() ? sftp::EncodeAttrs(r.id, attrs) : reply(r.id, status);
}

std::string SftpServer::fstat(const sftp::Request& r) {
  OpenHandle* handle = find(r.handle);
  if (handle == nullptr) return invalidHandle(r.id);
  sftp::Attributes attrs;
  const FsStatus status = handle->file ? handle->file->Stat(attrs) : handle->directory->Stat(attrs);
  return status.ok() ? sftp::EncodeAttrs(r.id, attrs) : reply(r.id, status);
}

std::string SftpServer::fsetstat(const sftp::Request& r) {
  OpenHandle* handle = find(r.handle);
  if (handle == nullptr) return invalidHandle(r.id);
  return reply(r.id, handle->file ? handle->file->SetAttributes(r.attrs) : handle->directory->SetAttributes(r.attrs));
}

std::string SftpServer::opendir(const sftp::Request& r) {
  if (handles_.size() >= sftp::kMaxOpenHandles)
    return sftp::EncodeStatus(r.id, Status::Failure, "too many open handles");
  std::unique_ptr<SftpDirectory> directory;
  const FsStatus status = files_->OpenDirectory(r.path, directory);
  if (!status.ok()) return reply(r.id, status);
  return addHandle({.directory = std::move(directory)}, r.id);
}

std::string SftpServer::readdir(const sftp::Request& r) {
  OpenHandle* handle = find(r.handle);
  if (handle == nullptr || !handle->directory) return invalidHandle(r.id);
  const int year = currentYear();
  std::vector<sftp::NameEntry> entries;
  // Gathers up to kMaxNamesPerReply entries. A failure before any entry is returned as its status;
  // a failure after some ends the batch with what was gathered.
  while (entries.size() < sftp::kMaxNamesPerReply) {
    std::optional<FsEntry> next;
    const FsStatus status = handle->directory->Next(next);
    if (!status.ok()) {
      if (entries.empty()) return reply(r.id, status);
      break;
    }
    if (!next) break;
    // The name is moved into entry, so LongName reads it from entry rather than from next.
    sftp::NameEntry entry{.name = std::move(next->name), .attrs = next->attrs};
    entry.longName = sftp::LongName(entry, next->links, next->owner, next->group, year);
    entries.push_back(std::move(entry));
  }
  // Nothing left to list gives end of directory.
  if (entries.empty()) return sftp::EncodeStatus(r.id, Status::Eof, "End of directory");
  return sftp::EncodeName(r.id, entries);
}

std::string SftpServer::realpath(const sftp::Request& r) {
  std::string resolved;
  const FsStatus status = files_->RealPath(r.path, resolved);
  return status.ok() ? oneName(r.id, resolved) : reply(r.id, status);
}

std::string SftpServer::readlink(const sftp::Request& r) {
  std::string target;
  const FsStatus status = files_->ReadLink(r.path, target);
  return status.ok() ? oneName(r.id, target) : reply(r.id, status);
}

}  // namespace corvane::ssh
