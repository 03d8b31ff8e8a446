// Runs KALVORN in-process, once per fuzz input, as its command line would:
// the simulated machine in a RAM folder, standard input from memory, the
// end of the run caught, standard output and error captured, and every
// table and block the run left behind given back before the next one.
#pragma once

#include <cstddef>
#include <string>

#include "fuzz/inputs.h"

namespace fuzzdriver {

struct Outcome {
    int exitCode = -1;
    std::string out;     // standard output, as the C streams print it
    std::string err;     // standard error
    std::string stream;  // what went to handle 1 (READ's stream), at most 1 MiB
    size_t consumed = 0;  // bytes of standard input read
};

// A folder of this process under /dev/shm (or TMPDIR), made once.
const std::string& workFolder();

// Writes the machine into the work folder and points KALVORN_MACHINE at it;
// the images stay as they are unless `withImages`.
void installMachine(const fuzzinput::Machine& machine, bool withImages = true);
// Writes only the images again.
void rewriteImages(const fuzzinput::Machine& machine);

// One run of `kalvorn <argument>` on the installed machine. The tables it
// built stay for the caller to look at until releaseRun.
Outcome runOnce(const fuzzinput::Run& run);
// Releases the tables, handles and storage of the last run and clears the
// process-wide state, so that the next run starts as a new process would.
void releaseRun();

// What every run must satisfy: it ended through endProcess with 0, 4 or 12,
// and a run that ended with 4 or 12 said why in a KALVORN message.
void checkEnding(const Outcome& outcome, const char* what);

// Reports a broken promise with what the run printed, and aborts so that
// the fuzzer keeps the input.
[[noreturn]] void fail(const Outcome& outcome, const char* what, const std::string& detail = "");

}  // namespace fuzzdriver
