// The XFS map over a fuzzed partition, called directly so that every input
// reaches it. The input is the usage_maps target's:
//
//   byte 0       sectors per piece - 1
//   bytes 1-4    the partition's sectors (little-endian; cut to 2^22)
//   then records of a 4-byte sector number, its top bit set for a sector
//   that cannot be read, else followed by the sector's 512 bytes
//
// Whatever the bytes, the map reads only inside the partition, does a
// bounded amount of work (the trees' blocks at most once each, the log
// around its head), never marks a piece past the last, and a map it calls
// trusted has the superblock's piece in use.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "platform/le_bytes.h"
#include "usage/piece_map.h"
#include "usage/xfs_map.h"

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
    std::fprintf(stderr, "xfs_map: %s\n", what);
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
        std::memset(buffer + uint64_t{i} * SectorBytes, 0, SectorBytes);
        if (at != p.sectors.end()) std::memcpy(buffer + uint64_t{i} * SectorBytes, at->second, SectorBytes);
    }
    return true;
}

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
    uint8_t boot[SectorBytes] = {};
    const auto first = p.sectors.find(0);
    if (first != p.sectors.end()) std::memcpy(boot, first->second, SectorBytes);

    PieceMap map = {};
    if (!allocatePieceMap(map, p.partitionSectors, pieceSectors)) fail("no map for a usable size");
    const SectorSource source = {readFuzzed, &p, p.partitionSectors};
    const OwnMapResult result = mapXfs(source, boot, map);

    if (std::memchr(result.fileSystem, '\0', sizeof result.fileSystem) == nullptr ||
        std::memchr(result.reason, '\0', sizeof result.reason) == nullptr) {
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
