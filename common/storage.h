// Checked, zero-filled storage and the small text operations.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/run_control.h"

extern int32_t lastHeapCheckResult;

// A zero-filled block, or nullptr after a heap check reported damage. Ends
// the process with 12 when the allocator refuses.
MAY_END_RUN void* allocateChecked(uint32_t size);
void releaseChecked(void* block);
// The allocator's refusal of `size` bytes, reported as allocateChecked
// reports it; ends the process with 12.
[[noreturn]] void refuseStorage(uint32_t size);

char* trimTrailingBlanks(char* text);
char* skipLeadingBlanks(char* text);
char* replaceControlCharacters(char* text);
// Copies a text into a field of `capacity` bytes, cut to fit, always ending
// with its zero.
void copyText(char* field, size_t capacity, const char* text);
