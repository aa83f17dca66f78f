// devstack-agent: a small local agent. It serves the agent pipe (a Unix socket, a named
// pipe on Windows), accepts the subprocess's registration, prints every frame it
// receives and, given a script, sends control and feature messages and waits for what
// comes back.
//
//   devstack-agent SOCKET            serve and print, until SIGINT or SIGTERM
//   devstack-agent SOCKET SCRIPT     the same, running SCRIPT ("-": standard input)
//
// Script lines (blank lines and lines starting with "#" are skipped):
//   wait-register [SECONDS]      wait for the subprocess to register (default 30 s)
//   send TYPE [JSON]             send a message of TYPE with JSON as its data
//   expect TYPE [SECONDS]        wait for a message of TYPE (default 10 s) and print it
//   wait-file PATH [SECONDS]     wait until PATH exists (default 30 s): a test's signal
//   exit                         end the agent with code 0
// In JSON, ${now} becomes the current time in RFC 3339 and ${now-Ns} the time N seconds
// ago. A failed step prints "agent: FAILED ..." and ends the agent with code 1. After
// the last line the agent keeps serving until it is signalled.

#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "agent_listener.h"
#include "core/time.h"
#include "ipc/framing.h"
#include "ipc/message.h"

namespace {

using namespace corvane;

void printLine(const std::string& line) {
  std::printf("agent: %s\n", line.c_str());
  std::fflush(stdout);
}

// What the script sees of the subprocess: its connection and what it has sent.
struct Agent {
  explicit Agent(const asio::any_io_executor& executor) : arrived(executor) {}

  std::shared_ptr<Stream> registered;  // the connection that registered last
  std::deque<ipc::Message> inbox;      // received since the start, not yet expected
  asio::steady_timer arrived;          // cancelled whenever a message arrives

  void Notify() { arrived.cancel(); }
};

// The reply to "ipc_register": a Response whose data is a RegisterResponse.
Result<std::string> registrationReply(const ipc::Message& request) {
  boost::json::value data = {{"success", true}, {"agent_version", "devstack"}};
  boost::json::value response = {{"id", request.ID}, {"success", true}, {"data", data}};
  auto reply = ipc::NewMessage("ipc_register", "corvane-agent", request.Source, &response);
  if (!reply.ok()) return reply.error();
  reply->ID = request.ID;
  return ipc::EncodeMessage(*reply);
}

Awaitable<void> serveConnection(std::shared_ptr<Agent> agent, std::shared_ptr<Stream> stream) {
  ipc::FrameReader reader(*stream);
  printLine("subprocess connected");
  for (;;) {
    auto frame = co_await reader.ReadFrame();
    if (!frame.ok()) {
      printLine("connection ended: " + frame.error().Text());
      if (agent->registered == stream) agent->registered.reset();
      co_return;
    }
    auto message = ipc::DecodeMessage(*frame);
    if (!message.ok()) {
      printLine("undecodable frame: " + message.error().Text());
      continue;
    }
    printLine(message->Type + " from " + message->Source + " " + message->Data);
    if (message->Type == "ipc_register") {
      auto reply = registrationReply(*message);
      if (!reply.ok()) {
        printLine("cannot build the registration reply: " + reply.error().Text());
        co_return;
      }
      if (Error e = co_await ipc::WriteFrame(*stream, *reply)) {
        printLine("cannot send the registration reply: " + e.Text());
        co_return;
      }
      agent->registered = stream;
    }
    agent->inbox.push_back(std::move(*message));
    agent->Notify();
  }
}

Awaitable<void> acceptConnections(std::shared_ptr<Agent> agent, std::shared_ptr<devstack::AgentListener> listener) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await listener->Accept();
    if (!stream.ok()) {
      printLine("accept failed: " + stream.error().Text());
      co_return;
    }
    auto connection = std::make_shared<Stream>(std::move(*stream));
    asio::co_spawn(executor, serveConnection(agent, std::move(connection)), asio::detached);
  }
}

// ${now} and ${now-Ns} in text.
std::string expandTimes(const std::string& text) {
  static const std::regex kPlaceholder(R"(\$\{now(?:-(\d+)s)?\})");
  std::string out;
  auto begin = std::sregex_iterator(text.begin(), text.end(), kPlaceholder);
  std::size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    const auto position = static_cast<std::size_t>(m.position());
    out.append(text, last, position - last);
    auto when = std::chrono::system_clock::now();
    if (m[1].matched) when -= std::chrono::seconds(std::stoll(m[1].str()));
    out += FormatRFC3339Nano(Time::FromSystem(when));
    last = position + static_cast<std::size_t>(m.length());
  }
  out.append(text, last);
  return out;
}

