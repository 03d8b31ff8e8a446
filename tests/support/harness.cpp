/*
 * Starts a child process with a chosen environment, input and output, and returns what it wrote
 * and how it ended. run and runShell each fill a Launch and pass it to launch, which opens the
 * redirections, forks, executes the program, moves data through pipes until they close, and then
 * reaps the child. The helpers for machines and disks set one environment variable and go through
 * run. SIGPIPE must be ignored in the test process before launch feeds a child, which both callers
 * see to. The remaining helpers give tests temporary folders, tool lookup, shell quoting and
 * whole-file access.
 */
#include "tests/support/harness.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>

#ifndef KALVORN_EXE
#error "KALVORN_EXE must name the kalvorn executable under test"
#endif

namespace harness {

namespace {

// Tools such as sfdisk and mkfs.fat live in the sbin folders, which a
// non-root PATH often lacks.
std::string searchPath() {
    const char* inherited = std::getenv("PATH");
    std::string path = inherited != nullptr && *inherited != '\0' ? inherited : "/usr/local/bin:/usr/bin:/bin";
    // The extra folders go at the end, so a tool found through the inherited PATH still wins. The
    // colons around both strings make the search match whole entries: /sbin is not taken as
    // present just because /usr/sbin is.
    for (const char* extra : {"/usr/local/sbin", "/usr/sbin", "/sbin"}) {
        const std::string padded = ":" + path + ":";
        if (padded.find(std::string(":") + extra + ":") == std::string::npos) path += std::string(":") + extra;
    }
    return path;
}

// The child sees only what a test chose, so the host's locale or a stray
// KALVORN_DISKS cannot change what it prints. Sanitizer settings pass so a
// sanitized build reports the same way in the child.
std::map<std::string, std::string> cleanEnvironment(const std::map<std::string, std::string>& added) {
    std::map<std::string, std::string> env;
    env["PATH"] = searchPath();
    if (const char* home = std::getenv("HOME")) env["HOME"] = home;
    env["LANG"] = "C";
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR"}) {
        if (const char* value = std::getenv(name)) env[name] = value;
    }
    // The program keeps its work areas to the end of the run and leaves them
    // to the system, so a sanitized child would report them as leaks.
    env["ASAN_OPTIONS"] = env.count("ASAN_OPTIONS") ? env["ASAN_OPTIONS"] + ":detect_leaks=0" : "detect_leaks=0";
    // Applied last, so a test can replace any value set above. A test that gives its own
    // ASAN_OPTIONS also replaces the leak setting.
    for (const auto& [key, value] : added) env[key] = value;
    return env;
}

// Reads the current flags first, because F_SETFL replaces the whole set. If either call fails the
// descriptor simply stays as it was.
void setNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Sets the caller's variable to -1, so a second call does nothing and cannot close a descriptor
// number that has since been reused. The loop in launch also takes -1 to mean that a stream is
// finished.
void closeIfOpen(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

#if defined(__x86_64__)
// System call numbers differ between architectures, so the filter must know which set this build
// uses. Where the macro stays undefined, refusalProgram returns an empty program.
#define KALVORN_NATIVE_AUDIT AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define KALVORN_NATIVE_AUDIT AUDIT_ARCH_AARCH64
#endif

// A seccomp program that answers each refused call with its error and lets
// everything else through.
std::vector<sock_filter> refusalProgram(const std::vector<RefusedCall>& refused) {
    std::vector<sock_filter> program;
#ifdef KALVORN_NATIVE_AUDIT
    // Filter instructions load 32 bits at a time while each argument is 64 bits wide. On these
    // little-endian targets the low half comes first, so argument 2 is read at 16 bytes into args.
    const auto argLow = [](unsigned i) { return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * i); };
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    // A call from another architecture skips all the blocks and lands on the final allow. Each
    // block below is five instructions, so three refusals need a jump of 15. The jump field has 8
    // bits, which limits the list to 51 entries. Adding an instruction to a block means changing
    // the 5 here.
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, KALVORN_NATIVE_AUDIT, 0, static_cast<uint8_t>(5 * refused.size())));
    for (const RefusedCall call : refused) {
        // The starting values describe SpliceToStdout; the branches below change what differs for
        // the other two.
        uint32_t number = SYS_splice;
        uint32_t argument = 2;  // the output descriptor
        uint32_t value = 1;
        uint32_t answer = SECCOMP_RET_ERRNO | EINVAL;
        bool refuseWhenEqual = true;
        if (call == RefusedCall::PipeResize) {
            number = SYS_fcntl;
            // Argument 1 of fcntl is the command, so other fcntl calls still go through.
            argument = 1;
            value = F_SETPIPE_SZ;
            answer = SECCOMP_RET_ERRNO | EPERM;
        } else if (call == RefusedCall::SpliceFromFile) {
            argument = 1;  // an input offset is given: the input is a file, not a pipe
            value = 0;
            refuseWhenEqual = false;
        }
        // Loaded again for each block, because the block before may have left an argument in the
        // accumulator.
        program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        // On another call number, jumps over the three instructions left in this block to the
        // start of the next one.
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 3));
        program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argLow(argument)));
        if (refuseWhenEqual) {
            program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1));
        } else {
            // The jump is turned round here: a null offset skips the refusal, and any other value
            // falls into it.
            program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 1, 0));
        }
        program.push_back(BPF_STMT(BPF_RET | BPF_K, answer));
    }
    // Reached when no block refused the call. The kernel also requires a filter to end with a
    // return.
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
#else
    (void)refused;
