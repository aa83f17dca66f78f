/*
 * Turns the argument list into one of four outcomes: run, show the version, print help, or reject
 * with a message that ends in the usage text. Arguments are read in turn until the first
 * non-option or a bare "--". Help and every error return at once. -version only sets a flag that
 * decides the result after the loop, so "-version -version=false" ends as Run.
 */
#include "app/command_line.h"

#include <fmt/format.h>

#include <string_view>

namespace corvane::app {

namespace {

std::string usage(const std::string& program) {
  return fmt::format("Usage of {}:\n  -version\n    \tShow version information\n", program);
}

CommandLine invalid(const std::string& program, std::string problem) {
  return {CommandLine::Outcome::Invalid, problem + "\n" + usage(program)};
}

}  // namespace

CommandLine ParseCommandLine(const std::string& program, const std::vector<std::string>& args) {
  bool version = false;
  for (const std::string& arg : args) {
    // A lone "-" is shorter than two characters, so it ends parsing like any non-option instead of
    // being rejected.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option: the rest is ignored
    std::string_view name(arg);
    name.remove_prefix(1);
    if (name.front() == '-') {
      name.remove_prefix(1);
      if (name.empty()) break;  // "--" ends the options
    }
    if (name.empty() || name.front() == '-' || name.front() == '=') {
      return invalid(program, fmt::format("bad flag syntax: {}", arg));
    }
    std::string_view value;
    bool hasValue = false;
    // For "--version=T": once both dashes are gone, name is "version=T" and eq is 7, so name
    // becomes "version" and value "T".
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "help" || name == "h") return {CommandLine::Outcome::Help, usage(program)};
    if (name != "version") return invalid(program, fmt::format("flag provided but not defined: -{}", name));
    if (!hasValue) {
      version = true;
      continue;
    }
    if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" || value == "True") {
      version = true;
    } else if (value == "0" || value == "f" || value == "F" || value == "false" || value == "FALSE" ||
               value == "False") {
      version = false;
    } else {
      return invalid(program, fmt::format("invalid boolean value \"{}\" for -version: parse error", value));
    }
  }
  return {version ? CommandLine::Outcome::ShowVersion : CommandLine::Outcome::Run, {}};
}

}  // namespace corvane::app
