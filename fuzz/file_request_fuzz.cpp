// Fuzz target: a file-transfer stream's requests, read by the message reader (in pieces
// of a size the input chooses, under the service's limits or small ones), decoded as
// requests, their paths put through the path rules and the drive table. Checks:
// - no value comes back beyond the reader's element and depth limits;
// - a path the rules accept is normalised: a drive letter, a "/" after it, no empty, "."
//   or ".." element, within the length limit, and the rules accept it again unchanged;
// - a path accepted for a change is accepted for reading in the same form;
// - a drive path maps to a native path and back to itself.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "byte_stream.h"
#include "fileserver/drive_table.h"
#include "fileserver/message_reader.h"
#include "fileserver/path_check.h"
#include "fileserver/protocol.h"
#include "fuzz_check.h"

namespace {

using namespace corvane;
using namespace corvane::fileserver;
using fuzz::Check;

constexpr ValueLimits kSmallLimits{4096, 64, 8};

// Elements (values and member names) of a value, and its depth of nested containers.
void measure(const boost::json::value& value, std::size_t depth, std::size_t& elements, std::size_t& maxDepth) {
  ++elements;
  if (const auto* array = value.if_array()) {
    maxDepth = std::max(maxDepth, depth + 1);
    for (const auto& element : *array) measure(element, depth + 1, elements, maxDepth);
  } else if (const auto* object = value.if_object()) {
    maxDepth = std::max(maxDepth, depth + 1);
    for (const auto& member : *object) {
      ++elements;
      measure(member.value(), depth + 1, elements, maxDepth);
    }
  }
}

bool isNormalised(std::string_view path) {
  if (path.size() < 3 || path[0] < 'A' || path[0] > 'Z' || path[1] != ':' || path[2] != '/') return false;
  if (path.size() == 3) return true;
  if (path.back() == '/') return false;
  std::size_t start = 3;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(start, end - start);
    if (element.empty() || element == "." || element == "..") return false;
    start = end + 1;
  }
  return true;
}

void checkPath(const DriveTable& drives, const std::string& path) {
  auto read = ValidatePath(path, false);
  auto write = ValidatePath(path, true);
  if (write.ok()) Check(read.ok() && *read == *write, "a path accepted for a change but not for reading");
  if (!read.ok()) return;
  Check(read->size() <= kMaxPathLength, "a normalised path beyond the length limit");
  Check(isNormalised(*read), "an accepted path is not in normal form");
  auto again = ValidatePath(*read, false);
  Check(again.ok() && *again == *read, "normalising an accepted path changes it");
  auto native = drives.ToNative(*read);
  if (!native.ok()) return;
  auto back = drives.ToDrivePath(*native);
  Check(back.ok() && *back == *read, "a drive path does not map back to itself");
}

Awaitable<void> readRequests(Stream& stream, ValueLimits limits, const DriveTable& drives) {
  MessageReader reader(stream, limits);
  for (;;) {
    NextValue next = co_await reader.Next();
    if (next.error || next.endOfStream) co_return;
    std::size_t elements = 0;
    std::size_t depth = 0;
    measure(next.value, 0, elements, depth);
    Check(elements <= limits.maxElements, "a value beyond the element limit");
    Check(depth <= limits.maxDepth, "a value beyond the depth limit");
    auto request = DecodeFileMessage(next.value);
    if (!request.ok()) continue;
    checkPath(drives, request->Path);
    checkPath(drives, request->NewPath);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // One drive, the file system's root: every drive path of C has a native path.
  static const std::shared_ptr<const RootedDriveTable> drives = *RootedDriveTable::New({{'C', "/"}});
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64 * 64;
  const ValueLimits limits = (data[0] & 0x80) != 0 ? kSmallLimits : kRequestLimits;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  fuzz::ReadFromPeer(input, chunk, [&](Stream& stream) { return readRequests(stream, limits, *drives); });
  return 0;
}
