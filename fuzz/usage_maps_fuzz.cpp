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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "platform/le_bytes.h"
#include "usage/own_maps.h"
#include "usage/piece_map.h"

namespace {

constexpr uint32_t SectorBytes = 512;
constexpr uint32_t MaxPartitionSectors = 1u << 22;

struct FuzzedPartition {
    std::map<uint32_t, const uint8_t*> sectors;
    std::set<uint32_t> unreadable;
    uint64_t partitionSectors = 0;
    uint64_t sectorsRead = 0;
};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "usage_maps: %s\n", what);
    std::abort();
}

bool readFuzzed(void* context, uint64_t first, uint32_t count, uint8_t* buffer) {
    auto& p = *static_cast<FuzzedPartition*>(context);
    if (first > p.partitionSectors || count > p.partitionSectors - first) fail("a read outside the partition");
    p.sectorsRead += count;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t sector = static_cast<uint32_t>(first + i);
        if (p.unreadable.count(sector) != 0) return false;
        const auto at = p.sectors.find(sector);
        if (at == p.sectors.end()) {
            std::memset(buffer + uint64_t{i} * SectorBytes, 0, SectorBytes);
        } else {
            std::memcpy(buffer + uint64_t{i} * SectorBytes, at->second, SectorBytes);
        }
    }
    return true;
}

bool terminated(const char* text, size_t size) { return std::memchr(text, '\0', size) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    FuzzedPartition p;
    const uint32_t pieceSectors = uint32_t{data[0]} + 1;
    p.partitionSectors = get32le(data + 1) % MaxPartitionSectors + 1;
    for (size_t at = 5; at + 4 <= size;) {
        const uint32_t word = get32le(data + at);
        at += 4;
        const uint32_t sector = static_cast<uint32_t>((word & 0x7FFFFFFF) % p.partitionSectors);
        if ((word & 0x80000000) != 0) {
            p.unreadable.insert(sector);
            continue;
        }
        if (at + SectorBytes > size) break;
        p.sectors[sector] = data + at;
        at += SectorBytes;
    }

    PieceMap map = {};
    if (!allocatePieceMap(map, p.partitionSectors, pieceSectors)) fail("no map for a usable size");
    const SectorSource source = {readFuzzed, &p, p.partitionSectors};
    const OwnMapResult result = mapOwnFileSystem(source, map);

    if (!terminated(result.fileSystem, sizeof result.fileSystem) || !terminated(result.reason, sizeof result.reason)) {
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
