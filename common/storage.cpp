/*
 * Guards heap allocation with a consistency check and offers small text helpers that work in the
 * caller's buffer. A failed check gives the caller of allocateChecked a null pointer, whereas a
 * refused allocation ends the run through refuseStorage.
 */
#include "common/storage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/run_control.h"
#include "platform/os2.h"

int32_t lastHeapCheckResult = 0;

namespace {

constexpr int HeapInOrder = 2;
constexpr int HeapEmpty = 1;
constexpr int HeapDamaged = -1;

// Without the cast, bytes from 0x80 up would be negative where char is signed and would count as
// blanks.
bool isBlankOrControl(char c) { return static_cast<unsigned char>(c) <= 0x20; }

}  // namespace

void* allocateChecked(uint32_t size) {
    lastHeapCheckResult = heapCheck();
    switch (lastHeapCheckResult) {
    case HeapInOrder:
        break;
    case HeapEmpty:
        std::fprintf(stderr, "KALVORN Corrupt Heap - empty\n");
        return nullptr;
    case HeapDamaged:
        std::fprintf(stderr, "KALVORN Corrupt Heap - Heap Control Blocks are corrupt\n");
        return nullptr;
    default:
        std::fprintf(stderr, "KALVORN Corrupt Heap - Unknown heapcheck() return code, %u\n",
                     static_cast<unsigned>(lastHeapCheckResult));
        return nullptr;
    }

    // A request for nothing still gets a block of its own, so that a null
    // answer always means the allocator refused.
    void* block = heapAllocate(size == 0 ? 1 : size);
    // refuseStorage does not return, so the memset below never sees a null block.
    if (block == nullptr) refuseStorage(size);
    std::memset(block, 0, size);
    return block;
}

void refuseStorage(uint32_t size) {
    std::fprintf(stderr, "KALVORN unable to allocate %u bytes of storage\n", static_cast<unsigned>(size));
    endProcess(ExitFatal);
}

void releaseChecked(void* block) {
    if (block != nullptr) heapRelease(block);
}

// A text of nothing but blanks and control bytes becomes empty.
char* trimTrailingBlanks(char* text) {
    size_t length = std::strlen(text);
    while (length > 0 && isBlankOrControl(text[length - 1])) {
        text[length - 1] = '\0';
        --length;
    }
    return text;
}

// The result points into the same text, so it may differ from the address to be released.
char* skipLeadingBlanks(char* text) {
    char* p = text;
    while (*p != '\0' && isBlankOrControl(*p)) ++p;
    return p;
}

// The capacity must be at least 1, since the zero needs a byte. With a capacity of 8, a text of 10
// characters keeps its first 7.
void copyText(char* field, size_t capacity, const char* text) {
    const size_t length = std::min(std::strlen(text), capacity - 1);
    std::memcpy(field, text, length);
    field[length] = '\0';
}

char* replaceControlCharacters(char* text) {
    for (char* p = text; *p != '\0'; ++p) {
        if (static_cast<unsigned char>(*p) < 0x20) *p = '_';
    }
    return text;
}
