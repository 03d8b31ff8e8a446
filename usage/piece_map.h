// Which tracks of a partition hold sectors that its file system uses: one
// bit per piece of the partition, the pieces as READ walks them (a track of
// sectors from the partition's first sector on, the last one shorter).
#pragma once

#include <cstdint>

#include "common/run_control.h"

struct PieceMap {
    uint8_t* usedPieces;  // bit i (byte i / 8, bit i % 8, the lowest first): piece i is in use
    uint64_t pieceCount;
    uint32_t pieceSectors;
    uint64_t partitionSectors;
};

// A map of no piece in use, zero-filled from checked storage; false (and
// nothing to release) when the storage is refused or the sizes are not
// usable.
MAY_END_RUN bool allocatePieceMap(PieceMap& map, uint64_t partitionSectors, uint32_t pieceSectors);
void releasePieceMap(PieceMap& map);

// Marks every piece that holds any of the sectors [first, first + count).
// False, and nothing marked, when the range reaches past the partition: a
// map that names sectors the partition lacks describes some other disk.
bool markSectorsUsed(PieceMap& map, uint64_t first, uint64_t count);

bool isPieceUsed(const PieceMap& map, uint64_t piece);
// Sets or clears one piece's bit; a piece past the map is left alone.
void setPieceUsed(PieceMap& map, uint64_t piece, bool used);
// The sectors in the pieces in use, the last piece counted as long as it is.
uint64_t sectorsInUsedPieces(const PieceMap& map);

// Where a map's own code reads its file system: `count` sectors from the
// partition-relative `first` into `buffer`; false when they cannot be read.
// The partition's sector reads behind it for a run, a buffer for the tests.
struct SectorSource {
    bool (*read)(void* context, uint64_t first, uint32_t count, uint8_t* buffer);
    void* context;
    uint64_t partitionSectors;
};
