// Runs a command on a real pseudo-terminal, as an operator would see it.
#pragma once

#include <string>

#include "tests/support/harness.h"

namespace harness {

// Runs `command` with /bin/sh -c, the pseudo-terminal as its controlling
// terminal, standard error and (unless redirected) standard input and output.
// When `key` is not empty it is typed once `waitFor` has appeared on the
// terminal and the program has put the terminal into raw mode. `out` holds
// everything the terminal showed; the exit code is the command's. A
// `beforeKey` shell command runs, and must succeed, while the program waits
// for the key, right before it is typed.
// Needs python3 (its pty module); callers skip with REQUIRE_TOOL("python3").
RunResult runOnTerminal(const std::string& command, const std::string& key = {},
                        const std::string& waitFor = "Press 'P' to proceed", const std::string& beforeKey = {});

}  // namespace harness
