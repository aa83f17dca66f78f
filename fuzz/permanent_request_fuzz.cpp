// Fuzz target: the target request line a permanent tunnel's destination reads (in pieces
// of a size the input chooses), judged against a fixed set of allowed targets. Checks:
// - only a line ended by a line feed is ever allowed, and nothing after it is consumed;
// - an allowed request has a port in 1..65535 and a target the list admits;
// - the verdict's answer is one of the four lines of the protocol;
// - a request the source would write for the judged host and port reads back the same.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "byte_stream.h"
#include "fuzz_check.h"
#include "permanent/target_match.h"
#include "permanent/target_request.h"

namespace {

using namespace corvane;
using namespace corvane::permanent;
using fuzz::Check;
using fuzz::ReadRest;

constexpr std::size_t kMaxInput = 2048;

const std::vector<AllowedTarget>& allowed() {
  static const std::vector<AllowedTarget> targets = {
      {"*.corp.example", "*"}, {"10.0.0.0/8", "22"}, {"db.example", "5432"}, {"fd00::/8", "*"}, {"192.0.2.1", "443"}};
  return targets;
}

bool isAnswer(std::string_view answer) {
  return answer == "OK\n" || answer == "ERROR failed to read target\n" || answer == "ERROR invalid port\n" ||
         answer == "ERROR target not allowed\n";
}

Awaitable<void> judge(Stream& stream, std::string_view input) {
  const TargetRequest request = co_await readTargetRequest(stream, allowed());
  Check(isAnswer(request.Answer()), "an answer outside the protocol");
  const std::size_t end = input.find('\n');
  if (end == std::string_view::npos) {
    Check(request.verdict == TargetRequest::Verdict::kUnreadable, "a request judged without a line feed");
    co_return;
  }
  if (request.verdict == TargetRequest::Verdict::kUnreadable) co_return;
  const std::string rest = co_await ReadRest(stream);
  Check(rest == input.substr(end + 1), "bytes after the request line consumed or changed");
  if (request.verdict == TargetRequest::Verdict::kInvalidPort) {
    Check(request.port < 1 || request.port > 65535, "a valid port refused as invalid");
    co_return;
  }
  Check(request.port >= 1 && request.port <= 65535, "an invalid port judged on its target");
  const int port = static_cast<int>(request.port);
  const bool admitted = IsTargetAllowed(allowed(), request.host, port);
  Check(admitted == (request.verdict == TargetRequest::Verdict::kAllowed), "verdict disagrees with the list");
  // What the source writes for this host and port is read back as the same request.
  const std::string line = FormatTargetRequest(request.host, port);
  std::string again;
  bool checked = false;
  fuzz::ReadFromPeer(line, line.size(), [&](Stream& s) -> Awaitable<void> {
    const TargetRequest reread = co_await readTargetRequest(s, allowed());
    Check(reread.host == request.host && reread.port == request.port && reread.verdict == request.verdict,
          "a formatted request reads back differently");
    checked = true;
  });
  Check(checked, "the formatted request was not read");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 8;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, std::min<std::size_t>(size - 1, kMaxInput));
  fuzz::ReadFromPeer(input, chunk, [input](Stream& stream) { return judge(stream, input); });
  return 0;
}
