#include "usage/xfs_map.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/storage.h"
#include "usage/crc32c.h"

namespace {

constexpr uint32_t BytesPerSector = 512;
constexpr const char* FileSystem = "xfs";
constexpr const char* FailsOwnChecks = "has a map that fails its own checks";
constexpr const char* PastThePartition = "reaches past the partition";
constexpr const char* Unreadable = "cannot be read where its map lies";
constexpr const char* LogNotClean = "needs its log recovered";

// A tree deeper than this could not index a group of 2^31 blocks.
constexpr uint32_t MaxTreeLevels = 9;
// Log records are written at most this far (eight buffers of 256 KiB) ahead
// of the last one that completed: the blocks around the head where a crash
// can leave a torn write, in 512-byte blocks.
constexpr uint64_t LogScanBlocks = 4096;
constexpr uint32_t LogChunkSectors = 64;
constexpr uint32_t NoBlock = 0xFFFFFFFF;

constexpr uint32_t SuperblockMagic = 0x58465342;   // XFSB
constexpr uint32_t AgfMagic = 0x58414746;          // XAGF
constexpr uint32_t FreeTreeMagicV4 = 0x41425442;   // ABTB
constexpr uint32_t FreeTreeMagicV5 = 0x41423342;   // AB3B
constexpr uint32_t LogRecordMagic = 0xFEEDBABE;

// Incompatible features of version 5 whose free-space trees and log are
// read here as any other's; any feature beyond them is not.
constexpr uint32_t FeatureMetaUuid = 0x04;
constexpr uint32_t FeatureNeedsRepair = 0x10;
constexpr uint32_t KnownIncompatFeatures = 0xFF;

uint16_t get16be(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t get32be(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint64_t get64be(const uint8_t* p) { return (uint64_t{get32be(p)} << 32) | get32be(p + 4); }

OwnMapResult answer(OwnMapAnswer kind, const char* reason = "") {
    OwnMapResult result = {};
    result.answer = kind;
    std::snprintf(result.fileSystem, sizeof result.fileSystem, "%s", FileSystem);
    std::snprintf(result.reason, sizeof result.reason, "%s", reason);
    return result;
}

bool readAt(const SectorSource& source, uint64_t first, uint32_t count, uint8_t* buffer) {
    if (first > source.partitionSectors || count > source.partitionSectors - first) return false;
    return source.read(source.context, first, count, buffer);
}

// The stored CRC32C of a block (little-endian at `at`), taken over the
// block with that field as zeros.
bool crcHolds(const uint8_t* block, uint32_t length, uint32_t at) {
    static constexpr uint8_t Zeros[4] = {};
    uint32_t crc = crc32c(0, block, at);
    crc = crc32c(crc, Zeros, 4);
    crc = crc32c(crc, block + at + 4, length - at - 4);
    const uint32_t stored = uint32_t{block[at]} | (uint32_t{block[at + 1]} << 8) | (uint32_t{block[at + 2]} << 16) |
                            (uint32_t{block[at + 3]} << 24);
    return crc == stored;
}

bool isPowerOfTwo(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

unsigned log2Of(uint32_t value) {
    unsigned shift = 0;
    while ((uint64_t{1} << shift) < value) ++shift;
    return shift;
}

struct Storage {
    uint8_t* bytes = nullptr;
    explicit Storage(uint32_t size) : bytes(static_cast<uint8_t*>(allocateChecked(size))) {}
    ~Storage() {
        if (bytes != nullptr) releaseChecked(bytes);
    }
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
};

struct Geometry {
    bool v5;
    uint32_t blockSize;
    uint32_t blockSectors;
    uint32_t sectorSize;
    uint64_t dataBlocks;
    uint32_t agBlocks;
    uint32_t agCount;
    uint8_t agBlockLog;
    uint8_t uuid[16];      // the file system's, as its log records name it
    uint8_t metaUuid[16];  // as its metadata blocks name it
    uint32_t logAg;
    uint32_t logAgBlock;
    uint32_t logBlocks;
};

uint64_t agLength(const Geometry& g, uint32_t ag) {
    return ag + 1 < g.agCount ? g.agBlocks : g.dataBlocks - uint64_t{ag} * g.agBlocks;
}

// The blocks each group starts with: superblock, AGF, AGI and free list,
// a sector each.
uint64_t agHeaderBlocks(const Geometry& g) { return (uint64_t{4} * g.sectorSize + g.blockSize - 1) / g.blockSize; }

const char* readGeometry(const SectorSource& source, const uint8_t* sb, Geometry& g) {
    g = {};
    const unsigned version = get16be(sb + 100) & 0x000F;
    g.v5 = version == 5;
    g.blockSize = get32be(sb + 4);
    g.sectorSize = get16be(sb + 102);
    g.dataBlocks = get64be(sb + 8);
    g.agBlocks = get32be(sb + 84);
    g.agCount = get32be(sb + 88);
    g.agBlockLog = sb[124];
    if ((version != 4 && version != 5) || !isPowerOfTwo(g.blockSize) || g.blockSize < 512 || g.blockSize > 65536 ||
        sb[120] != log2Of(g.blockSize) || !isPowerOfTwo(g.sectorSize) || g.sectorSize < 512 ||
        g.sectorSize > g.blockSize || sb[121] != log2Of(g.sectorSize)) {
        return FailsOwnChecks;
    }
    g.blockSectors = g.blockSize / BytesPerSector;
    if (g.agCount == 0 || g.agBlocks < 2 * agHeaderBlocks(g) || g.agBlockLog > 31 ||
        g.agBlockLog != log2Of(g.agBlocks) || g.dataBlocks <= uint64_t{g.agCount - 1} * g.agBlocks ||
        g.dataBlocks > uint64_t{g.agCount} * g.agBlocks || agLength(g, g.agCount - 1) < 2 * agHeaderBlocks(g)) {
        return FailsOwnChecks;
    }
    // A file system that mkfs did not finish.
    if (sb[126] != 0) return FailsOwnChecks;
    if (g.v5) {
        Storage whole(g.sectorSize);
        if (whole.bytes == nullptr) return Unreadable;
        if (!readAt(source, 0, g.sectorSize / BytesPerSector, whole.bytes)) return Unreadable;
        if (!crcHolds(whole.bytes, g.sectorSize, 224)) return FailsOwnChecks;
        const uint32_t incompat = get32be(sb + 216);
        if ((incompat & FeatureNeedsRepair) != 0) return "is marked as needing repair";
        if ((incompat & ~KnownIncompatFeatures) != 0) return "uses features that KALVORN does not read";
        std::memcpy(g.metaUuid, sb + ((incompat & FeatureMetaUuid) != 0 ? 248 : 32), 16);
    } else {
        std::memcpy(g.metaUuid, sb + 32, 16);
    }
    std::memcpy(g.uuid, sb + 32, 16);
    if (g.dataBlocks > source.partitionSectors / g.blockSectors) return PastThePartition;

    const uint64_t logStart = get64be(sb + 48);
    g.logBlocks = get32be(sb + 96);
    if (logStart == 0) return "keeps its log on another device";
    g.logAg = static_cast<uint32_t>(std::min<uint64_t>(logStart >> g.agBlockLog, NoBlock));
    g.logAgBlock = static_cast<uint32_t>(logStart & ((uint64_t{1} << g.agBlockLog) - 1));
    if (g.logAg >= g.agCount || g.logBlocks == 0 || g.logAgBlock < agHeaderBlocks(g) ||
        uint64_t{g.logAgBlock} + g.logBlocks > agLength(g, g.logAg)) {
        return FailsOwnChecks;
    }
    return nullptr;
}

// ---- The log --------------------------------------------------------------

// The log is read in 512-byte blocks, each of which starts with the cycle
// (the count of passes over the log) that wrote it, or is a record header
// that names its cycle.
struct Log {
    const SectorSource& source;
    uint64_t first;   // partition sector of its first block
    uint64_t blocks;  // 512-byte blocks
    uint8_t* chunk;   // LogChunkSectors sectors
};

uint32_t cycleOf(const uint8_t* block) {
    return get32be(block) == LogRecordMagic ? get32be(block + 4) : get32be(block);
}

bool readLogBlock(const Log& log, uint64_t block, uint8_t* into) {
    return readAt(log.source, log.first + block % log.blocks, 1, into);
}

// Whether every block of [first, first + count) has `cycle`; count 0 holds.
enum class Cycles : uint8_t { Same, Differ, Unreadable };
Cycles allOfCycle(const Log& log, uint64_t first, uint64_t count, uint32_t cycle) {
    while (count > 0) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, LogChunkSectors));
        if (!readAt(log.source, log.first + first, n, log.chunk)) return Cycles::Unreadable;
        for (uint32_t i = 0; i < n; ++i) {
            if (cycleOf(log.chunk + uint64_t{i} * BytesPerSector) != cycle) return Cycles::Differ;
        }
        first += n;
        count -= n;
    }
    return Cycles::Same;
}

// The head: the first block the next record would be written to. The
// blocks before it are of the latest cycle, those after it of the one
// before; a log that does not show this plainly around its head (a torn
// write, a zeroed log) is not taken for clean.
const char* findLogHead(const Log& log, uint64_t& head) {
    uint8_t block[BytesPerSector];
    if (!readLogBlock(log, 0, block)) return Unreadable;
    const uint32_t firstCycle = cycleOf(block);
    if (!readLogBlock(log, log.blocks - 1, block)) return Unreadable;
    const uint32_t lastCycle = cycleOf(block);
    if (firstCycle == 0) return LogNotClean;
    const uint64_t scan = std::min(LogScanBlocks, log.blocks);
    Cycles before = Cycles::Same;
    Cycles after = Cycles::Same;
    if (lastCycle == firstCycle) {
        // The last pass ended at the log's very end.
        head = 0;
        before = allOfCycle(log, log.blocks - scan, scan, firstCycle);
        after = allOfCycle(log, 0, scan, firstCycle);
    } else if (lastCycle + 1 == firstCycle) {
        uint64_t low = 0;
        uint64_t high = log.blocks - 1;
        while (high - low > 1) {
            const uint64_t middle = low + (high - low) / 2;
            if (!readLogBlock(log, middle, block)) return Unreadable;
            const uint32_t cycle = cycleOf(block);
            if (cycle == firstCycle) {
                low = middle;
            } else if (cycle == lastCycle) {
                high = middle;
            } else {
                return LogNotClean;
            }
        }
        head = high;
        const uint64_t from = head > scan ? head - scan : 0;
        before = allOfCycle(log, from, head - from, firstCycle);
        after = allOfCycle(log, head, std::min(scan, log.blocks - head), lastCycle);
    } else {
        return LogNotClean;
    }
    if (before == Cycles::Unreadable || after == Cycles::Unreadable) return Unreadable;
    if (before != Cycles::Same || after != Cycles::Same) return LogNotClean;
    return nullptr;
}

constexpr uint32_t LogHeaderCycleSize = 32768;
constexpr uint8_t UnmountTransaction = 0x20;

// A log is clean when its last record, the one that ends at the head, is
// the unmount record a clean unmount writes last: one operation, flagged so.
const char* checkLogClean(const SectorSource& source, const Geometry& g, uint8_t* chunk) {
    const Log log{source,
                  (uint64_t{g.logAg} * g.agBlocks + g.logAgBlock) * g.blockSectors,
                  uint64_t{g.logBlocks} * g.blockSectors, chunk};
    uint64_t head = 0;
    if (const char* reason = findLogHead(log, head)) return reason;
    uint8_t header[BytesPerSector];
    const uint64_t scan = std::min(LogScanBlocks, log.blocks);
    uint64_t record = 0;
    bool found = false;
    for (uint64_t back = 1; back <= scan && !found; ++back) {
        record = (head + log.blocks - back) % log.blocks;
        if (!readLogBlock(log, record, header)) return Unreadable;
        found = get32be(header) == LogRecordMagic;
    }
    if (!found) return LogNotClean;
    const uint32_t version = get32be(header + 8);
    const uint32_t length = get32be(header + 12);
    const uint64_t lsn = get64be(header + 16);
    const uint32_t operations = get32be(header + 40);
    const uint32_t bufferSize = get32be(header + 320);
    if ((version != 1 && version != 2) || lsn != ((uint64_t{get32be(header + 4)} << 32) | record) ||
        std::memcmp(header + 304, g.uuid, 16) != 0 || length > log.blocks * BytesPerSector) {
        return LogNotClean;
    }
    uint64_t headerBlocks = 1;
    if (version == 2 && bufferSize > LogHeaderCycleSize) {
        headerBlocks = (uint64_t{bufferSize} + LogHeaderCycleSize - 1) / LogHeaderCycleSize;
    }
    const uint64_t end = (record + headerBlocks + (uint64_t{length} + BytesPerSector - 1) / BytesPerSector) % log.blocks;
    if (end != head || operations != 1) return LogNotClean;
    uint8_t operation[BytesPerSector];
    if (!readLogBlock(log, record + headerBlocks, operation)) return Unreadable;
    return (operation[9] & UnmountTransaction) != 0 ? nullptr : LogNotClean;
}

// ---- The free-space trees -------------------------------------------------

// One group's walk of its tree by block number, in key order: every free
// extent must start past the one before, so a tree that loops or shares a
// block fails before it can repeat work. The sectors between free extents
// are marked in use as the walk goes.
struct FreeWalk {
    const SectorSource& source;
    const Geometry& g;
    PieceMap& map;
    uint8_t* blocks;  // a block for each level
    uint32_t ag;
    uint64_t agFirstBlock;
    uint64_t agBlocks;
    uint64_t nextFree = 0;  // group-relative: the lowest block a free extent may start at
    uint64_t freeBlocks = 0;
    uint64_t visited = 0;
    uint64_t usedFrom = 0;  // partition sector: the first not marked yet
};

const char* markFree(FreeWalk& walk, uint64_t start, uint64_t count) {
    const Geometry& g = walk.g;
    if (count == 0 || start < walk.nextFree || start < agHeaderBlocks(g) || start + count > walk.agBlocks) {
        return FailsOwnChecks;
    }
    if (walk.ag == g.logAg && start < uint64_t{g.logAgBlock} + g.logBlocks && g.logAgBlock < start + count) {
        return FailsOwnChecks;
    }
    const uint64_t firstSector = (walk.agFirstBlock + start) * g.blockSectors;
    if (!markSectorsUsed(walk.map, walk.usedFrom, firstSector - walk.usedFrom)) return PastThePartition;
    walk.usedFrom = firstSector + count * g.blockSectors;
    walk.nextFree = start + count;
    walk.freeBlocks += count;
    return nullptr;
}

const char* walkFreeTree(FreeWalk& walk, uint64_t agBlock, uint32_t level, bool root) {
    const Geometry& g = walk.g;
    if (agBlock < agHeaderBlocks(g) || agBlock >= walk.agBlocks || ++walk.visited > walk.agBlocks) {
        return FailsOwnChecks;
    }
    uint8_t* block = walk.blocks + uint64_t{level} * g.blockSize;
    const uint64_t sector = (walk.agFirstBlock + agBlock) * g.blockSectors;
    if (!readAt(walk.source, sector, g.blockSectors, block)) return Unreadable;
    const uint32_t headerSize = g.v5 ? 56 : 16;
    const uint32_t records = get16be(block + 6);
    if (get32be(block) != (g.v5 ? FreeTreeMagicV5 : FreeTreeMagicV4) || get16be(block + 4) != level ||
        (root && (get32be(block + 8) != NoBlock || get32be(block + 12) != NoBlock))) {
        return FailsOwnChecks;
    }
    if (g.v5 && (get64be(block + 16) != sector || std::memcmp(block + 32, g.metaUuid, 16) != 0 ||
                 get32be(block + 48) != walk.ag || !crcHolds(block, g.blockSize, 52))) {
        return FailsOwnChecks;
    }
    if (level == 0) {
        if (records > (g.blockSize - headerSize) / 8 || (records == 0 && !root)) return FailsOwnChecks;
        for (uint32_t i = 0; i < records; ++i) {
            const uint8_t* record = block + headerSize + i * 8;
            if (const char* reason = markFree(walk, get32be(record), get32be(record + 4))) return reason;
        }
        return nullptr;
    }
    // Keys, then as many pointers as the block has room for keys.
    const uint32_t capacity = (g.blockSize - headerSize) / 12;
    if (records == 0 || records > capacity) return FailsOwnChecks;
    for (uint32_t i = 0; i < records; ++i) {
        const uint32_t child = get32be(block + headerSize + capacity * 8 + i * 4);
        if (const char* reason = walkFreeTree(walk, child, level - 1, false)) return reason;
        // The child's walk used the block of its level only.
    }
    return nullptr;
}

const char* mapGroup(const SectorSource& source, const Geometry& g, uint32_t ag, uint8_t* blocks, PieceMap& map,
                     uint64_t& usedFrom) {
    const uint64_t agFirstBlock = uint64_t{ag} * g.agBlocks;
    const uint64_t length = agLength(g, ag);
    Storage agf(g.sectorSize);
    if (agf.bytes == nullptr) return Unreadable;
    const uint32_t sectorSectors = g.sectorSize / BytesPerSector;
    if (!readAt(source, agFirstBlock * g.blockSectors + sectorSectors, sectorSectors, agf.bytes)) return Unreadable;
    const uint8_t* h = agf.bytes;
    const uint32_t root = get32be(h + 16);
    const uint32_t levels = get32be(h + 28);
    const uint32_t freeBlocks = get32be(h + 52);
    if (get32be(h) != AgfMagic || get32be(h + 4) != 1 || get32be(h + 8) != ag || get32be(h + 12) != length ||
        levels == 0 || levels > MaxTreeLevels || freeBlocks > length) {
        return FailsOwnChecks;
    }
    if (g.v5 && (std::memcmp(h + 64, g.metaUuid, 16) != 0 || !crcHolds(h, g.sectorSize, 216))) {
        return FailsOwnChecks;
    }
    FreeWalk walk{source, g, map, blocks, ag, agFirstBlock, length};
    walk.usedFrom = usedFrom;
    if (const char* reason = walkFreeTree(walk, root, levels - 1, true)) return reason;
    // The group's header counts what its tree holds; a tree that lost or
    // gained an extent somewhere does not match it.
    if (walk.freeBlocks != freeBlocks) return FailsOwnChecks;
    usedFrom = walk.usedFrom;
    return nullptr;
}

}  // namespace

