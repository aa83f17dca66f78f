/*
 * Turns the client's byte stream into SFTP requests, and replies into wire bytes. PacketFramer
 * buffers incoming bytes and hands out bodies split by their length prefixes. DecodeRequest walks
 * each body with a Reader that checks bounds on every read. The Encode functions build replies
 * with a Writer that fills in its length prefix last. ReplyBuffer lays finished replies end to end
 * and lets a data reply be opened by StartData, filled in place by the caller, then closed by
 * FinishData or withdrawn by DropData; JoinPath and LongName produce the path and listing texts.
 */
#include "ssh/sftp_codec.h"

#include <boost/endian/conversion.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <vector>

namespace corvane::ssh::sftp {

namespace {

// Reads big-endian fields from a packet body; every read checks what is left.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  bool U8(uint8_t& out) {
    // pos_ never passes the size, so the subtraction cannot wrap; comparing what is left, rather
    // than pos_ plus the width, also keeps the sum from overflowing.
    if (bytes_.size() - pos_ < 1) return false;
    out = bytes_[pos_++];
    return true;
  }
  bool U32(uint32_t& out) {
    if (bytes_.size() - pos_ < 4) return false;
    out = boost::endian::load_big_u32(bytes_.data() + pos_);
    pos_ += 4;
    return true;
  }
  bool U64(uint64_t& out) {
    if (bytes_.size() - pos_ < 8) return false;
    out = boost::endian::load_big_u64(bytes_.data() + pos_);
    pos_ += 8;
    return true;
  }
  bool String(std::string& out) {
    uint32_t length = 0;
    // Comparing the remainder to length, rather than pos_ + length to the size, holds even for a
    // length near 2^32.
    if (!U32(length) || bytes_.size() - pos_ < length) return false;
    out.assign(reinterpret_cast<const char*>(bytes_.data() + pos_), length);
    pos_ += length;
    return true;
  }
  bool Attrs(Attributes& out) {
    uint32_t flags = 0;
    if (!U32(flags)) return false;
    // emplace sets the optional before the read, so after a failure the field is present but
    // unfilled; DecodeRequest then drops the whole request and keeps only its id.
    if ((flags & kAttrSize) != 0 && !U64(out.size.emplace())) return false;
    // One flag covers both fields, so uid and gid are always read as a pair, and atime and mtime
    // below likewise.
    if ((flags & kAttrUidGid) != 0 && (!U32(out.uid.emplace()) || !U32(out.gid.emplace()))) return false;
    if ((flags & kAttrPermissions) != 0 && !U32(out.permissions.emplace())) return false;
    if ((flags & kAttrTimes) != 0 && (!U32(out.atime.emplace()) || !U32(out.mtime.emplace()))) return false;
    if ((flags & kAttrExtended) != 0) {
      uint32_t count = 0;
      if (!U32(count)) return false;
      // Extended pairs are read past and ignored; each needs at least 8 bytes, so a
      // huge count fails on the bytes that are not there.
      std::string ignored;
      for (uint32_t i = 0; i < count; ++i) {
        if (!String(ignored) || !String(ignored)) return false;
      }
    }
    return true;
  }

 private:
  std::span<const uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Appends the value most significant byte first; e.g. a uint32_t of 0x0102 appends 00 00 01 02.
template <class Unsigned>
void appendBig(std::string& out, Unsigned value) {
  const Unsigned big = boost::endian::native_to_big(value);
  out.append(reinterpret_cast<const char*>(&big), sizeof big);
}

// Builds one packet, or (untyped) a bare field block. A packet's length prefix is
// reserved up front and filled in at the end, so the packet is never copied.
class Writer {
 public:
  Writer() = default;
  explicit Writer(Type type) : framed_(true) {
    // Four zero bytes hold the length's place until Take, and the type byte written next counts
    // toward that length.
    out_.assign(4, '\0');
    U8(static_cast<uint8_t>(type));
  }
  Writer& U8(uint8_t value) {
    out_.push_back(static_cast<char>(value));
    return *this;
  }
  Writer& U32(uint32_t value) {
    appendBig(out_, value);
    return *this;
  }
  Writer& U64(uint64_t value) {
    appendBig(out_, value);
    return *this;
  }
  Writer& String(std::string_view value) {
    U32(static_cast<uint32_t>(value.size()));
    out_.append(value);
    return *this;
  }
  Writer& Raw(std::string_view value) {
    out_.append(value);
    return *this;
  }
  // The packet with its length prefix (typed writers), or the bare fields; the writer is
  // spent afterwards.
  std::string Take() {
    // The prefix counts everything after itself; e.g. a version reply is 4 + 1 type + 4 version =
    // 9 bytes, so the prefix stores 5.
    if (framed_) boost::endian::store_big_u32(reinterpret_cast<uint8_t*>(out_.data()), out_.size() - 4);
    return std::move(out_);
  }

