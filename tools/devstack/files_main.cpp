// devstack-files: the operator's file browser of the devstack. It connects to a
// session's operator port on the devstack jump proxy, opens a file-transfer stream and
// runs one command: list, stat, list-drives, download or upload. See README.md.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/format.h"
#include "files/command.h"

namespace {

using namespace corvane;
using namespace corvane::devstack;

// The whole exchange, from connecting to the last response.
constexpr auto kExchangeLimit = std::chrono::seconds(30);

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    std::fputs(std::string(kFilesUsage).c_str(), stdout);
    return 0;
  }
  auto command = ParseFilesCommand(args);
  if (!command.ok()) {
    std::fprintf(stderr, "devstack-files: %s\n%s", command.error().Text().c_str(), std::string(kFilesUsage).c_str());
    return 2;
  }

  asio::io_context io;
  std::string output;
  std::optional<Error> outcome;
  asio::co_spawn(io, RunFilesCommand(std::move(*command), output),
                 [&](std::exception_ptr, Error err) { outcome = std::move(err); });
  io.run_for(kExchangeLimit);
  if (!outcome) {
    std::fprintf(stderr, "devstack-files: no complete answer within %s\n", FormatDuration(kExchangeLimit).c_str());
    return 1;
  }
  std::fputs(output.c_str(), stdout);
  if (*outcome) {
    std::fprintf(stderr, "devstack-files: %s\n", outcome->Text().c_str());
    return 1;
  }
  return 0;
}
