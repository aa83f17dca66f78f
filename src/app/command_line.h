#pragma once
// The command line: one boolean option, -version, parsed the way the agent's other
// programs parse theirs (single or double dash, "-version=true", "--" ends options,
// the first non-option argument ends parsing and the rest is ignored).

#include <string>
#include <vector>

namespace corvane::app {

struct CommandLine {
  enum class Outcome { Run, ShowVersion, Help, Invalid };
  Outcome outcome = Outcome::Run;
  // For Help and Invalid: what goes to standard error (the problem, then the usage).
  std::string message;
};

CommandLine ParseCommandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace corvane::app
