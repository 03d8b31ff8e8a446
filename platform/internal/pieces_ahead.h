// Which bytes to ask the device for ahead of reads that follow a map of the
// pieces in use. Private to platform/.
#pragma once

#include <cstdint>
#include <vector>

namespace platform {

// The pieces in use of part of a disk: piece i holds bytes
// [firstByte + i * pieceBytes, firstByte + (i + 1) * pieceBytes), and is in
// use when bit i % 8 of bits[i / 8] is set.
struct PiecesInUse {
    uint64_t firstByte = 0;
    uint64_t pieceBytes = 0;
    uint64_t pieceCount = 0;
    std::vector<uint8_t> bits;
};

struct ByteRun {
    uint64_t from;
    uint64_t to;
};

// Walks the map from byte `from` on and appends to `runs` the stretches of
// pieces in use, adjacent ones joined, until they hold at least `budget`
// bytes or the map (or the disk, at byte `diskEnd`) ends. Returns the byte
// up to which the map has been walked: where the next walk starts.
uint64_t piecesAhead(const PiecesInUse& map, uint64_t from, uint64_t diskEnd, uint64_t budget,
                     std::vector<ByteRun>* runs);

}  // namespace platform
