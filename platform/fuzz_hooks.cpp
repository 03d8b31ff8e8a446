// Standard input from memory and the storage a run holds, for fuzz builds.
#include "fuzz_hooks.h"

#ifdef KALVORN_FUZZ

#include <cstdlib>
#include <cstring>
#include <unordered_set>

namespace platform::fuzz {

namespace {

// Serves reads from a caller's buffer while an input is set, and tracks noted blocks so that those
// never noted as released can be freed in one sweep. Both are process-wide state, kept without
// locking.
struct MemoryInput {
    bool active = false;
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t position = 0;
    ULONG piece = 0;
    APIRET endRc = NO_ERROR;
};

MemoryInput Input;

std::unordered_set<void*>& heldBlocks() {
    static std::unordered_set<void*> blocks;
    return blocks;
}

}  // namespace

void setStandardInput(const uint8_t* data, size_t size, ULONG piece, APIRET endRc) {
    // Only the pointer is kept, so the bytes must outlive the reads.
    Input = {true, data, size, 0, piece, endRc};
}

void clearStandardInput() { Input = {}; }

size_t standardInputConsumed() { return Input.position; }

bool standardInputFromMemory() { return Input.active; }

bool readStandardInput(void* buffer, ULONG length, ULONG* actual, APIRET* rc) {
    if (!Input.active) return false;
    *rc = NO_ERROR;
    size_t n = Input.size - Input.position;
    if (n == 0) {
        *rc = Input.endRc;
        return true;
    }
    if (n > length) n = length;
    // A nonzero piece caps each read: 10 bytes with piece 4 arrive as 4, 4 and 2 when length
    // allows.
    if (Input.piece != 0 && n > Input.piece) n = Input.piece;
    std::memcpy(buffer, Input.data + Input.position, n);
    Input.position += n;
    if (actual) *actual = static_cast<ULONG>(n);
    return true;
}

void noteAllocated(void* block) {
    if (block != nullptr) heldBlocks().insert(block);
}

void noteReleased(void* block) { heldBlocks().erase(block); }

void releaseHeldStorage() {
    // A block freed elsewhere without noteReleased would be freed twice here.
    for (void* block : heldBlocks()) std::free(block);
    heldBlocks().clear();
}

}  // namespace platform::fuzz

#endif
