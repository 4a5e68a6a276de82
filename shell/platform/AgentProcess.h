#pragma once
// The process questions the shell asks about KavoAgent, behind the platform's own calls.

#include <string>

namespace kavo::shell::platform {

// True when `pid` (>= 1) is a live, not yet reaped process of this user whose executable is
// `program`: a pid the system has since given to another program does not count.
bool isProcessOf(int pid, const std::string& program);

// Starts `program` without arguments in `workingDir`, detached from this process.
bool startDetached(const std::string& program, const std::string& workingDir);

}  // namespace kavo::shell::platform
