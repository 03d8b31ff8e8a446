// The FAT, exFAT and swap maps over a fuzzed partition (its input as
// fuzz/fuzzed_partition.h reads it).
//
// Whatever the bytes, the map code reads only inside the partition, does a
// bounded amount of work, never marks a piece past the last, and a map it
// calls trusted has the boot sector's piece in use.
#include <cstdint>

#include "fuzz/fuzzed_partition.h"
#include "usage/own_maps.h"
#include "usage/piece_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzed::Partition p{"usage_maps"};
    if (!p.parse(data, size)) return 0;
    const auto fail = [](const char* what) { fuzzed::fail("usage_maps", what); };

    PieceMap map = {};
    if (!allocatePieceMap(map, p.partitionSectors, p.pieceSectors)) fail("no map for a usable size");
    const SectorSource source = {fuzzed::read, &p, p.partitionSectors};
    const OwnMapResult result = mapOwnFileSystem(source, map);

    if (!fuzzed::terminated(result.fileSystem, sizeof result.fileSystem) ||
        !fuzzed::terminated(result.reason, sizeof result.reason)) {
        fail("an answer without its terminator");
    }
    // The FAT is read once, each bitmap and directory sector once, and a
    // chain's links one sector each at most once per cluster: a few passes
    // over the partition and the bounded root directory, never more.
    if (p.sectorsRead > 4 * p.partitionSectors + 65536 + 256) fail("unbounded work");
    if (map.pieceCount % 8 != 0 && (map.usedPieces[map.pieceCount / 8] >> (map.pieceCount % 8)) != 0) {
        fail("a piece marked past the last");
    }
    if (result.answer == OwnMapAnswer::Mapped && !isPieceUsed(map, 0)) fail("a map without its boot sector");
    if (result.answer != OwnMapAnswer::NotFound && result.answer != OwnMapAnswer::Untrusted &&
        result.fileSystem[0] == '\0') {
        fail("a map of no file system");
    }
    releasePieceMap(map);
    return 0;
}
