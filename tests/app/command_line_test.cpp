/*
 * Checks how ParseCommandLine sorts an argument list into run, show version, help or invalid. Also
 * checks the exact usage text it returns for an unknown flag.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

namespace corvane::app {
namespace {

using Outcome = CommandLine::Outcome;

// Options take one or two leading dashes and an optional boolean value. A bare dash or any
// non-option ends parsing, so -bogus after "-" is never looked at and nothing after -version is
// checked.
TEST(CommandLine, Outcomes) {
  const struct {
    std::vector<std::string> args;
    Outcome want;
  } cases[] = {
      {{}, Outcome::Run},
      {{"-version"}, Outcome::ShowVersion},
      {{"--version"}, Outcome::ShowVersion},
      {{"-version=true"}, Outcome::ShowVersion},
      {{"-version=false"}, Outcome::Run},
      {{"-version=maybe"}, Outcome::Invalid},
      {{"-h"}, Outcome::Help},
      {{"-help"}, Outcome::Help},
      {{"--help"}, Outcome::Help},
      {{"-verbose"}, Outcome::Invalid},
      {{"---version"}, Outcome::Invalid},
      {{"extra", "-version"}, Outcome::Run},  // parsing stops at the first non-option
      {{"--", "-version"}, Outcome::Run},
      {{"-", "-bogus"}, Outcome::Run},
      {{"-version", "ignored", "-bogus"}, Outcome::ShowVersion},
  };
  for (const auto& c : cases) {
    const CommandLine line = ParseCommandLine("corvane-tunnels", c.args);
    EXPECT_EQ(line.outcome, c.want) << (c.args.empty() ? "<none>" : c.args[0]);
  }
}

TEST(CommandLine, UnknownOptionNamesItAndPrintsTheUsage) {
  const CommandLine line = ParseCommandLine("corvane-tunnels", {"-bogus=1"});
  EXPECT_EQ(line.message,
            "flag provided but not defined: -bogus\n"
            "Usage of corvane-tunnels:\n"
            "  -version\n"
            "    \tShow version information\n");
  // rfind from position 0 can only match at the very start, so this checks that the help message
  // begins with the usage header.
  EXPECT_EQ(ParseCommandLine("corvane-tunnels", {"-help"}).message.rfind("Usage of corvane-tunnels:\n", 0), 0u);
}

}  // namespace
}  // namespace corvane::app
