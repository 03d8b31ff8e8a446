// Runs the real kalvorn executable and captures what it says.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace harness {

struct RunResult {
    std::string out;  // standard output, raw bytes
    std::string err;  // standard error, raw bytes
    int exitCode = -1;  // -1 when ended by a signal
    int signal = 0;     // the signal that ended it, 0 if none
};

// A system call the child finds refused by the kernel, as some systems and
// kernels refuse it: the platform must find its way without it.
enum class RefusedCall {
    PipeResize,      // fcntl F_SETPIPE_SZ gives EPERM: a pipe that may not grow
    SpliceToStdout,  // splice into descriptor 1 gives EINVAL
    SpliceFromFile,  // splice from a file at an offset gives EINVAL
};

struct RunOptions {
    std::vector<std::string> args;              // without the program name
    std::map<std::string, std::string> env;     // added to a clean environment (PATH, HOME, LANG=C kept)
    std::string stdinData;                      // fed on standard input; ignored when stdinFile is set
    std::string stdinFile;                      // a file to redirect standard input from
    std::string stdoutFile;                     // when set, standard output goes to this file instead of `out`
    bool stdoutAppends = false;                 // the file is opened O_APPEND and kept, not emptied
    std::vector<RefusedCall> refused;           // calls the kernel refuses the child
    std::string workDir;                        // when set, the working folder of the run
};

// The path of the kalvorn executable under test.
std::string kalvornPath();

RunResult run(const RunOptions& options);

// The one way the tests run kalvorn on a simulated machine: the options of
// a run with `args` on the machine file at `machineFile`, for a test to add
// standard input or output to; and such a run with `input` on standard input.
RunOptions onMachine(const std::string& machineFile, std::vector<std::string> args);
RunResult runOnMachine(const std::string& machineFile, const std::string& argument, const std::string& input = {});

// The same for a run on the host's own disks: `images` is KALVORN_DISKS, a
// list of image files or block devices separated by ':'.
RunOptions onDisks(const std::string& images, std::vector<std::string> args);
RunResult runOnDisks(const std::string& images, const std::string& argument, const std::string& input = {});

// Runs a shell pipeline with /bin/sh -c, for tests that pipe through real tools.
RunResult runShell(const std::string& command, const std::map<std::string, std::string>& env = {});

// `text` as one word of a shell command line, in single quotes.
std::string shellQuoted(const std::string& text);

// True when `text` ends with `end`.
bool endsWith(const std::string& text, const std::string& end);

// A fresh folder under the system's temporary folder, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// True when the named program is on PATH; tests that need it skip otherwise.
bool haveTool(const std::string& name);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

}  // namespace harness

// Skips the current test with a clear reason when a tool is missing.
#define REQUIRE_TOOL(name)                                                      \
    do {                                                                        \
        if (!harness::haveTool(name)) GTEST_SKIP() << "needs " name " on PATH"; \
    } while (0)
