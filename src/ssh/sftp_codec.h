#pragma once
// The SFTP version 3 wire format (draft-ietf-secsh-filexfer-02) as the server speaks it:
// splitting the client's byte stream into packets, decoding requests, encoding replies
// and attributes, and the path and listing texts. Pure: no I/O, no logging. Every length
// read from the peer is checked against what is left before it is used.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::ssh::sftp {

// The largest packet accepted from a client (OpenSSH's own server takes the same).
inline constexpr uint32_t kMaxPacketLength = 256 * 1024;
// The most bytes one read reply carries, whatever the client asked for; clients take a
// short read and ask again.
inline constexpr uint32_t kMaxReadLength = 64 * 1024;
// The most files and directories one client holds open at once.
inline constexpr std::size_t kMaxOpenHandles = 256;
// The most entries one directory-read reply carries.
inline constexpr std::size_t kMaxNamesPerReply = 100;

enum class Type : uint8_t {
  Init = 1,
  Version = 2,
  Open = 3,
  Close = 4,
  Read = 5,
  Write = 6,
  Lstat = 7,
  Fstat = 8,
  Setstat = 9,
  Fsetstat = 10,
  Opendir = 11,
  Readdir = 12,
  Remove = 13,
  Mkdir = 14,
  Rmdir = 15,
  Realpath = 16,
  Stat = 17,
  Rename = 18,
  Readlink = 19,
  Symlink = 20,
  Status = 101,
  Handle = 102,
  Data = 103,
  Name = 104,
  Attrs = 105,
  Extended = 200,
};

enum class Status : uint32_t {
  Ok = 0,
  Eof = 1,
  NoSuchFile = 2,
  PermissionDenied = 3,
  Failure = 4,
  BadMessage = 5,
  OpUnsupported = 8,
};

// Open flags of an open request.
inline constexpr uint32_t kOpenRead = 0x01;
inline constexpr uint32_t kOpenWrite = 0x02;
inline constexpr uint32_t kOpenAppend = 0x04;
inline constexpr uint32_t kOpenCreate = 0x08;
inline constexpr uint32_t kOpenTruncate = 0x10;
inline constexpr uint32_t kOpenExclusive = 0x20;

// Attribute flags.
inline constexpr uint32_t kAttrSize = 0x01;
inline constexpr uint32_t kAttrUidGid = 0x02;
inline constexpr uint32_t kAttrPermissions = 0x04;
inline constexpr uint32_t kAttrTimes = 0x08;
inline constexpr uint32_t kAttrExtended = 0x80000000;

struct Attributes {
  std::optional<uint64_t> size;
  std::optional<uint32_t> uid;  // uid and gid travel together
  std::optional<uint32_t> gid;
  std::optional<uint32_t> permissions;  // the full mode word (type and permission bits)
  std::optional<uint32_t> atime;        // atime and mtime travel together
  std::optional<uint32_t> mtime;
  bool operator==(const Attributes&) const = default;
};

// One decoded request. Which fields are filled depends on type: path (and target for
// rename and symlink), handle, offset and length (read), data (write), openFlags (open),
// attrs (open, setstat, fsetstat, mkdir), version (init, which has no id).
struct Request {
  Type type = Type::Init;
  uint32_t id = 0;
  uint32_t version = 0;
  std::string path;
  std::string target;
  std::string handle;
  uint64_t offset = 0;
  uint32_t length = 0;
  uint32_t openFlags = 0;
  std::string data;
  Attributes attrs;
};

// The outcome of decoding one packet: a request, or a malformed one (with its id when
// that much could be read, so that it can still be answered).
struct Decoded {
  std::optional<Request> request;
  std::optional<uint32_t> malformedId;
};

// Decodes one packet body (type byte onwards). A type this server does not know decodes
// as a request of that type with only its id.
Decoded DecodeRequest(std::span<const uint8_t> body);

// Collects the client's bytes and hands out whole packets.
class PacketFramer {
 public:
  enum class Next { Packet, NeedMore, TooLong };
  void Append(std::span<const uint8_t> bytes);
  // The next whole packet's body into body; TooLong when a packet announces more than
  // kMaxPacketLength (the stream cannot be resynchronised after that).
  Next Take(std::string& body);
  std::size_t Buffered() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;
};

// Outgoing packets laid end to end, ready for one write. Its storage is kept when it is
// cleared, so a steady transfer neither allocates nor moves bytes, and room it grows by
// is left unset: a data reply's bytes are read from the file straight into place.
class ReplyBuffer {
 public:
  void Append(std::string_view packet);
  // Lays out a data reply for id with room for up to capacity data bytes and returns that
  // room; FinishData then says how many of them were filled, or DropData takes it back.
  // Nothing else may be appended in between.
  std::span<char> StartData(uint32_t id, std::size_t capacity);
  void FinishData(std::size_t filled);
  void DropData();

  std::string_view Bytes() const { return {storage_.get(), size_}; }
  bool Empty() const { return size_ == 0; }
  // Forgets the packets and keeps the storage, up to what a busy download grows it to (64
  // reads outstanding at the largest size, doubled by the growth); more, taken by a burst
  // of requests, is freed.
  void Clear();

 private:
  // Room for more bytes past size_, without setting them.
  char* grow(std::size_t more);

  std::unique_ptr<char[]> storage_;  // unset until written, unlike a string's bytes
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t dataStart_ = 0;  // where the data reply being filled starts
};

// Reply encoders: each returns a whole packet, length prefix included.
std::string EncodeVersion(uint32_t version);
std::string EncodeStatus(uint32_t id, Status status, std::string_view message);
std::string EncodeHandle(uint32_t id, std::string_view handle);
std::string EncodeData(uint32_t id, std::string_view data);
std::string EncodeAttrs(uint32_t id, const Attributes& attrs);
struct NameEntry {
  std::string name;
  std::string longName;
  Attributes attrs;
};
std::string EncodeName(uint32_t id, std::span<const NameEntry> entries);

// The attribute block alone (flags word and the fields it announces).
std::string EncodeAttributes(const Attributes& attrs);

// A client path on this system: an absolute path as given, a relative (or empty) one
// under root; then ".", ".." and repeated separators resolved by text alone (".." never
// climbs above "/").
std::string JoinPath(std::string_view root, std::string_view path);

// The "ls -l" line of a directory entry: mode letters, link count, owner, group, size,
// modification date (mtime, UTC; the year in place of the time when it is not nowYear)
// and name.
std::string LongName(const NameEntry& entry, uint32_t links, std::string_view owner, std::string_view group,
                     int nowYear);

}  // namespace corvane::ssh::sftp