 private:
  bool framed_ = false;
  std::string out_;
};

// A data reply's fixed part: length, type, id, data length.
constexpr std::size_t kDataHeaderSize = 4 + 1 + 4 + 4;

// Reads the fields that follow the id for r.type, in wire order, and returns false as soon as one
// runs past the body; bytes after the last field are left unread and not checked.
bool decodeFields(Reader& in, Request& r) {
  switch (r.type) {
    case Type::Open:
      return in.String(r.path) && in.U32(r.openFlags) && in.Attrs(r.attrs);
    case Type::Close:
    case Type::Fstat:
    case Type::Readdir:
      return in.String(r.handle);
    case Type::Read:
      return in.String(r.handle) && in.U64(r.offset) && in.U32(r.length);
    case Type::Write:
      return in.String(r.handle) && in.U64(r.offset) && in.String(r.data);
    case Type::Lstat:
    case Type::Stat:
    case Type::Opendir:
    case Type::Remove:
    case Type::Rmdir:
    case Type::Realpath:
    case Type::Readlink:
      return in.String(r.path);
    case Type::Setstat:
    case Type::Mkdir:
      return in.String(r.path) && in.Attrs(r.attrs);
    case Type::Fsetstat:
      return in.String(r.handle) && in.Attrs(r.attrs);
    case Type::Rename:
    case Type::Symlink:
      return in.String(r.path) && in.String(r.target);
    default:
      return true;  // unknown: only its id is needed to refuse it
  }
}

// Maps the file-type bits of a mode word (mask 0170000) to the first letter of an ls line:
// directory, link, character device, block device, pipe or socket; anything else, regular files
// included, gives '-'.
char typeLetter(uint32_t mode) {
  switch (mode & 0170000) {
    case 0040000:
      return 'd';
    case 0120000:
      return 'l';
    case 0020000:
      return 'c';
    case 0060000:
      return 'b';
    case 0010000:
      return 'p';
    case 0140000:
      return 's';
    default:
      return '-';
  }
}

std::string modeLetters(uint32_t mode) {
  std::string text(1, typeLetter(mode));
  constexpr std::array<char, 3> kLetters = {'r', 'w', 'x'};
  // Walks bits 8 down to 0 (owner, group, other), so (8 - bit) % 3 picks r, w, x in turn; e.g.
  // mode 0755 gives rwxr-xr-x.
  for (int bit = 8; bit >= 0; --bit) text.push_back((mode & (1U << bit)) != 0 ? kLetters[(8 - bit) % 3] : '-');
  // Set-user-id takes the owner execute letter at index 3: 's' when execute is also set, 'S' when
  // not; set-group-id and sticky do the same at 6 and 9, e.g. 04755 gives -rwsr-xr-x.
  if ((mode & 04000) != 0) text[3] = (mode & 0100) != 0 ? 's' : 'S';
  if ((mode & 02000) != 0) text[6] = (mode & 0010) != 0 ? 's' : 'S';
  if ((mode & 01000) != 0) text[9] = (mode & 0001) != 0 ? 't' : 'T';
  return text;
}

}  // namespace

// An empty body, an init without its version, or a body that ends before the id gives an empty
// Decoded that cannot be answered. Once the id is read, a failure in the later fields is reported
// with that id.
Decoded DecodeRequest(std::span<const uint8_t> body) {
  Reader in(body);
  uint8_t type = 0;
  if (!in.U8(type)) return {};
  Request r;
  // Any type byte is accepted; values the switch below does not know go through decodeFields'
  // default and carry just an id.
  r.type = static_cast<Type>(type);
  if (r.type == Type::Init) {
    if (!in.U32(r.version)) return {};
    return {.request = std::move(r)};
  }
  if (!in.U32(r.id)) return {};
  if (!decodeFields(in, r)) return {.malformedId = r.id};
  return {.request = std::move(r)};
}

