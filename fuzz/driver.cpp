#include "fuzz/driver.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "app/dispatcher.h"
#include "app/run_state.h"
#include "fuzz_hooks.h"

namespace fuzzdriver {

namespace {

constexpr size_t CaptureBytes = 1 << 20;

// The program prints through the stdout and stderr streams; for the run they
// are swapped for memory streams. The sanitizers and libFuzzer write to the
// descriptors or to streams of their own, so their reports still show.
struct Capture {
    char bytes[CaptureBytes + 1];
    FILE* stream = nullptr;
};

Capture* capturedOut = nullptr;
Capture* capturedErr = nullptr;
FILE* realOut = nullptr;
FILE* realErr = nullptr;

// Handle 1 is written with write(2), so for the run descriptor 1 is a memory
// file that cannot grow past 1 MiB: a stream that would outgrow it fails to
// be written and the run ends, however large the partition.
constexpr size_t StreamBytes = 1 << 20;
int streamFd = -1;
int savedStdoutFd = -1;

void openStreamCapture() {
    if (streamFd >= 0) return;
    streamFd = memfd_create("kalvorn-fuzz-stdout", MFD_ALLOW_SEALING);
    savedStdoutFd = dup(STDOUT_FILENO);
    if (streamFd < 0 || savedStdoutFd < 0 || ftruncate(streamFd, StreamBytes) != 0 ||
        fcntl(streamFd, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK) != 0) {
        std::perror("fuzz driver: memory file for handle 1");
        std::abort();
    }
}

std::string takeStream() {
    const off_t length = lseek(streamFd, 0, SEEK_CUR);
    std::string bytes(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (!bytes.empty() && pread(streamFd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        std::perror("fuzz driver: reading handle 1 back");
        std::abort();
    }
    lseek(streamFd, 0, SEEK_SET);
    return bytes;
}

void openCapture(Capture*& capture) {
    if (capture != nullptr) return;
    capture = new Capture;
    capture->stream = fmemopen(capture->bytes, CaptureBytes, "w");
    if (capture->stream == nullptr) {
        std::perror("fuzz driver: fmemopen");
        std::abort();
    }
}

std::string takeCapture(Capture* capture) {
    std::fflush(capture->stream);
    const long length = std::ftell(capture->stream);
    std::string text(capture->bytes, length > 0 ? static_cast<size_t>(length) : 0);
    std::rewind(capture->stream);
    return text;
}

std::string printable(const std::string& text) {
    std::string shown;
    for (unsigned char c : text.substr(0, 4000)) {
        if (c == '\n' || (c >= 0x20 && c < 0x7F)) {
            shown += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            shown += hex;
        }
    }
    return shown;
}

}  // namespace

const std::string& workFolder() {
    // Held on the heap, so that it outlives the static destructors and the
    // folder can still be named when the process ends.
    static const std::string* folder = [] {
        const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
        auto* path = new std::string(std::string(base) + "/kalvorn-fuzz-" + std::to_string(getpid()));
        mkdir(path->c_str(), 0700);
        // The folder lives in memory; it goes when the fuzzer ends.
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(workFolder(), ignored);
        });
        return path;
    }();
    return *folder;
}

void installMachine(const fuzzinput::Machine& machine, bool withImages) {
    if (withImages) rewriteImages(machine);
    const std::string path = workFolder() + "/machine.json";
    if (!fuzzinput::writeText(path, fuzzinput::machineJson(machine))) {
        std::fprintf(stderr, "fuzz driver: cannot write the machine into %s\n", workFolder().c_str());
        std::abort();
    }
    setenv("KALVORN_MACHINE", path.c_str(), 1);
}

void rewriteImages(const fuzzinput::Machine& machine) {
    for (size_t i = 0; i < machine.images.size(); ++i) {
        if (!fuzzinput::writeImage(machine.images[i], workFolder() + "/" + fuzzinput::imageName(i))) {
            std::fprintf(stderr, "fuzz driver: cannot write an image into %s\n", workFolder().c_str());
            std::abort();
        }
    }
}

Outcome runOnce(const fuzzinput::Run& run) {
    openCapture(capturedOut);
    openCapture(capturedErr);
    openStreamCapture();
    realOut = stdout;
    realErr = stderr;

    std::string argument = run.argument;
    char name[] = "kalvorn";
    char* argv[] = {name, argument.data(), nullptr};

    platform::fuzz::setStandardInput(run.input.data(), run.input.size(), run.inputPiece, run.inputEndRc);
    Outcome outcome;
    dup2(streamFd, STDOUT_FILENO);
    stdout = capturedOut->stream;
    stderr = capturedErr->stream;
    try {
        runKalvorn(2, argv);
    } catch (const platform::fuzz::RunEnded& ended) {
        outcome.exitCode = static_cast<int>(ended.exitCode);
    }
    stdout = realOut;
    stderr = realErr;
    // READ closes handle 1 at its end; the descriptor comes back either way.
    dup2(savedStdoutFd, STDOUT_FILENO);
    outcome.stream = takeStream();
    outcome.out = takeCapture(capturedOut);
    outcome.err = takeCapture(capturedErr);
    outcome.consumed = platform::fuzz::standardInputConsumed();
    // KALVORN_FUZZ_SHOW=1 shows each run, for looking at a kept input.
    static const bool show = std::getenv("KALVORN_FUZZ_SHOW") != nullptr;
    if (show) {
        std::fprintf(stderr,
                     "---- kalvorn %s: exit code %d, %zu bytes of standard input read, %zu bytes to handle 1\n%s%s\n",
                     run.argument.c_str(), outcome.exitCode, outcome.consumed, outcome.stream.size(),
                     printable(outcome.out).c_str(), printable(outcome.err).c_str());
    }
    return outcome;
}

void releaseRun() {
    // The reset may warn about a handle it cannot release; that is no part
    // of the run, so it goes to the capture and is dropped.
    stderr = capturedErr->stream;
    resetRunState();
    stderr = realErr;
    takeCapture(capturedErr);
    // What only a fuzz build holds: the storage of the run, and its input.
    platform::fuzz::releaseHeldStorage();
    platform::fuzz::clearStandardInput();
}

void checkEnding(const Outcome& outcome, const char* what) {
    if (outcome.exitCode != 0 && outcome.exitCode != 4 && outcome.exitCode != 12) {
        fail(outcome, what, "the run ended with an exit code other than 0, 4 and 12");
    }
    if (outcome.exitCode != 0 && outcome.err.find("KALVORN ") == std::string::npos) {
        fail(outcome, what, "the run ended with 4 or 12 without a KALVORN message");
    }
}

void fail(const Outcome& outcome, const char* what, const std::string& detail) {
    std::fprintf(stderr, "\n==== fuzz check failed: %s\n%s\n---- exit code %d, %zu bytes of standard input read\n",
                 what, detail.c_str(), outcome.exitCode, outcome.consumed);
    std::fprintf(stderr, "---- standard error:\n%s\n---- standard output:\n%s\n====\n",
                 printable(outcome.err).c_str(), printable(outcome.out).c_str());
    std::abort();
}

}  // namespace fuzzdriver
