// Storage and the end of the process.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "fuzz_hooks.h"
#include "machine_state.h"
#include "standard_output.h"

namespace {

// The terminal's quit key (SIGQUIT) is held too: it would otherwise end a
// restore in the middle of a record, with a core dump and no line.
const int HeldSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
volatile sig_atomic_t interruptArrived = 0;
bool interruptsHeld = false;

void noteInterrupt(int) { interruptArrived = 1; }

constexpr int HeapInOrder = 2;

}  // namespace

int heapCheck() {
    // glibc offers no walk of its heap; a machine file may say otherwise.
    return platform::TheMachine.heapCheck.value_or(HeapInOrder);
}

void* heapAllocate(size_t size) {
    void* block = std::calloc(size == 0 ? 1 : size, 1);
#ifdef KALVORN_FUZZ
    platform::fuzz::noteAllocated(block);
#endif
    return block;
}

void heapRelease(void* block) {
#ifdef KALVORN_FUZZ
    platform::fuzz::noteReleased(block);
#endif
    std::free(block);
}

void platform::occupyClosedStandardHandles() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) continue;
        // Read-only, so that a stream written to a closed stdout fails
        // instead of vanishing as if it had been stored.
        const int placeholder = open("/dev/null", O_RDONLY);
        if (placeholder >= 0 && placeholder != fd) {
            dup2(placeholder, fd);
            close(placeholder);
        }
    }
}

void DosHoldInterrupts() {
#ifdef KALVORN_FUZZ
    return;  // the fuzzer's own handlers stay; no signal comes in a fuzz run
#endif
    struct sigaction action {};
    action.sa_handler = noteInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: a read that waits for the stream returns
    for (int sig : HeldSignals) sigaction(sig, &action, nullptr);
    interruptsHeld = true;
}

bool DosInterrupted() { return interruptArrived != 0; }

void platform::releaseInterrupts() {
    if (interruptsHeld) {
        for (int sig : HeldSignals) std::signal(sig, SIG_DFL);
        interruptsHeld = false;
    }
    interruptArrived = 0;
}

void DosExit(ULONG result) {
    // Records held back for a batch are part of the stream written so far.
    platform::finishStandardOutput();
    std::fflush(stdout);
    std::fflush(stderr);
    platform::restoreConsole();
#ifdef KALVORN_FUZZ
    throw platform::fuzz::RunEnded{result};
#endif
    std::exit(static_cast<int>(result));
}