void PacketFramer::Append(std::span<const uint8_t> bytes) {
  // When every buffered byte has been taken, the buffer is emptied first, so the new bytes do not
  // sit behind consumed ones.
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  buffer_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

PacketFramer::Next PacketFramer::Take(std::string& body) {
  if (Buffered() < 4) return Next::NeedMore;
  const auto* p = reinterpret_cast<const uint8_t*>(buffer_.data() + start_);
  const uint32_t length = boost::endian::load_big_u32(p);
  // The limit is checked before waiting for the body, so an oversized announcement fails at once
  // instead of buffering up to its length.
  if (length > kMaxPacketLength) return Next::TooLong;
  // Buffered() is at least 4 here, so the subtraction cannot wrap.
  if (Buffered() - 4 < length) return Next::NeedMore;
  body.assign(buffer_, start_ + 4, length);
  start_ += 4 + length;
  // Consumed bytes are erased only once they pass half the buffer, so the cost of moving the rest
  // is spread over many packets instead of paid on each one.
  if (start_ > buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  return Next::Packet;
}

std::string EncodeAttributes(const Attributes& a) {
  uint32_t flags = 0;
  if (a.size) flags |= kAttrSize;
  // uid and gid share one flag, so a lone uid or gid is not sent at all; atime and mtime follow
  // the same rule.
  if (a.uid && a.gid) flags |= kAttrUidGid;
  if (a.permissions) flags |= kAttrPermissions;
  if (a.atime && a.mtime) flags |= kAttrTimes;
  Writer w;
  w.U32(flags);
  if (a.size) w.U64(*a.size);
  if ((flags & kAttrUidGid) != 0) w.U32(*a.uid).U32(*a.gid);
  if (a.permissions) w.U32(*a.permissions);
  if ((flags & kAttrTimes) != 0) w.U32(*a.atime).U32(*a.mtime);
  // An untyped Writer, so the block comes back without a length prefix, ready to be embedded with
  // Raw.
  return w.Take();
}

std::string EncodeVersion(uint32_t version) { return Writer(Type::Version).U32(version).Take(); }

std::string EncodeStatus(uint32_t id, Status status, std::string_view message) {
  return Writer(Type::Status).U32(id).U32(static_cast<uint32_t>(status)).String(message).String("en").Take();
}

std::string EncodeHandle(uint32_t id, std::string_view handle) {
  return Writer(Type::Handle).U32(id).String(handle).Take();
}

std::string EncodeData(uint32_t id, std::string_view data) { return Writer(Type::Data).U32(id).String(data).Take(); }

std::string EncodeAttrs(uint32_t id, const Attributes& attrs) {
  return Writer(Type::Attrs).U32(id).Raw(EncodeAttributes(attrs)).Take();
}

std::string EncodeName(uint32_t id, std::span<const NameEntry> entries) {
  Writer w(Type::Name);
  w.U32(id).U32(static_cast<uint32_t>(entries.size()));
  // Each entry is its short name, its long listing line, then its attribute block.
  for (const NameEntry& e : entries) w.String(e.name).String(e.longName).Raw(EncodeAttributes(e.attrs));
  return w.Take();
}

void ReplyBuffer::Append(std::string_view packet) {
  // grow may move the storage, so the pointer is taken only after it, and size_ is advanced once
  // the bytes are in place.
  char* at = grow(packet.size());
  std::copy(packet.begin(), packet.end(), at);
  size_ += packet.size();
}

// Records where this reply starts and reserves room for header plus capacity without advancing
// size_, so the room belongs to no packet until FinishData. The two length fields stay unset,
// because the filled count is not yet known.
std::span<char> ReplyBuffer::StartData(uint32_t id, std::size_t capacity) {
  dataStart_ = size_;
  char* at = grow(kDataHeaderSize + capacity);
  // After the 4-byte length, offset 4 is the type byte and offsets 5 to 8 hold the request id.
  at[4] = static_cast<char>(Type::Data);
  boost::endian::store_big_u32(reinterpret_cast<uint8_t*>(at + 5), id);
  return {at + kDataHeaderSize, capacity};
}

void ReplyBuffer::FinishData(std::size_t filled) {
  auto* at = reinterpret_cast<uint8_t*>(storage_.get() + dataStart_);
  // The packet length counts type, id and data-length fields plus the data; e.g. filled 100 stores
  // 9 + 100 = 109, and the data length at offset 9 stores 100.
  boost::endian::store_big_u32(at, static_cast<uint32_t>(kDataHeaderSize - 4 + filled));
  boost::endian::store_big_u32(at + 9, static_cast<uint32_t>(filled));
  // The unfilled part of the room is cut off, so the next packet follows the data directly.
  size_ = dataStart_ + kDataHeaderSize + filled;
}

// Puts size_ back to where StartData began; the reserved bytes stay in storage and the next append
// overwrites them.
void ReplyBuffer::DropData() { size_ = dataStart_; }

void ReplyBuffer::Clear() {
  // With a 13-byte header and 65536-byte reads this is 2 * 64 * 65549 = 8,390,272 bytes.
  constexpr std::size_t kKeptCapacity = 2 * 64 * (kDataHeaderSize + kMaxReadLength);
  size_ = 0;
  if (capacity_ > kKeptCapacity) {
    storage_.reset();
    capacity_ = 0;
  }
}

char* ReplyBuffer::grow(std::size_t more) {
  // The new capacity at least doubles, so growth copies are amortised; e.g. capacity 0 plus 100
  // gives 100, then 60 more at size 100 gives max(160, 200) = 200.
  if (capacity_ - size_ < more) {
    const std::size_t capacity = std::max(size_ + more, 2 * capacity_);
    // The new bytes are left unset, so growing costs only the copy of the size_ bytes in use.
    auto storage = std::make_unique_for_overwrite<char[]>(capacity);
    std::copy_n(storage_.get(), size_, storage.get());
    storage_ = std::move(storage);
    capacity_ = capacity;
  }
  return storage_.get() + size_;
}

std::string JoinPath(std::string_view root, std::string_view path) {
  std::string joined;
  // A relative or empty path gets root and a separator in front; an absolute path ignores root.
  if (path.empty() || path.front() != '/') {
    joined.assign(root);
    joined.push_back('/');
  }
  joined.append(path);
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  // Splits on '/', drops empty parts and '.', and lets '..' remove the last kept part; e.g. root
  // /home/a with path ../b//./c yields /home/b/c.
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    // After the last part rest becomes empty, which ends the loop.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const std::string_view part : parts) {
    out.push_back('/');
    out.append(part);
  }
  // When no parts are left, as for "/..", the result is "/".
  return out.empty() ? "/" : out;
}

std::string LongName(const NameEntry& entry, uint32_t links, std::string_view owner, std::string_view group,
                     int nowYear) {
  // Missing permissions or mtime fall back to 0, shown as ---------- and the epoch date.
  const uint32_t mode = entry.attrs.permissions.value_or(0);
  const std::time_t mtime = entry.attrs.mtime.value_or(0);
  std::tm when{};
#if defined(_WIN32)
  gmtime_s(&when, &mtime);
#else
  ::gmtime_r(&mtime, &when);
#endif
  std::array<char, 32> date{};
  // The day-of-time form and the year form are both 12 characters, since the year form has two
  // spaces before the year, so the columns line up.
  const char* format = when.tm_year + 1900 == nowYear ? "%b %e %H:%M" : "%b %e  %Y";
  // strftime returns 0 when the text does not fit, leaving the date empty; otherwise the
  // terminator goes right after the text.
  date[std::strftime(date.data(), date.size(), format, &when)] = '\0';
  // Links are right-aligned in 3 columns, owner and group left-aligned in 8 and size right-aligned
  // in 8; longer values widen the line rather than being cut.
  return fmt::format("{} {:>3} {:<8} {:<8} {:>8} {} {}", modeLetters(mode), links, owner, group,
                     entry.attrs.size.value_or(0), date.data(), entry.name);
}

}  // namespace corvane::ssh::sftp
