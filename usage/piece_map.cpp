/*
 * Keeps one bit per piece of a partition in storage that the map owns from allocation to release.
 * Sector ranges are turned into piece numbers by division, so touching one sector marks its whole
 * piece. Counting goes back from pieces to sectors and cuts the last one at the partition's end.
 */
#include "usage/piece_map.h"

#include "common/storage.h"

namespace {

uint64_t bitmapBytes(uint64_t pieceCount) { return (pieceCount + 7) / 8; }

}  // namespace

bool allocatePieceMap(PieceMap& map, uint64_t partitionSectors, uint32_t pieceSectors) {
    map = {};
    if (pieceSectors == 0 || partitionSectors == 0) return false;
    // Rounds up so that a short tail gets its own piece: 100 sectors in pieces of 63 give 162 / 63
    // = 2.
    const uint64_t pieces = (partitionSectors + pieceSectors - 1) / pieceSectors;
    if (bitmapBytes(pieces) > UINT32_MAX) return false;
    auto* bits = static_cast<uint8_t*>(allocateChecked(static_cast<uint32_t>(bitmapBytes(pieces))));
    if (bits == nullptr) return false;
    map = {bits, pieces, pieceSectors, partitionSectors};
    return true;
}

void releasePieceMap(PieceMap& map) {
    if (map.usedPieces != nullptr) releaseChecked(map.usedPieces);
    map = {};
}

bool markSectorsUsed(PieceMap& map, uint64_t first, uint64_t count) {
    // Subtracting, rather than adding first and count, keeps a huge count from wrapping round and
    // passing.
    if (first > map.partitionSectors || count > map.partitionSectors - first) return false;
    // An empty range must leave here: with first 0, the subtraction below would wrap.
    if (count == 0) return true;
    const uint64_t last = (first + count - 1) / map.pieceSectors;
    for (uint64_t piece = first / map.pieceSectors; piece <= last; ++piece) {
        map.usedPieces[piece / 8] = static_cast<uint8_t>(map.usedPieces[piece / 8] | (1u << (piece % 8)));
    }
    return true;
}

bool isPieceUsed(const PieceMap& map, uint64_t piece) {
    return piece < map.pieceCount && (map.usedPieces[piece / 8] & (1u << (piece % 8))) != 0;
}

void setPieceUsed(PieceMap& map, uint64_t piece, bool used) {
    if (piece >= map.pieceCount) return;
    const auto bit = static_cast<uint8_t>(1u << (piece % 8));
    map.usedPieces[piece / 8] = static_cast<uint8_t>(used ? map.usedPieces[piece / 8] | bit
                                                          : map.usedPieces[piece / 8] & ~bit);
}

uint64_t sectorsInUsedPieces(const PieceMap& map) {
    uint64_t sectors = 0;
    for (uint64_t piece = 0; piece < map.pieceCount; ++piece) {
        if (!isPieceUsed(map, piece)) continue;
        const uint64_t first = piece * map.pieceSectors;
        // With 100 sectors in pieces of 63, piece 1 starts at 63 and adds 37.
        sectors += map.partitionSectors - first < map.pieceSectors ? map.partitionSectors - first : map.pieceSectors;
    }
    return sectors;
}
