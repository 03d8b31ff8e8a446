// Feeds a restore its stream through a pipe and acts on it while it runs.
#pragma once

#include <string>

#include "tests/support/harness.h"

namespace harness {

// Runs kalvorn `argument` on the machine file, feeds it the bytes of
// `firstFile` through a pipe, waits until `waitFor` has appeared on standard
// error, then either sends the signal named `action` ("SIGINT", ...) or runs
// the shell command `action` and feeds `restFile`; the pipe closes only after
// all of it. `out` holds everything said on standard error; the exit code is
// kalvorn's, 128 + the signal when one ended the run.
// Needs python3; callers skip with REQUIRE_TOOL("python3").
RunResult feedWhileActing(const std::string& machineFile, const std::string& argument, const std::string& firstFile,
                          const std::string& waitFor, const std::string& action, const std::string& restFile);

}  // namespace harness