OwnMapResult mapXfs(const SectorSource& source, const uint8_t* boot, PieceMap& map) {
    if (get32be(boot) != SuperblockMagic) return {OwnMapAnswer::NotFound, {}, {}};
    Geometry g = {};
    if (const char* reason = readGeometry(source, boot, g)) return answer(OwnMapAnswer::Untrusted, reason);
    // A block for each level of a tree, which also holds a chunk of the log.
    Storage blocks(std::max(MaxTreeLevels * g.blockSize, LogChunkSectors * BytesPerSector));
    if (blocks.bytes == nullptr) return answer(OwnMapAnswer::Untrusted, Unreadable);
    if (const char* reason = checkLogClean(source, g, blocks.bytes)) return answer(OwnMapAnswer::Untrusted, reason);
    uint64_t usedFrom = 0;
    for (uint32_t ag = 0; ag < g.agCount; ++ag) {
        if (const char* reason = mapGroup(source, g, ag, blocks.bytes, map, usedFrom)) {
            return answer(OwnMapAnswer::Untrusted, reason);
        }
    }
    // Whatever follows the last free extent, past the file system's blocks
    // too, is in use.
    markSectorsUsed(map, usedFrom, source.partitionSectors - usedFrom);
    return answer(OwnMapAnswer::Mapped);
}
