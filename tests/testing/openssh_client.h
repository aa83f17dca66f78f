#pragma once
// The command line of OpenSSH's client as the tests run it: the password handed over by
// sshpass, no configuration, host key or agent of the machine's user, one password try.
// The caller appends the destination and the remote command.

#include <cstdint>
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

}  // namespace corvane::testing
