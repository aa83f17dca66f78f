/*
 * Runs the loopback SSH server in a scratch folder and drives it with real client processes.
 * SetUp, or a subclass passing its own Config to start, creates the folder before the server
 * starts. TearDown stops the server through the base class before deleting the folder. runSsh and
 * runPython each launch one client with a fixed environment, wait for it, and return its exit
 * status and both output streams. runPython's scripts usually begin with kPythonPrelude, which
 * opens an authenticated paramiko transport.
 */
#pragma once
// The built-in SSH server on a loopback port (loopback_server.h) for tests with the real
// OpenSSH and paramiko clients of this system.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "loopback_server.h"
#include "testing/async.h"
#include "testing/openssh_client.h"
#include "testing/process.h"

namespace corvane::ssh {

// The server with real OpenSSH and paramiko clients, in a folder of the test's own.
class ServerTest : public LoopbackServerTest {
 protected:
  void SetUp() override { start({}); }

  void start(Config config) {
    dir_ = std::filesystem::temp_directory_path() / ("ssh-server-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    startServer(std::move(config));
  }

  void TearDown() override {
    LoopbackServerTest::TearDown();
    std::filesystem::remove_all(dir_);
  }

  // Extra arguments follow the generated command, so callers put the destination and the remote
  // command in extra.
  std::vector<std::string> sshArgs(const std::string& password, std::vector<std::string> extra) {
    std::vector<std::string> args = testing::OpenSSHCommand(port_, password);
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  struct Outcome {
    std::optional<int> exit;
    std::string out;
    std::string err;
  };

  Outcome runSsh(const std::string& password, std::vector<std::string> extra, const std::string& name = "ssh") {
    // The scratch folder is both HOME and the working directory, and PATH is fixed; name labels
    // the process.
    testing::Process ssh(sshArgs(password, std::move(extra)), {"HOME=" + dir_.string(), "PATH=/usr/bin:/bin"},
                         dir_.string(), name);
    // exit stays empty if WaitFor yields no status within 30 seconds, which is why tests assert
    // has_value before reading it.
    Outcome outcome{.exit = ssh.WaitFor(30s)};
    outcome.out = ssh.Stdout();
    outcome.err = ssh.Stderr();
    return outcome;
  }

  // Runs a paramiko script with PORT, USER, PASSWORD and env set; returns its output.
  Outcome runPython(const std::string& script, std::vector<std::string> env = {}) {
    const std::string path = (dir_ / "client.py").string();
    // Each call overwrites client.py, the one script path in the folder.
    std::ofstream(path) << script;
    // These four variables are added after the caller's entries.
    env.insert(env.end(), {"PORT=" + std::to_string(port_), std::string("USER=") + kUser,
                           std::string("PASSWORD=") + kPassword, "PATH=/usr/bin:/bin"});
    testing::Process python({"/usr/bin/python3", path}, env, dir_.string(), "python");
    Outcome outcome{.exit = python.WaitFor(60s)};
    outcome.out = python.Stdout();
    outcome.err = python.Stderr();
    return outcome;
  }

  // Scratch folder, set by start and deleted in TearDown.
  std::filesystem::path dir_;
};

// Shared script head: it connects by password only, with the agent and key files off and any host
// key accepted. It also defines read_until, which polls the channel every 20 ms until text appears
// or limit seconds pass, and returns what arrived either way, so callers must check the content
// themselves.
inline constexpr char kPythonPrelude[] = R"(
import os, sys, time, paramiko
client = paramiko.SSHClient()
client.set_missing_host_key_policy(paramiko.AutoAddPolicy())
client.connect('127.0.0.1', port=int(os.environ['PORT']), username=os.environ['USER'],
               password=os.environ['PASSWORD'], allow_agent=False, look_for_keys=False, timeout=20)
transport = client.get_transport()
def read_until(channel, text, limit=20):
    data = b''
    deadline = time.time() + limit
    while text.encode() not in data and time.time() < deadline:
        if channel.recv_ready():
            data += channel.recv(65536)
        else:
            time.sleep(0.02)
    return data.decode(errors='replace')
)";

}  // namespace corvane::ssh
