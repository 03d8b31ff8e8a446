// The FAT, exFAT and swap maps over small partitions crafted in memory: the
// tracks they mark in use, and the answers that give up the map (which cost
// a stream of every sector, never a lost one).
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/le_bytes.h"
#include "tests/support/image_builder.h"
#include "usage/own_maps.h"
#include "usage/piece_map.h"

namespace {

constexpr uint32_t SectorBytes = 512;

struct Partition {
    std::vector<uint8_t> bytes;
    std::set<uint64_t> unreadable;

    explicit Partition(uint64_t sectors) : bytes(sectors * SectorBytes, 0) {}
    uint64_t sectors() const { return bytes.size() / SectorBytes; }
    uint8_t* at(uint64_t sector, uint32_t offset = 0) { return bytes.data() + sector * SectorBytes + offset; }
};

bool readPartition(void* context, uint64_t first, uint32_t count, uint8_t* buffer) {
    auto& p = *static_cast<Partition*>(context);
    EXPECT_LE(first + count, p.sectors()) << "a read outside the partition";
    for (uint64_t s = first; s < first + count; ++s) {
        if (p.unreadable.count(s) != 0) return false;
    }
    std::memcpy(buffer, p.bytes.data() + first * SectorBytes, uint64_t{count} * SectorBytes);
    return true;
}

struct Mapped {
    OwnMapResult result;
    std::set<uint64_t> pieces;  // the pieces marked in use
};

Mapped mapOf(Partition& p, uint32_t pieceSectors) {
    PieceMap map = {};
    EXPECT_TRUE(allocatePieceMap(map, p.sectors(), pieceSectors));
    const SectorSource source = {readPartition, &p, p.sectors()};
    Mapped m{mapOwnFileSystem(source, map), {}};
    for (uint64_t piece = 0; piece < map.pieceCount; ++piece) {
        if (isPieceUsed(map, piece)) m.pieces.insert(piece);
    }
    releasePieceMap(map);
    return m;
}

// The pieces that hold any sector of the ranges [first, first + count).
std::set<uint64_t> piecesOf(const std::vector<std::pair<uint64_t, uint64_t>>& ranges, uint32_t pieceSectors) {
    std::set<uint64_t> pieces;
    for (const auto& [first, count] : ranges) {
        for (uint64_t s = first; s < first + count; ++s) pieces.insert(s / pieceSectors);
    }
    return pieces;
}

void expectMapped(const Mapped& m, const char* fileSystem, const std::set<uint64_t>& pieces) {
    EXPECT_EQ(m.result.answer, OwnMapAnswer::Mapped) << m.result.reason;
    EXPECT_STREQ(m.result.fileSystem, fileSystem);
    EXPECT_EQ(m.pieces, pieces);
}

void expectUntrusted(const Mapped& m, const char* fileSystem, const char* reason) {
    EXPECT_EQ(m.result.answer, OwnMapAnswer::Untrusted);
    EXPECT_STREQ(m.result.fileSystem, fileSystem);
    EXPECT_STREQ(m.result.reason, reason);
}

// ---- FAT ------------------------------------------------------------------

struct Fat {
    Partition p;
    uint32_t fatStart;
    unsigned bits;
    uint64_t dataStart;
    uint32_t clusterSectors;