#endif
    return program;
}

// What launch needs, with nothing left to fill in: argv and env are complete, and the child
// inherits no other variables. An empty file name or workDir means that the option is unused.
struct Launch {
    std::string program;
    std::vector<std::string> argv;  // argv[0] included
    std::map<std::string, std::string> env;
    std::string stdinData;
    std::string stdinFile;
    std::string stdoutFile;
    bool stdoutAppends = false;
    std::vector<RefusedCall> refused;
    std::string workDir;
};

// A setup failure is recorded as a test failure and gives the default result, with exitCode -1 and
// signal 0. A child killed by a signal also has exitCode -1, but its signal is not 0.
RunResult launch(const Launch& l) {
    RunResult result;

    std::vector<char*> argv;
    for (const std::string& a : l.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envText;
    for (const auto& [key, value] : l.env) envText.push_back(key + "=" + value);
    // Pointers are taken only after envText is complete. Growing that vector could move its
    // strings, and short strings keep their characters inside the object, so earlier pointers
    // would dangle.
    std::vector<char*> envp;
    for (const std::string& e : envText) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    // Files are opened here, before the fork, so a bad path fails the test
    // instead of silently running the child with the wrong input.
    int inFileFd = -1;
    if (!l.stdinFile.empty()) {
        inFileFd = open(l.stdinFile.c_str(), O_RDONLY | O_CLOEXEC);
        if (inFileFd < 0) {
            ADD_FAILURE() << "cannot open stdin file " << l.stdinFile << ": " << std::strerror(errno);
            return result;
        }
    }
    int outFileFd = -1;
    if (!l.stdoutFile.empty()) {
        outFileFd = open(l.stdoutFile.c_str(),
                         O_WRONLY | O_CREAT | O_CLOEXEC | (l.stdoutAppends ? O_APPEND : O_TRUNC), 0644);
        if (outFileFd < 0) {
            ADD_FAILURE() << "cannot create stdout file " << l.stdoutFile << ": " << std::strerror(errno);
            closeIfOpen(inFileFd);
            return result;
        }
    }

    // All ends are close-on-exec, so the child keeps just the copies made by dup2. If it also kept
    // the write end of its own input pipe, it would never see the end of its input.
    int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    if ((inFileFd < 0 && pipe2(inPipe, O_CLOEXEC) != 0) || (outFileFd < 0 && pipe2(outPipe, O_CLOEXEC) != 0) ||
        pipe2(errPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        for (int* fd : {&inPipe[0], &inPipe[1], &outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1], &inFileFd,
                        &outFileFd})
            closeIfOpen(*fd);
        return result;
    }

    // Built before the fork because it allocates memory, which is not async-signal-safe in the
    // child.
    std::vector<sock_filter> refusals = refusalProgram(l.refused);
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        for (int* fd : {&inPipe[0], &inPipe[1], &outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1], &inFileFd,
                        &outFileFd})
            closeIfOpen(*fd);
        return result;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        const int in = inFileFd >= 0 ? inFileFd : inPipe[0];
        const int out = outFileFd >= 0 ? outFileFd : outPipe[1];
        // The copies made by dup2 do not carry close-on-exec, so they survive execve. Setup
        // failures leave through _exit, which does not flush stdio buffers copied from the test
        // process. They show up as exit codes: 126 for redirection or folder, 125 for the filter,
        // 127 for execve.
        if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(errPipe[1], 2) < 0) _exit(126);
        // The test process ignores SIGPIPE; the program under test must not
        // inherit that.
        signal(SIGPIPE, SIG_DFL);
        // The redirected files are already open, so their relative names were resolved in the
        // test's folder. A relative program path would be resolved in workDir.
        if (!l.workDir.empty() && chdir(l.workDir.c_str()) != 0) _exit(126);
        if (!l.refused.empty()) {
            const sock_fprog filter = {static_cast<unsigned short>(refusals.size()), refusals.data()};
            // Without privileges, the kernel accepts a filter only after no_new_privs is set. An
            // empty program means this architecture has no filter, and the child stops rather than
            // run with nothing refused.
            if (refusals.empty() || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)
                _exit(125);
        }
        execve(l.program.c_str(), argv.data(), envp.data());
        _exit(127);
    }

    // The parent must drop the child's ends. While it held a write end of an output pipe, read
    // would never report the end and the loop below would not finish.
    closeIfOpen(inFileFd);
    closeIfOpen(outFileFd);
    closeIfOpen(inPipe[0]);
    closeIfOpen(outPipe[1]);
    closeIfOpen(errPipe[1]);

    // A stream redirected to a file has no pipe, so its descriptor here is -1 and the loop leaves
    // it out.
    int inFd = inPipe[1];
    int outFd = outPipe[0];
    int errFd = errPipe[0];
    size_t written = 0;
    if (inFd >= 0) {
        if (l.stdinData.empty()) {
            // Closing at once gives the child an immediate end of input.
            closeIfOpen(inFd);
        } else {
            // POLLOUT promises room for some bytes, not for all. A blocking write of a long input
            // could wait for the child while the child waits for its output to be read.
            setNonBlocking(inFd);
        }
    }

    // One loop feeds standard input and drains both outputs, so a child
    // that fills one pipe while we wait on another cannot hang the test.
    char buffer[65536];
    // Ends when the streams are closed, not when the child exits. A background process that
    // inherited an output keeps the loop waiting, and there is no timeout.
    while (inFd >= 0 || outFd >= 0 || errFd >= 0) {
        pollfd fds[3];
        int n = 0;
        // The array is rebuilt each round without the closed streams, so positions shift. With
        // input closed, output is at 0 and errors at 1; an index of -1 means the stream is not
        // polled.
        int inIndex = -1, outIndex = -1, errIndex = -1;
        if (inFd >= 0) {
            inIndex = n;
            fds[n++] = {inFd, POLLOUT, 0};
        }
        if (outFd >= 0) {
            outIndex = n;
            fds[n++] = {outFd, POLLIN, 0};
        }
        if (errFd >= 0) {
            errIndex = n;
            fds[n++] = {errFd, POLLIN, 0};
        }
        if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR) continue;
            ADD_FAILURE() << "poll: " << std::strerror(errno);
            // Control still reaches the closes and waitpid below, so the child is reaped after
            // this failure too.
            break;
        }
        if (inIndex >= 0 && fds[inIndex].revents != 0) {
            if (fds[inIndex].revents & (POLLERR | POLLHUP)) {
                closeIfOpen(inFd);  // the child stopped reading
            } else {
                const ssize_t w = write(inFd, l.stdinData.data() + written, l.stdinData.size() - written);
                if (w > 0) {
                    written += static_cast<size_t>(w);
                    // The write may have been partial, so the pipe is closed only once everything
                    // is sent. That close is the child's end of input.
                    if (written == l.stdinData.size()) closeIfOpen(inFd);
                } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                    closeIfOpen(inFd);
                }
            }
        }
        for (auto [index, fd, sink] : {std::tuple<int, int*, std::string*>{outIndex, &outFd, &result.out},
                                       std::tuple<int, int*, std::string*>{errIndex, &errFd, &result.err}}) {
            // Tests for any event, not just POLLIN: a hang-up may arrive alone, and the read that
            // returns 0 is what closes the stream.
            if (index < 0 || fds[index].revents == 0) continue;
            const ssize_t r = read(*fd, buffer, sizeof buffer);
            if (r > 0) {
                sink->append(buffer, static_cast<size_t>(r));
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                closeIfOpen(*fd);
            }
        }
    }
    closeIfOpen(inFd);
    closeIfOpen(outFd);
    closeIfOpen(errFd);

    int status = 0;
    // A signal can interrupt the wait, which is then tried again. Once it succeeds, status tells a
    // normal exit from a death by signal.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            ADD_FAILURE() << "waitpid: " << std::strerror(errno);
            return result;
        }
    }
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.exitCode = -1;
        result.signal = WTERMSIG(status);
    }
    return result;
}

