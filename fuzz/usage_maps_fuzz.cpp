// The FAT, exFAT and swap maps over a fuzzed partition. The input names the
// track length, the partition's size and the sectors that hold anything
// (every other one reads as zeros) or cannot be read:
//
//   byte 0       sectors per piece - 1
//   bytes 1-4    the partition's sectors (little-endian; cut to 2^22)
//   then records of a 4-byte sector number, its top bit set for a sector
//   that cannot be read, else followed by the sector's 512 bytes
//
// Whatever the bytes, the map code reads only inside the partition, does a
// bounded amount of work, never marks a piece past the last, and a map it
// calls trusted has the boot sector's piece in use.
#include <cstdint>

#include "fuzz/fuzzed_partition.h"
#include "platform/le_bytes.h"
#include "usage/own_maps.h"
#include "usage/piece_map.h"

namespace {

constexpr uint32_t MaxPartitionSectors = 1u << 22;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    fuzzed::Partition p;
    p.target = "usage_maps";
    const uint32_t pieceSectors = uint32_t{data[0]} + 1;
    p.partitionSectors = get32le(data + 1) % MaxPartitionSectors + 1;
    fuzzed::readRecords(p, data, size, 5);

    PieceMap map = {};
    if (!allocatePieceMap(map, p.partitionSectors, pieceSectors)) fuzzed::fail(p, "no map for a usable size");
    const SectorSource source = {fuzzed::read, &p, p.partitionSectors};
    const OwnMapResult result = mapOwnFileSystem(source, map);

    if (!fuzzed::terminated(result.fileSystem, sizeof result.fileSystem) ||
        !fuzzed::terminated(result.reason, sizeof result.reason)) {
        fuzzed::fail(p, "an answer without its terminator");
    }
    // The FAT is read once, each bitmap and directory sector once, and a
    // chain's links one sector each at most once per cluster: a few passes
    // over the partition and the bounded root directory, never more.
    if (p.sectorsRead > 4 * p.partitionSectors + 65536 + 256) fuzzed::fail(p, "unbounded work");
    if (map.pieceCount % 8 != 0 && (map.usedPieces[map.pieceCount / 8] >> (map.pieceCount % 8)) != 0) {
        fuzzed::fail(p, "a piece marked past the last");
    }
    if (result.answer == OwnMapAnswer::Mapped && !isPieceUsed(map, 0)) {
        fuzzed::fail(p, "a map without its boot sector");
    }
    if (result.answer != OwnMapAnswer::NotFound && result.answer != OwnMapAnswer::Untrusted &&
        result.fileSystem[0] == '\0') {
        fuzzed::fail(p, "a map of no file system");
    }
    releasePieceMap(map);
    return 0;
}
