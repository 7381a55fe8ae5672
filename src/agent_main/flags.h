// The command line of the agent program: -h, -v and -c with their help texts.
// Pure functions; safe from any thread.
#pragma once

#include <string>

#include "base/error_value.h"

namespace tarnwell::agent_main {

struct Flags {
  bool help = false;                 // -h: "to show help"
  bool version = false;              // -v: "to show version of agent"
  std::string conf_dir = "../conf";  // -c: "root path of config file"
};

// Parses the arguments after the program name. A flag is "-name" or "--name"; -c takes its
// value as the next argument or after "=" ("-c=dir"); "--" ends the flags. An unknown flag, a
// missing value or a stray argument is an error whose text says which.
Result<Flags> ParseFlags(int argc, const char* const* argv);

// The flag help: each flag with its help text and its default.
std::string FlagHelp(const std::string& program);

// The version line, with its line end.
std::string VersionLine();

// The path of the file read: the -c directory joined with "agent.conf".
std::string ConfPath(const std::string& conf_dir);

}  // namespace tarnwell::agent_main
