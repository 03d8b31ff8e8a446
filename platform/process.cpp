// Storage and the end of the process.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/machine_state.h"

namespace {

constexpr int HeapInOrder = 2;

}  // namespace

int heapCheck() {
    // glibc offers no walk of its heap; a machine file may say otherwise.
    return platform::TheMachine.heapCheck.value_or(HeapInOrder);
}

void* heapAllocate(size_t size) { return std::calloc(size == 0 ? 1 : size, 1); }

void heapRelease(void* block) { std::free(block); }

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

void DosExit(ULONG result) {
    std::fflush(stdout);
    std::fflush(stderr);
    platform::restoreConsole();
    std::exit(static_cast<int>(result));
}
