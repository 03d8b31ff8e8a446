// What a fuzz driver needs to run KALVORN many times in one process: the end
// of a run comes back to the driver, standard input is read from memory, and
// the storage a run holds to its end can be given back. Only a build with
// KALVORN_FUZZ has any of this; the ordinary program ends its process.
#pragma once

#ifdef KALVORN_FUZZ

#include <cstddef>
#include <cstdint>

#include "platform/os2.h"

namespace platform::fuzz {

// Thrown by DosExit in place of ending the process. An exception, not a
// longjmp: the platform's own refusals hold strings on the way out, whose
// destructors a longjmp would skip. Nothing above the platform catches.
struct RunEnded {
    ULONG exitCode;
};

// From now on DosRead on handle 0 serves these bytes (which must stay valid
// until clearStandardInput): at most `piece` bytes per call (0 for all that
// are asked), and once they are used up, `endRc` (0: end of input).
void setStandardInput(const uint8_t* data, size_t size, ULONG piece, APIRET endRc);
void clearStandardInput();
// The number of bytes handed out since setStandardInput.
size_t standardInputConsumed();
// Whether standard input is served from memory: a pipe, whatever
// descriptor 0 of the fuzzing process is.
bool standardInputFromMemory();
// Serves one DosRead from memory; false when standard input is not set.
bool readStandardInput(void* buffer, ULONG length, ULONG* actual, APIRET* rc);

// Every block of heapAllocate is noted until heapRelease gives it back, so
// that what a run keeps until the end of its process can be freed after it.
void noteAllocated(void* block);
void noteReleased(void* block);
void releaseHeldStorage();

}  // namespace platform::fuzz

#endif
