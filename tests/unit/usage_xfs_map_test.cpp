// The XFS map over small file systems built in memory (two groups of 64
// blocks of 1 KiB, an internal log in group 0): the sectors it leaves out
// are exactly the free extents of the trees, and every check that fails
// gives up the map with its reason.
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "usage/crc32c.h"
#include "usage/own_maps.h"
#include "usage/piece_map.h"

namespace {

// Builds a small XFS image byte by byte in memory, hands it to mapOwnFileSystem through a
// sector-reading callback, and compares the pieces marked in use with a set worked out from the
// same extent lists the image was built from. Xfs holds the image and its settings: a test changes
// the settings, calls build(), then may damage bytes or rewrite the log, and calls seal() again
// when the damage must get past the CRCs. mapOf runs the map over the image and turns the result
// into a plain set, so tests compare sets instead of bits. The refused images are checked by the
// exact reason text.
constexpr uint32_t SectorBytes = 512;
constexpr uint32_t BlockBytes = 1024;
constexpr uint32_t BlockSectors = BlockBytes / SectorBytes;
constexpr uint32_t AgBlocks = 64;
constexpr uint32_t AgCount = 2;
constexpr uint64_t FsSectors = uint64_t{AgBlocks} * AgCount * BlockSectors;
// The file system fills sectors 0 to 255, and the partition runs 44 sectors further, to 299. That
// tail lets the tests check what happens to sectors no group covers.
constexpr uint64_t PartitionSectors = FsSectors + 44;
constexpr uint32_t LogAgBlock = 8;
constexpr uint32_t LogBlocks = 8;
// Sixteen log sectors, two to each of the eight log blocks. Log positions below are counted in
// these sectors, from 0 to 15, not in file system blocks.
constexpr uint32_t LogBBs = LogBlocks * BlockSectors;
constexpr uint32_t TreeBlock = 4;
constexpr uint8_t Uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The file system's own fields are big-endian, so these helpers write the high byte first whatever
// the host's order.
void put16be(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put32be(uint8_t* p, uint32_t v) {
    put16be(p, v >> 16);
    put16be(p + 2, v & 0xFFFF);
}
void put64be(uint8_t* p, uint64_t v) {
    put32be(p, static_cast<uint32_t>(v >> 32));
    put32be(p + 4, static_cast<uint32_t>(v));
}

// The field at `at` is zeroed first because the CRC covers the block with its own field as zeros,
// so sealing twice gives the same bytes. The CRC is stored low byte first, unlike the big-endian
// fields around it.
void sealCrc(uint8_t* block, uint32_t length, uint32_t at) {
    std::memset(block + at, 0, 4);
    const uint32_t crc = crc32c(0, block, length);
    for (int i = 0; i < 4; ++i) block[at + i] = static_cast<uint8_t>(crc >> (8 * i));
}

using Extent = std::pair<uint32_t, uint32_t>;  // group-relative start, blocks

// The image and the settings it is built from. build() reads v5 and the free lists, so they must
// be set before it; changing them afterwards leaves the bytes as they were but changes what
// headerBytes(), seal() and freeSectors() answer.
struct Xfs {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(PartitionSectors * SectorBytes, 0);
    // Partition sectors that readXfs refuses to read.
    std::set<uint64_t> unreadable;
    // Selects the magic, the header size and whether there are CRCs and ids at all, so one builder
    // serves both versions.
    bool v5 = true;
    // Group 0's tree is one leaf; group 1's a node over two leaves.
    std::vector<Extent> free0 = {{20, 10}, {40, 24}};
    // Starts rise within each leaf and from the left leaf to the right one: the left ends at block
    // 32, the right begins at 40.
    std::vector<Extent> free1a = {{5, 3}, {12, 20}};
    std::vector<Extent> free1b = {{40, 10}, {60, 4}};

    uint8_t* sector(uint64_t s) { return bytes.data() + s * SectorBytes; }
    // Group-relative block to image bytes: block 4 of group 1 is block 68 of the file system, so
    // it starts at sector 136.
    uint8_t* block(uint32_t ag, uint32_t agBlock) { return sector((uint64_t{ag} * AgBlocks + agBlock) * BlockSectors); }
    // The group header is the second sector of the group's first block. In group 0 the superblock
    // has the sector before it.
    uint8_t* agf(uint32_t ag) { return block(ag, 0) + SectorBytes; }
    uint8_t* logBB(uint32_t bb) { return block(0, LogAgBlock) + uint64_t{bb} * SectorBytes; }
    // The version 5 header adds 40 bytes for the address, ids and CRC, which moves the records or
    // keys behind it.
    uint32_t headerBytes() const { return v5 ? 56 : 16; }

    void superblock() {
        uint8_t* sb = sector(0);
        std::memcpy(sb, "XFSB", 4);
        put32be(sb + 4, BlockBytes);
        put64be(sb + 8, uint64_t{AgBlocks} * AgCount);
        std::memcpy(sb + 32, Uuid, 16);
        put64be(sb + 48, LogAgBlock);  // group 0
        put32be(sb + 84, AgBlocks);
        put32be(sb + 88, AgCount);
        put32be(sb + 96, LogBlocks);
        put16be(sb + 100, v5 ? 0xB4A5 : 0xB4A4);
        put16be(sb + 102, SectorBytes);
        // Base-two logarithms that must agree with the sizes above: 2^10 is the 1024-byte block,
        // 2^9 the 512-byte sector, 2^6 the 64-block group.
        sb[120] = 10;
        sb[121] = 9;
        sb[124] = 6;
    }

    // Writes the header alone; the caller fills in the records or keys, and seal() the CRC.
    // Siblings are group-relative block numbers, with 0xFFFFFFFF for none.
    void treeBlock(uint32_t ag, uint32_t agBlock, uint32_t level, uint32_t records, uint32_t left, uint32_t right) {
        uint8_t* b = block(ag, agBlock);
        std::memcpy(b, v5 ? "AB3B" : "ABTB", 4);
        put16be(b + 4, level);
        put16be(b + 6, records);
        put32be(b + 8, left);
        put32be(b + 12, right);
        if (v5) {
            // The block's own address, counted in sectors from the start of the file system: block
            // 2 of group 1 gets (64 + 2) * 2 = 132.
            put64be(b + 16, (uint64_t{ag} * AgBlocks + agBlock) * BlockSectors);
            std::memcpy(b + 32, Uuid, 16);
            put32be(b + 48, ag);
        }
    }

    // Each record is eight bytes, start then length, packed right after the header.
    void leaf(uint32_t ag, uint32_t agBlock, const std::vector<Extent>& extents, uint32_t left, uint32_t right) {
        treeBlock(ag, agBlock, 0, static_cast<uint32_t>(extents.size()), left, right);
        for (size_t i = 0; i < extents.size(); ++i) {
            put32be(block(ag, agBlock) + headerBytes() + i * 8, extents[i].first);
            put32be(block(ag, agBlock) + headerBytes() + i * 8 + 4, extents[i].second);
        }
    }

    void agfOf(uint32_t ag, uint32_t levels, uint32_t freeBlocks) {
        uint8_t* h = agf(ag);
        std::memcpy(h, "XAGF", 4);
        put32be(h + 4, 1);
        put32be(h + 8, ag);
        put32be(h + 12, AgBlocks);
        put32be(h + 16, TreeBlock);
        put32be(h + 28, levels);
        put32be(h + 52, freeBlocks);
        if (v5) std::memcpy(h + 64, Uuid, 16);
    }

    // A log record header at `bb` of `cycle`, one operation in the block
    // after it, with these flags.
    void logRecord(uint32_t bb, uint32_t cycle, uint8_t flags) {
        uint8_t* h = logBB(bb);
        put32be(h, 0xFEEDBABE);
        put32be(h + 4, cycle);
        put32be(h + 8, 2);
        put32be(h + 12, SectorBytes);
        // A log position has the cycle in its high half and the log sector in its low half.
        put64be(h + 16, (uint64_t{cycle} << 32) | bb);
        put64be(h + 24, (uint64_t{cycle} << 32) | bb);
        put32be(h + 40, 1);
        std::memcpy(h + 304, Uuid, 16);
        put32be(h + 320, 32768);
        // The log is a ring, so an operation that would fall past sector 15 goes to sector 0.
        uint8_t* op = logBB((bb + 1) % LogBBs);
        // A data sector of the log starts with its cycle number, while the header sector starts
        // with the magic and keeps its cycle in the second word.
        put32be(op, cycle);
        put32be(op + 4, 8);
        op[8] = 0xAA;
        op[9] = flags;
    }
    // Overwrites the first word of each sector, which would destroy a record header's magic. Stamp
    // first, then write the record.
    void stampCycle(uint32_t firstBB, uint32_t count, uint32_t cycle) {
        for (uint32_t bb = firstBB; bb < firstBB + count; ++bb) put32be(logBB(bb), cycle);
    }

    void build() {
        superblock();
        uint32_t sum0 = 0;
        for (const Extent& e : free0) sum0 += e.second;
        uint32_t sum1 = 0;
        for (const auto* list : {&free1a, &free1b}) {
            for (const Extent& e : *list) sum1 += e.second;
        }
        agfOf(0, 1, sum0);
        leaf(0, TreeBlock, free0, 0xFFFFFFFF, 0xFFFFFFFF);
        agfOf(1, 2, sum1);
        treeBlock(1, TreeBlock, 1, 2, 0xFFFFFFFF, 0xFFFFFFFF);
        // Pointers start after room for as many keys as the node could hold, not after the keys
        // present. At 8 bytes a key and 4 a pointer, version 5 fits (1024 - 56) / 12 = 80, so
        // pointers begin at byte 56 + 640 = 696; version 4 fits 84, and they begin at 688.
        const uint32_t capacity = (BlockBytes - headerBytes()) / 12;
        uint8_t* node = block(1, TreeBlock);
        put32be(node + headerBytes(), free1a[0].first);
        put32be(node + headerBytes() + 8, free1b[0].first);
        put32be(node + headerBytes() + capacity * 8, 2);
        put32be(node + headerBytes() + capacity * 8 + 4, 3);
        leaf(1, 2, free1a, 0xFFFFFFFF, 3);
        leaf(1, 3, free1b, 2, 0xFFFFFFFF);
        // As mkfs leaves it: an unmount record at the start, then zeros.
        logRecord(0, 1, 0x20);
        // Last, because the CRCs cover all that was written before.
        seal();
    }

    // May be called again after damage, so that a check other than the CRC has to catch it. The
    // log is not sealed here, so tests can rewrite it freely.
    void seal() {
        if (!v5) return;
        sealCrc(sector(0), SectorBytes, 224);
        for (uint32_t ag = 0; ag < AgCount; ++ag) sealCrc(agf(ag), SectorBytes, 216);
        // These are the tree blocks build() writes; a block added there needs its entry here, or
        // its CRC stays zero.
        for (const auto& [ag, agBlock] : {std::pair{0u, TreeBlock}, {1u, TreeBlock}, {1u, 2u}, {1u, 3u}}) {
            sealCrc(block(ag, agBlock), BlockBytes, 52);
        }
    }

    // The sectors the free extents cover.
    std::set<uint64_t> freeSectors() const {
        std::set<uint64_t> sectors;
        const auto add = [&](uint32_t ag, const std::vector<Extent>& list) {
            for (const auto& [start, count] : list) {
                const uint64_t first = (uint64_t{ag} * AgBlocks + start) * BlockSectors;
                for (uint64_t s = first; s < first + uint64_t{count} * BlockSectors; ++s) sectors.insert(s);
            }
        };
        add(0, free0);
        add(1, free1a);
        add(1, free1b);
        return sectors;
    }
};

// One unreadable sector fails the whole read before anything is copied into the buffer.
bool readXfs(void* context, uint64_t first, uint32_t count, uint8_t* buffer) {
    auto& x = *static_cast<Xfs*>(context);
    EXPECT_LE(first + count, PartitionSectors) << "a read outside the partition";
    for (uint64_t s = first; s < first + count; ++s) {
        if (x.unreadable.count(s) != 0) return false;
    }
    std::memcpy(buffer, x.sector(first), uint64_t{count} * SectorBytes);
    return true;
}

struct Result {
    OwnMapResult answer;
    std::set<uint64_t> used;  // pieces in use
};

// Each call starts from a newly allocated map, so one image can be mapped before and after damage.
// With the default of one sector a piece, piece numbers are sector numbers.
Result mapOf(Xfs& x, uint32_t pieceSectors = 1, uint64_t partitionSectors = PartitionSectors) {
    PieceMap map = {};
    EXPECT_TRUE(allocatePieceMap(map, partitionSectors, pieceSectors));
    const SectorSource source = {readXfs, &x, partitionSectors};
    Result r{mapOwnFileSystem(source, map), {}};
    // The pieces are copied out before the map is released.
    for (uint64_t piece = 0; piece < map.pieceCount; ++piece) {
        if (isPieceUsed(map, piece)) r.used.insert(piece);
    }
    releasePieceMap(map);
    return r;
}

// A piece is in use if even one of its sectors is. With 7-sector pieces, free sectors 40 to 59
// leave out only pieces 6 and 7 (42 to 55); pieces 5 and 8 also hold sectors in use.
std::set<uint64_t> usedPiecesBut(const std::set<uint64_t>& freeSectors, uint32_t pieceSectors) {
    std::set<uint64_t> used;
    for (uint64_t s = 0; s < PartitionSectors; ++s) {
        if (freeSectors.count(s) == 0) used.insert(s / pieceSectors);
    }
    return used;
}

TEST(UsageXfsMap, LeavesOutExactlyTheFreeExtentsOfVersion4And5) {
    for (const bool v5 : {true, false}) {
        SCOPED_TRACE(v5 ? "v5" : "v4");
        Xfs x;
        x.v5 = v5;
        x.build();
        // Seven does not line up with the two-sector blocks, so extents begin and end inside
        // pieces and the rounding is tested too.
        for (const uint32_t pieceSectors : {1u, 7u}) {
            const Result r = mapOf(x, pieceSectors);
            ASSERT_EQ(r.answer.answer, OwnMapAnswer::Mapped) << r.answer.reason;
            EXPECT_STREQ(r.answer.fileSystem, "xfs");
            EXPECT_EQ(r.used, usedPiecesBut(x.freeSectors(), pieceSectors)) << pieceSectors;
        }
    }
}

// A log whose last pass wrapped: the head found by the cycles, wherever it
// lies, must sit right after an unmount record.
TEST(UsageXfsMap, FindsTheHeadOfAWrappedLog) {
    struct LogCase {
        const char* name;
        std::function<void(Xfs&)> write;
        // Whether the map is expected to be made.
        bool clean;
    };
    const std::vector<LogCase> cases = {
        {"head in the middle, unmount record before it",
         [](Xfs& x) {
             // Sectors 0 to 5 carry cycle 2 and the rest cycle 1, so the head is at 6. The record
             // fills 4 and 5 and ends right there.
             x.stampCycle(0, LogBBs, 1);
             x.stampCycle(0, 6, 2);
             x.logRecord(4, 2, 0x20);
         },
         true},
        {"head at the start, unmount record at the end",
         [](Xfs& x) {
             // With one cycle throughout, the head wraps to sector 0, and the record in 14 and 15
             // is what lies just before it.
             x.stampCycle(0, LogBBs, 3);
             x.logRecord(LogBBs - 2, 3, 0x20);
         },
         true},
        {"a commit record before the head",
         [](Xfs& x) {
             x.stampCycle(0, LogBBs, 1);
             x.stampCycle(0, 6, 2);
             x.logRecord(4, 2, 0x02);
         },
         false},
        {"a block written past the unmount record",
         [](Xfs& x) {
             // The head moves to 7, while the record still ends with sector 5, so sector 6 lies
             // between them.
             x.stampCycle(0, LogBBs, 1);
             x.stampCycle(0, 7, 2);
             x.logRecord(4, 2, 0x20);
         },
         false},
        {"a torn write: an old block among the new",
         [](Xfs& x) {
             // The record in 8 and 9 does end at the head, at 10; only sector 3, left at cycle 1,
             // spoils the log.
             x.stampCycle(0, LogBBs, 1);
             x.stampCycle(0, 10, 2);
             x.stampCycle(3, 1, 1);
             x.logRecord(8, 2, 0x20);
         },
         false},
        {"cycles two apart",
         [](Xfs& x) {
             x.stampCycle(0, LogBBs, 1);
             x.stampCycle(0, 6, 3);
             x.logRecord(4, 3, 0x20);
         },
         false},
        {"a zeroed log", [](Xfs& x) { std::memset(x.logBB(0), 0, LogBBs * SectorBytes); }, false},
    };
    for (const LogCase& c : cases) {
        SCOPED_TRACE(c.name);
        Xfs x;
        x.build();
        // Removes the record build() wrote, so the log holds just what the case writes.
        std::memset(x.logBB(0), 0, LogBBs * SectorBytes);
        c.write(x);
        const Result r = mapOf(x);
        if (c.clean) {
            EXPECT_EQ(r.answer.answer, OwnMapAnswer::Mapped) << r.answer.reason;
            EXPECT_EQ(r.used, usedPiecesBut(x.freeSectors(), 1));
        } else {
            EXPECT_EQ(r.answer.answer, OwnMapAnswer::Untrusted);
            EXPECT_STREQ(r.answer.reason, "needs its log recovered");
        }
    }
}

TEST(UsageXfsMap, GivesUpTheMapWhenACheckFails) {
    constexpr const char* Fails = "has a map that fails its own checks";
    struct Damage {
        const char* name;
        // Version 4 has no CRCs, so damage there reaches the structural checks without resealing.
        bool v5;
        std::function<void(Xfs&)> apply;
        bool reseal;  // the CRCs made to fit the damage
        const char* reason;
    };
    // Each case breaks one thing by a small margin where it can: a length of 25 from block 40 ends
    // at 65 in a 64-block group, a free count of 33 stands against the tree's 34, and 160 blocks
    // need 320 sectors where the partition has 300.
    const std::vector<Damage> cases = {
        {"superblock CRC", true, [](Xfs& x) { x.sector(0)[200] ^= 1; }, false, Fails},
        {"group header CRC", true, [](Xfs& x) { x.agf(1)[100] ^= 1; }, false, Fails},
        {"tree block CRC", true, [](Xfs& x) { x.block(1, 3)[900] ^= 1; }, false, Fails},
        {"tree block magic", false, [](Xfs& x) { x.block(0, TreeBlock)[0] = 'X'; }, false, Fails},
        {"group header magic", false, [](Xfs& x) { x.agf(0)[0] = 'Y'; }, false, Fails},
        {"tree block at another address", true, [](Xfs& x) { put64be(x.block(1, 2) + 16, 12345); }, true, Fails},
        {"tree block of another file system", true, [](Xfs& x) { x.block(0, TreeBlock)[40] ^= 1; }, true, Fails},
        {"tree block of another group", true, [](Xfs& x) { put32be(x.block(1, 3) + 48, 0); }, true, Fails},
        {"group header of another file system", true, [](Xfs& x) { x.agf(1)[70] ^= 1; }, true, Fails},
        {"leaf at the wrong level", false, [](Xfs& x) { put16be(x.block(1, 3) + 4, 1); }, false, Fails},
        {"extent past its group", false, [](Xfs& x) { put32be(x.block(0, TreeBlock) + 16 + 12, 25); }, false,
         Fails},
        {"extents out of order", false,
         [](Xfs& x) {
             uint8_t* leaf = x.block(1, 3) + 16;
             put32be(leaf, 20);  // inside the left leaf's last extent
         },
         false, Fails},
        {"a child pointer loops to the node", false,
         [](Xfs& x) { put32be(x.block(1, TreeBlock) + 16 + ((BlockBytes - 16) / 12) * 8 + 4, TreeBlock); }, false,
         Fails},
        {"free count not the tree's", true, [](Xfs& x) { put32be(x.agf(0) + 52, 33); }, true, Fails},
        {"too many levels", false, [](Xfs& x) { put32be(x.agf(0) + 28, 10); }, false, Fails},
        {"free extent over the log", false,
         [](Xfs& x) {
             // The first extent now covers blocks 10 to 19 and runs into the log at 8 to 15. Its
             // order, its bounds and the free count still hold, so only the overlap is wrong.
             put32be(x.block(0, TreeBlock) + 16, 10);
         },
         false, Fails},
        {"records past the block", false, [](Xfs& x) { put16be(x.block(0, TreeBlock) + 6, 200); }, false, Fails},
        {"mkfs did not finish", false, [](Xfs& x) { x.sector(0)[126] = 1; }, false, Fails},
        {"dirty log", true, [](Xfs& x) { x.logBB(1)[9] = 0x02; }, false, "needs its log recovered"},
        {"log on another device", true, [](Xfs& x) { put64be(x.sector(0) + 48, 0); }, true,
         "keeps its log on another device"},
        {"needs repair", true, [](Xfs& x) { put32be(x.sector(0) + 216, 0x10); }, true,
         "is marked as needing repair"},
        {"unknown feature", true, [](Xfs& x) { put32be(x.sector(0) + 216, 0x1000); }, true,
         "uses features that KALVORN does not read"},
        {"more blocks than the partition", true, [](Xfs& x) { put32be(x.sector(0) + 88, 3); put64be(x.sector(0) + 8, 160); },
         true, "reaches past the partition"},
        {"a group header that cannot be read", true, [](Xfs& x) { x.unreadable.insert(AgBlocks * BlockSectors + 1); },
         false, "cannot be read where its map lies"},
    };
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.name);
        Xfs x;
        x.v5 = d.v5;
        x.build();
        // The undamaged image must map first, or a refusal afterwards would say nothing about the
        // damage.
        ASSERT_EQ(mapOf(x).answer.answer, OwnMapAnswer::Mapped);
        d.apply(x);
        if (d.reseal) x.seal();
        const Result r = mapOf(x);
        EXPECT_EQ(r.answer.answer, OwnMapAnswer::Untrusted);
        EXPECT_STREQ(r.answer.fileSystem, "xfs");
        EXPECT_STREQ(r.answer.reason, d.reason);
    }
}

// The builder seals with the same CRC code the map checks with: the
// standard check value pins it to CRC-32C itself, and a split run adds up.
TEST(UsageCrc32c, GivesTheCheckValueInOneRunOrTwo) {
    const auto* digits = reinterpret_cast<const uint8_t*>("123456789");
    EXPECT_EQ(crc32c(0, digits, 9), 0xE3069283u);
    // The first run's result goes in as the second run's start value: "1234", then "56789".
    EXPECT_EQ(crc32c(crc32c(0, digits, 4), digits + 4, 5), 0xE3069283u);
}

// The file system ends before the partition does: the rest is in use.
TEST(UsageXfsMap, WhatFollowsTheFileSystemIsInUse) {
    Xfs x;
    x.build();
    const Result r = mapOf(x);
    // Sectors 256 to 299, which belong to no group.
    for (uint64_t s = FsSectors; s < PartitionSectors; ++s) EXPECT_EQ(r.used.count(s), 1u) << s;
    // Nor does a partition one sector short of the file system get a map.
    EXPECT_STREQ(mapOf(x, 1, FsSectors - 1).answer.reason, "reaches past the partition");
}

}  // namespace