// The initializer of a function-local static runs once per process, however many runs there are.
// Writing to a child that has gone then gives EPIPE, which launch handles by closing the pipe,
// instead of ending the test process.
void ignoreBrokenPipes() {
    static const bool done = [] {
        signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)done;
}

}  // namespace

std::string kalvornPath() { return KALVORN_EXE; }

RunResult run(const RunOptions& options) {
    ignoreBrokenPipes();
    Launch l;
    l.program = kalvornPath();
    l.argv.push_back(l.program);
    l.argv.insert(l.argv.end(), options.args.begin(), options.args.end());
    l.env = cleanEnvironment(options.env);
    l.stdinData = options.stdinData;
    l.stdinFile = options.stdinFile;
    l.stdoutFile = options.stdoutFile;
    l.stdoutAppends = options.stdoutAppends;
    l.refused = options.refused;
    l.workDir = options.workDir;
    return launch(l);
}

RunOptions onMachine(const std::string& machineFile, std::vector<std::string> args) {
    RunOptions options;
    options.args = std::move(args);
    options.env["KALVORN_MACHINE"] = machineFile;
    return options;
}

RunResult runOnMachine(const std::string& machineFile, const std::string& argument, const std::string& input) {
    // The braces make exactly one argument, so an empty string is still passed as an empty
    // argument.
    RunOptions options = onMachine(machineFile, {argument});
    options.stdinData = input;
    return run(options);
}

