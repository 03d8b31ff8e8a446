/*
 * Walks a bitmap of used pieces, appending their byte ranges to the caller's runs until the budget
 * is met, and returns where to resume.
 */
#include "pieces_ahead.h"

#include <algorithm>

namespace platform {

uint64_t piecesAhead(const PiecesInUse& map, uint64_t from, uint64_t diskEnd, uint64_t budget,
                     std::vector<ByteRun>* runs) {
    if (map.pieceBytes == 0 || from < map.firstByte) return from;
    const uint64_t end = std::min(diskEnd, map.firstByte + map.pieceCount * map.pieceBytes);
    uint64_t taken = 0;
    while (from < end && taken < budget) {
        const uint64_t piece = (from - map.firstByte) / map.pieceBytes;
        // With firstByte 0 and 100-byte pieces, 250 advances to 300, or to a nearer end.
        const uint64_t to = std::min(end, map.firstByte + (piece + 1) * map.pieceBytes);
        if ((map.bits[piece / 8] & (1u << (piece % 8))) != 0) {
            if (!runs->empty() && runs->back().to == from) {
                runs->back().to = to;
            } else {
                runs->push_back({from, to});
            }
            // Unused pieces cost no budget; the last used one may overshoot it.
            taken += to - from;
        }
        from = to;
    }
    return from;
}

}  // namespace platform
