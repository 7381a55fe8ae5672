// The process entry of the agent program, as a library: main() only calls Run, and tests run the
// same entry through a driver of their own with shorter intervals and extra start-up steps.
//
// Run owns the process: it fills the process-wide configuration and loggers, starts the roles and
// the reload, and, once agent.conf has been asked for, ends the process itself with std::_Exit
// (status 1) after the last log line is flushed; process-wide objects are never destroyed. A stop
// signal during start-up cancels the start-up's context, stops what has started in the shutdown
// order and ends the process the same way. Call Run once, from the main thread, after
// BlockStopSignals ran before any other thread existed (see stop_signals.h).
#pragma once

#include <functional>
#include <string>

#include "agent/conf/configure.h"
#include "base/context.h"
#include "base/error_value.h"

namespace tarnwell::agent_main {

struct EntryOptions {
  // The reload's pauses: 60 s before the first pass, then Agent.ConfAutoLoadInterval seconds.
  agent::ReloadTiming reload;
  // An extra step of the agent role's start-up, run right after StaticVarInit (where signing in
  // to the control server takes its time) with the start-up's context. Tests block in it until a
  // stop signal cancels the context. Null: no such step.
  std::function<Error(const Context&)> agent_startup_step;
};

// Returns the exit status only for -h, -v (0) and a malformed command line (2); any other run
// ends the process itself with status 1.
int Run(int argc, char** argv, const EntryOptions& options = {});

// The warning printed and logged when a file that holds secrets (`what`) is readable by group or
// others; empty when it is not, or when the file cannot be examined.
std::string PermissionWarning(const std::string& path, const std::string& what);

// The warning printed and logged when the deployment's key file cannot be read or parsed (err
// names the file, why, and the form it must have); it never holds the file's contents.
std::string KeyFileWarning(const Error& err);

// The deployment's RSA key file: rsa_private_key.pem beside agent.conf in the -c directory, made
// absolute so that it does not depend on the working directory of a later caller.
std::string KeyFilePath(const std::string& conf_dir);

}  // namespace tarnwell::agent_main
