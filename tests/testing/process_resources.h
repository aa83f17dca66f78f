#pragma once
// What a running process holds, read from /proc: open descriptors, threads, resident
// memory and child processes.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "testing/process.h"

namespace corvane::testing {

struct ProcessResources {
  std::size_t descriptors = 0;
  std::size_t threads = 0;
  std::size_t residentKiB = 0;
};

inline std::size_t EntriesIn(const std::filesystem::path& dir) {
  std::error_code ec;
  auto it = std::filesystem::directory_iterator(dir, ec);
  if (ec) return 0;
  return static_cast<std::size_t>(std::distance(it, std::filesystem::directory_iterator()));
}

inline ProcessResources ResourcesOf(pid_t pid) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  ProcessResources r;
  r.descriptors = EntriesIn(proc / "fd");
  r.threads = EntriesIn(proc / "task");
  std::ifstream status(proc / "status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) r.residentKiB = std::stoul(line.substr(6));
  }
  return r;
}

// The far-end port of each TCP socket in pid's network namespace, by descriptor link
// text ("socket:[inode]").
inline std::map<std::string, uint16_t> TcpRemotePorts(pid_t pid) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::map<std::string, uint16_t> ports;
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    std::ifstream rows(proc / table);
    std::string line;
    std::getline(rows, line);  // the column names
    while (std::getline(rows, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = remote.rfind(':');
      if (colon == std::string::npos) continue;
      ports["socket:[" + inode + "]"] = static_cast<uint16_t>(std::stoul(remote.substr(colon + 1), nullptr, 16));
    }
  }
  return ports;
}

// What each open descriptor refers to ("socket:[123]", a path), one per line; a TCP
// socket also names its far end's port.
inline std::string DescriptorTargets(pid_t pid) {
  const auto ports = TcpRemotePorts(pid);
  std::string text;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    text += entry.path().filename().string() + " -> " + target;
    if (auto it = ports.find(target); it != ports.end())
      text += " (tcp, far end port " + std::to_string(it->second) + ")";
    text += "\n";
  }
  return text;
}

// How many live processes have pid as their parent.
inline std::size_t ChildrenOf(pid_t pid) {
  const std::string parent = std::to_string(pid);
  std::size_t children = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;  // not a process
    // A process that ends while it is read fails the read (ESRCH): ReadFile gives an
    // empty text for it rather than throwing.
    const std::string stat = ReadFile((entry.path() / "stat").string());
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After "(comm) ": the state, then the parent's ID.
    std::istringstream fields(stat.substr(close + 2));
    std::string state, ppid;
    fields >> state >> ppid;
    children += ppid == parent;
  }
  return children;
}

// Descriptors and threads only: what must come back to its level when work ends.
inline bool SameHandles(const ProcessResources& a, const ProcessResources& b) {
  return a.descriptors == b.descriptors && a.threads == b.threads;
}

}  // namespace corvane::testing