// Waits until pred() holds or seconds pass.
template <class Pred>
Awaitable<bool> waitFor(Agent& agent, Pred pred, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    agent.arrived.expires_at(deadline);
    co_await agent.arrived.async_wait(kUseAwaitableTuple);
  }
  co_return true;
}

Awaitable<Error> sendMessage(Agent& agent, const std::string& type, const std::string& json) {
  if (!agent.registered) co_return Error::New("no registered subprocess");
  boost::json::value payload;
  const boost::json::value* data = nullptr;
  if (!json.empty()) {
    boost::system::error_code ec;
    payload = boost::json::parse(expandTimes(json), ec);
    if (ec) co_return Errorf("invalid JSON data: {}", ec.message());
    data = &payload;
  }
  auto message = ipc::NewMessage(type, "corvane-agent", "corvane-tunnels", data);
  if (!message.ok()) co_return message.error();
  const std::string frame = ipc::EncodeMessage(*message);
  auto stream = agent.registered;
  printLine("sent " + type + " id=" + message->ID + " " + message->Data);
  co_return co_await ipc::WriteFrame(*stream, frame);
}

// Runs one script line; an error ends the script.
Awaitable<Error> runStep(Agent& agent, const std::string& line, bool& exit) {
  std::istringstream words(line);
  std::string command;
  words >> command;
  if (command == "wait-register") {
    int seconds = 30;
    words >> seconds;
    auto registered = [&] { return agent.registered != nullptr; };
    const bool ok = co_await waitFor(agent, registered, seconds);
    if (!ok) co_return Errorf("no registration within {}s", seconds);
    co_return Error();
  }
  if (command == "send") {
    std::string type;
    words >> type;
    std::string json;
    std::getline(words >> std::ws, json);
    co_return co_await sendMessage(agent, type, json);
  }
  if (command == "expect") {
    std::string type;
    int seconds = 10;
    words >> type >> seconds;
    auto find = [&] {
      for (const auto& m : agent.inbox) {
        if (m.Type == type) return true;
      }
      return false;
    };
    const bool found = co_await waitFor(agent, find, seconds);
    if (!found) co_return Errorf("no {} within {}s", type, seconds);
    for (auto it = agent.inbox.begin(); it != agent.inbox.end(); ++it) {
      if (it->Type != type) continue;
      printLine("got " + type + " id=" + it->ID + " " + it->Data);
      agent.inbox.erase(it);
      break;
    }
    co_return Error();
  }
  if (command == "sleep") {
    int seconds = 1;
    words >> seconds;
    co_await waitFor(
        agent, [] { return false; }, seconds);
    co_return Error();
  }
  if (command == "wait-file") {
    std::string path;
    int seconds = 30;
    words >> path >> seconds;
    auto exists = [&] { return std::filesystem::exists(path); };
    const bool found = co_await waitFor(agent, exists, seconds);
    if (!found) co_return Errorf("no file {} within {}s", path, seconds);
    co_return Error();
  }
  if (command == "exit") {
    exit = true;
    co_return Error();
  }
  co_return Errorf("unknown command: {}", command);
}

// Runs the script; returns the agent's exit code, or nothing to keep serving.
Awaitable<std::optional<int>> runScript(std::shared_ptr<Agent> agent, std::string path) {
  std::ifstream file;
  std::istream* in = &std::cin;
  if (path != "-") {
    file.open(path);
    if (!file) {
      printLine("FAILED cannot read the script " + path);
      co_return 1;
    }
    in = &file;
  }
  std::string line;
  while (std::getline(*in, line)) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    line.erase(0, start);
    bool exit = false;
    const Error err = co_await runStep(*agent, line, exit);
    if (err) {
      printLine("FAILED " + line + ": " + err.Text());
      co_return 1;
    }
    if (exit) co_return 0;
  }
  printLine("script done");
  co_return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: devstack-agent SOCKET [SCRIPT|-]\n");
    return 2;
  }
  const std::string path = argv[1];
  asio::io_context io;
  auto agent = std::make_shared<Agent>(io.get_executor());
  auto listener = devstack::ListenForAgentPipe(io.get_executor(), path);
  if (!listener.ok()) {
    std::fprintf(stderr, "devstack-agent: cannot listen on %s: %s\n", path.c_str(), listener.error().Text().c_str());
    return 1;
  }
  printLine("listening on " + path);

  int code = 0;
  asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([&](ErrorCode, int) { io.stop(); });
  asio::co_spawn(io, acceptConnections(agent, std::shared_ptr<devstack::AgentListener>(std::move(*listener))),
                 asio::detached);
  if (argc == 3) {
    asio::co_spawn(io, runScript(agent, argv[2]), [&](std::exception_ptr e, std::optional<int> result) {
      if (e) {
        printLine("FAILED the script ended by an exception");
        code = 1;
        io.stop();
      } else if (result) {
        code = *result;
        io.stop();
      }
    });
  }
  io.run();
  return code;
}