    void put(uint32_t cluster, uint32_t value) {
        uint8_t* fat = p.at(fatStart);
        if (bits == 16) {
            put16le(fat + cluster * 2, static_cast<uint16_t>(value));
        } else if (bits == 32) {
            put32le(fat + cluster * 4, value);
        } else {
            uint8_t* pair = fat + cluster * 3 / 2;
            uint16_t both = get16le(pair);
            both = (cluster & 1) != 0 ? static_cast<uint16_t>((both & 0x000F) | (value << 4))
                                      : static_cast<uint16_t>((both & 0xF000) | (value & 0x0FFF));
            put16le(pair, both);
        }
    }
    uint64_t clusterAt(uint32_t cluster) const { return dataStart + uint64_t{cluster - 2} * clusterSectors; }
};

// FAT16: 20,000 sectors, 4 to a cluster, 2 FATs of 20 sectors after one
// reserved sector, a root directory of 32 sectors: data from sector 73,
// 4,981 clusters.
Fat fat16() {
    Fat f{Partition(20000), 1, 16, 73, 4};
    fixture::FatParams params;
    params.sectorsPerCluster = 4;
    params.reservedSectors = 1;
    params.sectorsPerFat = 20;
    params.totalSectors = 20000;
    const fixture::Sector boot = fixture::fatBootSector(params);
    std::memcpy(f.p.at(0), boot.data(), SectorBytes);
    f.put(0, 0xFFF8);
    f.put(1, 0xFFFF);
    return f;
}

TEST(UsageFatMap, MarksTheFixedRegionsEveryClusterInUseAndWhatFollowsTheLast) {
    Fat f = fat16();
    f.put(2, 0xFFFF);
    f.put(1000, 0xFFF7);  // bad: holds nothing to keep
    f.put(3000, 3001);
    f.put(3001, 0xFFFF);
    f.put(4982, 0xFFFF);  // the last cluster
    // Clusters end at sector 73 + 4,981 * 4 = 19,997; three sectors follow.
    expectMapped(mapOf(f.p, 63), "FAT16",
                 piecesOf({{0, 73}, {f.clusterAt(2), 4}, {f.clusterAt(3000), 8}, {f.clusterAt(4982), 4}, {19997, 3}},
                          63));
    EXPECT_EQ(piecesOf({{f.clusterAt(1000), 4}}, 63).count(64), 1u);
    EXPECT_EQ(mapOf(f.p, 63).pieces.count(64), 0u) << "a bad cluster was kept";
}

TEST(UsageFatMap, Fat12EntriesStraddleBytes) {
    // 2,000 sectors, a cluster each, 2 FATs of 6 sectors, one root sector:
    // data from sector 14, 1,986 clusters.
    Fat f{Partition(2000), 1, 12, 14, 1};
    fixture::FatParams params;
    params.sectorsPerCluster = 1;
    params.rootEntries = 16;
    params.sectorsPerFat = 6;
    params.totalSectors = 2000;
    params.typeText = "FAT12   ";
    const fixture::Sector boot = fixture::fatBootSector(params);
    std::memcpy(f.p.at(0), boot.data(), SectorBytes);
    f.put(0, 0xFF8);
    f.put(1, 0xFFF);
    f.put(3, 0xFFF);
    f.put(1200, 0xFF7);
    f.put(1201, 0x123);
    f.put(1202, 0xFFF);
    expectMapped(mapOf(f.p, 8), "FAT12",
                 piecesOf({{0, 14}, {f.clusterAt(3), 1}, {f.clusterAt(1201), 2}, {14 + 1986, 0}}, 8));
}

// FAT32: 70,000 sectors, a cluster each, 32 reserved, 2 FATs of 548
// sectors: data from sector 1,128, 68,872 clusters; `extendedFlags` at 40
// tell whether the FATs are mirrored.
Fat fat32(uint16_t extendedFlags) {
    Fat f{Partition(70000), 32, 32, 1128, 1};
    fixture::FatParams params;
    params.sectorsPerCluster = 1;
    params.reservedSectors = 32;
    params.rootEntries = 0;
    params.sectorsPerFat = 0;
    params.totalSectors = 70000;
    params.typeText = "        ";
    fixture::Sector boot = fixture::fatBootSector(params);
    put32le(boot.data() + 36, 548);
    put16le(boot.data() + 40, extendedFlags);  // where FAT16 keeps its serial
    std::memcpy(boot.data() + 82, "FAT32   ", 8);
    std::memcpy(f.p.at(0), boot.data(), SectorBytes);
    return f;
}

TEST(UsageFatMap, Fat32KeepsItsRootInClusters) {
    Fat f = fat32(0);
    f.put(0, 0x0FFFFFF8);
    f.put(1, 0x0FFFFFFF);
    f.put(2, 0x0FFFFFFF);         // the root directory
    f.put(50000, 0xF0000000);     // free: the top four bits are not the entry's
    f.put(60000, 0x0FFFFFF7);     // bad
    f.put(68873, 0x0FFFFFFF);     // the last cluster
    expectMapped(mapOf(f.p, 63), "FAT32", piecesOf({{0, 1128}, {1128, 1}, {f.clusterAt(68873), 1}}, 63));
}

TEST(UsageFatMap, Fat32WithoutMirroringReadsTheFatItNames) {
    Fat f = fat32(0x81);  // the second FAT is the one in use
    f.put(0, 0x0FFFFFF8);  // the first FAT, stale: only cluster 2
    f.put(2, 0x0FFFFFFF);
    f.fatStart = 32 + 548;
    f.put(0, 0x0FFFFFF8);
    f.put(3, 0x0FFFFFFF);
    expectMapped(mapOf(f.p, 63), "FAT32", piecesOf({{0, 1128}, {f.clusterAt(3), 1}}, 63));
    put16le(f.p.at(0, 40), 0x82);  // a third FAT of two
    expectUntrusted(mapOf(f.p, 63), "FAT", "has a map that fails its own checks");
}

TEST(UsageFatMap, GivesUpAMapItCannotTrust) {
    {
        Fat f = fat16();
        put16le(f.p.at(0, 19), 0);
        put32le(f.p.at(0, 32), 20001);  // one sector past the partition
        expectUntrusted(mapOf(f.p, 63), "FAT", "reaches past the partition");
    }
    {
        Fat f = fat16();
        f.put(0, 0xFFF0);  // the FAT does not repeat the media byte
        expectUntrusted(mapOf(f.p, 63), "FAT16", "has a map that fails its own checks");
    }
    {
        Fat f = fat16();
        put16le(f.p.at(0, 22), 19);  // a FAT too short for its clusters
        expectUntrusted(mapOf(f.p, 63), "FAT", "has a map that fails its own checks");
    }
    {
        Fat f = fat16();
        f.p.unreadable.insert(15);
        expectUntrusted(mapOf(f.p, 63), "FAT16", "cannot be read where its map lies");
    }
    {
        Partition p(2000);
        p.unreadable.insert(0);
        expectUntrusted(mapOf(p, 63), "", "cannot be read where its map lies");
    }
}

TEST(UsageOwnMaps, FindsNothingInOtherBootSectors) {
    for (const fixture::Sector& boot : {fixture::ntfsBootSector(), fixture::hpfsBootSector({}), fixture::Sector{}}) {
        Partition p(2000);
        std::memcpy(p.at(0), boot.data(), SectorBytes);
        const Mapped m = mapOf(p, 63);
        EXPECT_EQ(m.result.answer, OwnMapAnswer::NotFound) << m.result.fileSystem;
        EXPECT_TRUE(m.pieces.empty());
    }
}

// ---- exFAT ------------------------------------------------------------------

// 4,096 sectors of 512 bytes, clusters of 4: both boot regions, one FAT of
// 8 sectors at 24, the heap at 40 with 1,014 clusters; the bitmap in
// cluster 2, the root directory in cluster 4.
struct ExFat {
    Partition p{4096};
    ExFat() {
        uint8_t* b = p.at(0);
        b[0] = 0xEB;
        b[1] = 0x76;
        b[2] = 0x90;
        std::memcpy(b + 3, "EXFAT   ", 8);
        put32le(b + 72, 4096);
        put32le(b + 80, 24);
        put32le(b + 84, 8);
        put32le(b + 88, 40);
        put32le(b + 92, 1014);
        put32le(b + 96, 4);
        b[108] = 9;
        b[109] = 2;
        b[110] = 1;
        b[510] = 0x55;
        b[511] = 0xAA;
        fat(0, 0xFFFFFFF8);
        fat(1, 0xFFFFFFFF);
        fat(2, 0xFFFFFFFF);
        fat(4, 0xFFFFFFFF);
        uint8_t* entry = p.at(cluster(4));
        entry[0] = 0x83;  // the volume label comes first
        entry += 32;
        entry[0] = 0x81;
        put32le(entry + 20, 2);
        put32le(entry + 24, 127);
        used(2);
        used(4);
    }
    void fat(uint32_t c, uint32_t value) { put32le(p.at(24) + c * 4, value); }
    static uint64_t cluster(uint32_t c) { return 40 + uint64_t{c - 2} * 4; }
    void used(uint32_t c) { p.at(cluster(2))[(c - 2) / 8] |= static_cast<uint8_t>(1u << ((c - 2) % 8)); }
};

TEST(UsageExFatMap, MarksTheBootRegionsFatAndEveryClusterTheBitmapMarks) {
    ExFat x;
    x.used(500);
    x.used(1015);  // the last cluster
    expectMapped(mapOf(x.p, 16), "exFAT",
                 piecesOf({{0, 40}, {ExFat::cluster(2), 4}, {ExFat::cluster(4), 4}, {ExFat::cluster(500), 4},
                           {ExFat::cluster(1015), 4}},
                          16));
}

TEST(UsageExFatMap, FollowsTheBitmapsChainAndTheRootDirectorysChain) {
    // The root directory's first cluster holds only file entries; its
    // second, reached through the FAT, the bitmap entry.
    ExFat x;
    std::memset(x.p.at(ExFat::cluster(4)), 0, 4 * SectorBytes);
    for (uint32_t at = 0; at < 4 * SectorBytes; at += 32) x.p.at(ExFat::cluster(4))[at] = 0x85;
    x.fat(4, 9);
    x.fat(9, 0xFFFFFFFF);
    x.p.at(ExFat::cluster(9))[0] = 0x81;
    put32le(x.p.at(ExFat::cluster(9)) + 20, 2);
    put32le(x.p.at(ExFat::cluster(9)) + 24, 127);
    x.used(9);
    x.used(700);
    expectMapped(mapOf(x.p, 1), "exFAT",
                 piecesOf({{0, 40}, {ExFat::cluster(2), 4}, {ExFat::cluster(4), 4}, {ExFat::cluster(9), 4},
                           {ExFat::cluster(700), 4}},
                          1));
}

TEST(UsageExFatMap, GivesUpAMapItCannotTrust) {
    const auto untrusted = [](const char* what, void (*damage)(ExFat&), const char* reason) {
        SCOPED_TRACE(what);
        ExFat x;
        damage(x);
        expectUntrusted(mapOf(x.p, 16), "exFAT", reason);
    };
    untrusted("dirty", [](ExFat& x) { x.p.at(0)[106] = 2; }, "is marked dirty");
    untrusted("longer than the partition", [](ExFat& x) { put32le(x.p.at(0, 72), 4097); },
              "reaches past the partition");
    untrusted("heap past the volume", [](ExFat& x) { put32le(x.p.at(0, 92), 1015); },
              "has a map that fails its own checks");
    untrusted("bitmap too short", [](ExFat& x) { put32le(x.p.at(ExFat::cluster(4)) + 32 + 24, 126); },
              "has a map that fails its own checks");
    untrusted("no bitmap entry", [](ExFat& x) { x.p.at(ExFat::cluster(4))[32] = 0x01; },
              "has a map that fails its own checks");
    // A root directory whose chain comes back on itself, with no end of
    // directory in it: the walk ends at the volume's cluster count.
    untrusted("root chain loops",
              [](ExFat& x) {
                  for (uint32_t at = 0; at < 4 * SectorBytes; at += 32) x.p.at(ExFat::cluster(4))[at] = 0x85;
                  x.fat(4, 5);
                  x.fat(5, 4);
                  for (uint32_t at = 0; at < 4 * SectorBytes; at += 32) x.p.at(ExFat::cluster(5))[at] = 0x85;
              },
              "has a map that fails its own checks");
    untrusted("root chain broken",
              [](ExFat& x) {
                  for (uint32_t at = 0; at < 4 * SectorBytes; at += 32) x.p.at(ExFat::cluster(4))[at] = 0x85;
                  x.fat(4, 0);
              },
              "has a map that fails its own checks");
    untrusted("bitmap unreadable", [](ExFat& x) { x.p.unreadable.insert(ExFat::cluster(2)); },
              "cannot be read where its map lies");
}

// ---- Linux swap --------------------------------------------------------------

Partition swapArea(uint64_t sectors, uint32_t lastPage, const char* signature = "SWAPSPACE2") {
    Partition p(sectors);
    put32le(p.at(0, 1024), 1);
    put32le(p.at(0, 1028), lastPage);
    std::memcpy(p.at(0, 4086), signature, std::strlen(signature));
    return p;
}

TEST(UsageSwapMap, KeepsTheHeaderPageAndWhatFollowsTheLastPage) {
    // 512 pages of 4 KiB are 4,096 sectors; the partition has 5,000.
    Partition p = swapArea(5000, 511);
    expectMapped(mapOf(p, 63), "swap", piecesOf({{0, 8}, {4096, 904}}, 63));
    Partition whole = swapArea(4096, 511);
    expectMapped(mapOf(whole, 63), "swap", {0});
}

TEST(UsageSwapMap, AHibernatedSystemOrAnOddHeaderIsNotMapped) {
    for (const char* signature :
         {"S1SUSPEND", "S2SUSPEND", "ULSUSPEND", "LINHIB0001", "\xed\xc3\x02\xe9\x98\x56\xe5\x0c"}) {
        Partition p = swapArea(5000, 511, signature);
        expectUntrusted(mapOf(p, 63), "swap", "holds a hibernation image");
    }
    Partition past = swapArea(4000, 511);
    expectUntrusted(mapOf(past, 63), "swap", "reaches past the partition");
    Partition version = swapArea(5000, 511);
    put32le(version.at(0, 1024), 2);
    expectUntrusted(mapOf(version, 63), "swap", "has a map that fails its own checks");
    Partition old = swapArea(5000, 511, "SWAP-SPACE");
    expectUntrusted(mapOf(old, 63), "swap", "has a map that fails its own checks");
}

// ---- The map itself ----------------------------------------------------------

TEST(UsagePieceMap, MarksEveryPieceARangeTouchesAndNothingPastThePartition) {
    PieceMap map = {};
    ASSERT_TRUE(allocatePieceMap(map, 630 + 10, 63));
    EXPECT_EQ(map.pieceCount, 11u);
    EXPECT_TRUE(markSectorsUsed(map, 62, 2));
    EXPECT_TRUE(markSectorsUsed(map, 639, 1));
    EXPECT_TRUE(markSectorsUsed(map, 640, 0));
    EXPECT_FALSE(markSectorsUsed(map, 639, 2));
    EXPECT_FALSE(markSectorsUsed(map, UINT64_MAX, 2));
    std::set<uint64_t> pieces;
    for (uint64_t piece = 0; piece < map.pieceCount + 8; ++piece) {
        if (isPieceUsed(map, piece)) pieces.insert(piece);
    }
    EXPECT_EQ(pieces, (std::set<uint64_t>{0, 1, 10}));
    // The last piece holds 10 sectors only.
    EXPECT_EQ(sectorsInUsedPieces(map), 63u + 63u + 10u);
    releasePieceMap(map);
}

}  // namespace
