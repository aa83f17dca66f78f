#include "files/command.h"

#include <array>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <utility>

#include "files/file_client.h"
#include "files/listing.h"

namespace corvane::devstack {

namespace {

struct CommandShape {
  std::string_view name;
  std::size_t operands;
};

constexpr std::array<CommandShape, 5> kCommands = {
    {{"list", 1}, {"stat", 1}, {"list-drives", 0}, {"download", 2}, {"upload", 2}}};

Result<uint16_t> parsePort(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    return Errorf("invalid port \"{}\"", text);
  }
  return static_cast<uint16_t>(value);
}

Awaitable<Error> download(FileClient& client, std::string remote, std::string local, std::string& output) {
  const std::string partial = local + ".part";
  uint64_t bytes = 0;
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out) co_return Errorf("cannot create {}", partial);
    auto result = co_await client.Download(remote, out);
    out.close();
    std::error_code ignored;
    if (!result.ok()) {
      std::filesystem::remove(partial, ignored);
      co_return result.error();
    }
    if (!out) {
      std::filesystem::remove(partial, ignored);
      co_return Errorf("failed to write {}", partial);
    }
    bytes = *result;
  }
  std::error_code ec;
  std::filesystem::rename(partial, local, ec);
  if (ec) co_return Errorf("cannot rename {} to {}: {}", partial, local, ec.message());
  output += fmt::format("{} bytes from {} to {}\n", bytes, remote, local);
  co_return Error{};
}

Awaitable<Error> upload(FileClient& client, std::string local, std::string remote, std::string& output) {
  std::ifstream in(local, std::ios::binary);
  if (!in) co_return Errorf("cannot open {}", local);
  auto result = co_await client.Upload(in, remote);
  if (!result.ok()) co_return result.error();
  output += fmt::format("{} bytes from {} to {}\n", *result, local, remote);
  co_return Error{};
}

}  // namespace

Result<FilesCommand> ParseFilesCommand(const std::vector<std::string>& args) {
  FilesCommand command;
  std::size_t i = 0;
  if (i + 1 < args.size() && args[i] == "--port") {
    auto port = parsePort(args[i + 1]);
    if (!port.ok()) return port.error();
    command.port = *port;
    i += 2;
  }
  if (command.port == 0) return Error::New("--port PORT is required");
  if (i == args.size()) return Error::New("no command");
  command.name = args[i++];
  command.operands.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  for (const auto& shape : kCommands) {
    if (shape.name != command.name) continue;
    if (command.operands.size() != shape.operands) {
      return Errorf("{} takes {} argument(s), got {}", command.name, shape.operands, command.operands.size());
    }
    return command;
  }
  return Errorf("unknown command \"{}\"", command.name);
}

Awaitable<Error> RunFilesCommand(FilesCommand command, std::string& output) {
  auto opened = co_await FileClient::Open(command.port);
  if (!opened.ok()) co_return opened.error();
  FileClient& client = **opened;
  const auto& operands = command.operands;
  if (command.name == "list") {
    auto files = co_await client.List(operands[0]);
    if (!files.ok()) co_return files.error();
    for (const auto& info : *files) output += FormatFileLine(info, info.Name) + "\n";
  } else if (command.name == "stat") {
    auto info = co_await client.Stat(operands[0]);
    if (!info.ok()) co_return info.error();
    output += FormatFileLine(*info, info->Path) + "\n";
  } else if (command.name == "list-drives") {
    auto drives = co_await client.ListDrives();
    if (!drives.ok()) co_return drives.error();
    for (const auto& drive : *drives) output += FormatDriveLine(drive) + "\n";
  } else if (command.name == "download") {
    co_return co_await download(client, operands[0], operands[1], output);
  } else if (command.name == "upload") {
    co_return co_await upload(client, operands[0], operands[1], output);
  }
  co_return Error{};
}

}  // namespace corvane::devstack
