// The XFS map over a fuzzed partition (its input as fuzz/fuzzed_partition.h
// reads it), called directly so that every input reaches it.
//
// Whatever the bytes, the map reads only inside the partition, does a
// bounded amount of work (the trees' blocks at most once each, the log
// around its head), never marks a piece past the last, and a map it calls
// trusted has the superblock's piece in use.
#include <cstdint>
#include <cstring>

#include "fuzz/fuzzed_partition.h"
#include "usage/piece_map.h"
#include "usage/xfs_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzed::Partition p{"xfs_map"};
    if (!p.parse(data, size)) return 0;
    const auto fail = [](const char* what) { fuzzed::fail("xfs_map", what); };
    uint8_t boot[fuzzed::SectorBytes] = {};
    const auto first = p.sectors.find(0);
    if (first != p.sectors.end()) std::memcpy(boot, first->second, sizeof boot);

    PieceMap map = {};
    if (!allocatePieceMap(map, p.partitionSectors, p.pieceSectors)) fail("no map for a usable size");
    const SectorSource source = {fuzzed::read, &p, p.partitionSectors};
    const OwnMapResult result = mapXfs(source, boot, map);

    if (!fuzzed::terminated(result.fileSystem, sizeof result.fileSystem) ||
        !fuzzed::terminated(result.reason, sizeof result.reason)) {
        fail("an answer without its terminator");
    }
    if (p.sectorsRead > 3 * p.partitionSectors + 16384) fail("unbounded work");
    if (map.pieceCount % 8 != 0 && (map.usedPieces[map.pieceCount / 8] >> (map.pieceCount % 8)) != 0) {
        fail("a piece marked past the last");
    }
    if (result.answer == OwnMapAnswer::Mapped && !isPieceUsed(map, 0)) fail("a map without its superblock");
    if (result.answer != OwnMapAnswer::NotFound && std::strcmp(result.fileSystem, "xfs") != 0) {
        fail("an answer that names another file system");
    }
    releasePieceMap(map);
    return 0;
}