RunOptions onDisks(const std::string& images, std::vector<std::string> args) {
    RunOptions options;
    options.args = std::move(args);
    options.env["KALVORN_DISKS"] = images;
    return options;
}

RunResult runOnDisks(const std::string& images, const std::string& argument, const std::string& input) {
    RunOptions options = onDisks(images, {argument});
    options.stdinData = input;
    return run(options);
}

// The shell receives the command as a single string and splits it itself, so file names in it
// should go through shellQuoted. Standard input is empty, and the exit code is the shell's,
// normally that of a pipeline's last command.
RunResult runShell(const std::string& command, const std::map<std::string, std::string>& env) {
    ignoreBrokenPipes();
    Launch l;
    l.program = "/bin/sh";
    l.argv = {"/bin/sh", "-c", command};
    l.env = cleanEnvironment(env);
    return launch(l);
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kalvorn-test-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer with a
    // terminator.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
        // path_ stays empty, which tells the destructor that there is nothing to remove.
        return;
    }
    path_ = name.data();
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    // The overload with an error code reports file system errors without throwing, as a destructor
    // must not let an exception out.
    std::filesystem::remove_all(path_, ignored);
}

bool haveTool(const std::string& name) {
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0;
    // The same folders a child gets by default, so the answer matches what runShell would find. A
    // name with a slash is taken as a path and checked directly above.
    std::stringstream folders(searchPath());
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (folder.empty()) continue;
        const std::string candidate = folder + "/" + name;
        struct stat st {};
        // A folder can pass the X_OK check as well, so the candidate must also be a regular file.
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

// Nothing is special inside single quotes except the quote itself, which is written by closing,
// adding an escaped quote and opening again: it's becomes 'it'\''s'. Empty text gives '', still
// one word.
std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

bool endsWith(const std::string& text, const std::string& end) {
    // The sizes are compared first so the unsigned subtraction cannot wrap. An empty end matches
    // any text.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffered bytes, so the check after it catches late write errors as well
    // as a failed open.
    out.close();
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

}  // namespace harness
