#pragma once
// The command line of OpenSSH's client as the tests run it: the password handed over by
// sshpass, no configuration, host key or agent of the machine's user, one password try.
// The caller appends the destination and the remote command.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace corvane::testing {

inline std::vector<std::string> OpenSSHCommand(uint16_t port, const std::string& password) {
  return {"/usr/bin/sshpass",
          "-p",
          password,
          "/usr/bin/ssh",
          "-F",
          "/dev/null",
          "-o",
          "StrictHostKeyChecking=no",
          "-o",
          "UserKnownHostsFile=/dev/null",
          "-o",
          "PreferredAuthentications=password",
          "-o",
          "PubkeyAuthentication=no",
          "-o",
          "NumberOfPasswordPrompts=1",
          "-o",
          "LogLevel=ERROR",
          "-p",
          std::to_string(port)};
}

// OpenSSH's sftp or scp ("/usr/bin/sftp", "/usr/bin/scp") with the same options; they
// name the port with -P, and take the password from an askpass program (sshpass does
// not reach the ssh they start; see AskpassEnv). Batch mode, which sftp -b turns on after
// these options, would refuse passwords: the first value given wins.
inline std::vector<std::string> OpenSSHFileToolCommand(const std::string& program, uint16_t port) {
  std::vector<std::string> args = OpenSSHCommand(port, "");
  args.erase(args.begin(), args.begin() + 3);  // sshpass -p PASSWORD
  args.front() = program;
  for (std::string& arg : args) {
    if (arg == "-p") arg = "-P";
  }
  args.insert(args.end(), {"-o", "BatchMode=no"});
  return args;
}

// Writes an askpass program answering password into dir; the environment entries that
// make OpenSSH use it.
inline std::vector<std::string> AskpassEnv(const std::filesystem::path& dir, const std::string& password) {
  const std::filesystem::path askpass = dir / "askpass.sh";
  std::ofstream(askpass) << "#!/bin/sh\necho '" << password << "'\n";
  std::filesystem::permissions(askpass, std::filesystem::perms::owner_all);
  return {"SSH_ASKPASS=" + askpass.string(), "SSH_ASKPASS_REQUIRE=force"};
}

}  // namespace corvane::testing
