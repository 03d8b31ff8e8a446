// Feeds a restore its stream through a pipe and acts on it while it runs.
#pragma once

#include <string>

#include "tests/support/harness.h"

namespace harness {

// Runs kalvorn `argument` on the machine file and feeds it the bytes of
// `firstFile` through a pipe. Then it waits until `waitFor` has appeared on
// standard error, or, with `waitFor` empty, until kalvorn has taken every
// byte and waits in a read of standard input for more; a run that never gets
// there is acted on after a minute all the same, so that its test fails on
// what it said rather than hanging. It then either sends the signal named
// `action` ("SIGINT", ...) or runs the shell command `action` and feeds
// `restFile`; the pipe closes only after all of it. `out` holds everything
// said on standard error; the exit code is kalvorn's, 128 + the signal when
// one ended the run.
// Needs python3; callers skip with REQUIRE_TOOL("python3").
RunResult feedWhileActing(const std::string& machineFile, const std::string& argument, const std::string& firstFile,
                          const std::string& waitFor, const std::string& action, const std::string& restFile);

}  // namespace harness
