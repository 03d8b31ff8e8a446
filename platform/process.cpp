// Storage and the end of the process.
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

void DosExit(ULONG result) {
    std::fflush(stdout);
    std::fflush(stderr);
    platform::restoreConsole();
    std::exit(static_cast<int>(result));
}
