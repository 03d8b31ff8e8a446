// The Btrfs map over a fuzzed partition. The input is usage_maps's, with one
// byte more:
//
//   byte 0       sectors per piece - 1
//   bytes 1-4    the partition's sectors (little-endian; cut to 2^22)
//   byte 5       bit 0 set: every read of 4 KiB or more gets its checksum
//                made right, so that mutations reach past the checks into
//                the trees
//   then records of a 4-byte sector number, its top bit set for a sector
//   that cannot be read, else followed by the sector's 512 bytes
//
// Whatever the bytes, the map reads only inside the partition, reads each
// block a bounded number of times, never marks a piece past the last, and a
// map it calls trusted keeps the reserved first MiB and the superblock.
#include <cstdint>
#include <cstring>

#include "fuzz/fuzzed_partition.h"
#include "platform/le_bytes.h"
#include "usage/btrfs_map.h"
#include "usage/crc32c.h"
#include "usage/piece_map.h"

namespace {

constexpr uint32_t BlockSectors = 8;

// Superblocks and tree blocks alike keep their CRC-32C in their first bytes,
// over everything past the 32 bytes of checksum room.
void reseal(uint8_t* buffer, uint32_t count) {
    if (count >= BlockSectors) put32le(buffer, crc32c(0, buffer + 32, uint64_t{count} * fuzzed::SectorBytes - 32));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzed::Partition p{"btrfs_map"};
    if (!p.parse(data, size, 6)) return 0;
    if ((data[5] & 1) != 0) p.afterRead = reseal;
    const uint32_t pieceSectors = p.pieceSectors;
    const auto fail = [](const char* what) { fuzzed::fail("btrfs_map", what); };

    PieceMap map = {};
    if (!allocatePieceMap(map, p.partitionSectors, pieceSectors)) fail("no map for a usable size");
    const SectorSource source = {fuzzed::read, &p, p.partitionSectors};
    const OwnMapResult result = mapBtrfs(source, map);

    if (!fuzzed::terminated(result.fileSystem, sizeof result.fileSystem) ||
        !fuzzed::terminated(result.reason, sizeof result.reason)) {
        fail("an answer without its terminator");
    }
    // The superblock once, then each tree block of the device at most once
    // per copy (two with DUP), one more for the last.
    if (p.sectorsRead > 2 * p.partitionSectors + 2 * 128 + BlockSectors) fail("unbounded work");
    if (map.pieceCount % 8 != 0 && (map.usedPieces[map.pieceCount / 8] >> (map.pieceCount % 8)) != 0) {
        fail("a piece marked past the last");
    }
    if (result.answer == OwnMapAnswer::Mapped &&
        (!isPieceUsed(map, 0) || !isPieceUsed(map, 128 / pieceSectors) || !isPieceUsed(map, 2047 / pieceSectors))) {
        fail("a map without the reserved start and the superblock");
    }
    if (result.answer != OwnMapAnswer::NotFound && std::strcmp(result.fileSystem, "btrfs") != 0) {
        fail("a map of another file system");
    }
    if (result.answer == OwnMapAnswer::NotFound && result.fileSystem[0] != '\0') {
        fail("a name for no file system");
    }
    releasePieceMap(map);
    return 0;
}
