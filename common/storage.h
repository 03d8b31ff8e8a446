// Checked, zero-filled storage and the small text operations.
#pragma once

#include <cstdint>

extern int32_t lastHeapCheckResult;

// A zero-filled block, or nullptr after a heap check reported damage. Ends
// the process with 12 when the allocator refuses.
void* allocateChecked(uint32_t size);
void releaseChecked(void* block);

char* trimTrailingBlanks(char* text);
char* skipLeadingBlanks(char* text);
char* replaceControlCharacters(char* text);
