// Partitions of 2^32 sectors and more, on sparse 3 TiB images: their streams
// take the wide form (a size record behind the saturated header, 64-bit
// first sectors) and verify and restore like any other; a partition one
// sector smaller streams in the narrow form as it always has; wide records
// that reach outside the partition, hold more than a track or arrive short
// are refused before a byte is written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/le_bytes.h"
#include "tests/support/gpt_builder.h"
#include "tests/support/harness.h"
#include "tests/support/image_builder.h"
#include "tests/support/kalvorn_texts.h"
#include "tests/support/machine_file.h"

namespace {

using harness::RunResult;
using harness::shellQuoted;

constexpr uint64_t TwoTo32 = uint64_t{1} << 32;
constexpr uint64_t DiskSectors = uint64_t{3} << 31;  // 3 TiB
constexpr uint32_t Track = 63;
constexpr uint64_t WideStart = 4096;

std::string le32(uint32_t value) {
    uint8_t bytes[4];
    put32le(bytes, value);
    return {reinterpret_cast<const char*>(bytes), 4};
}

std::string le64(uint64_t value) { return le32(static_cast<uint32_t>(value)) + le32(static_cast<uint32_t>(value >> 32)); }

std::string bytesAt(const std::string& image, uint64_t sector, uint64_t sectors) {
    const std::vector<uint8_t> bytes = fixture::readBytes(image, sector * 512, sectors * 512);
    return {bytes.begin(), bytes.end()};
}

void writeAt(const std::string& image, uint64_t sector, const std::string& bytes) {
    fixture::writeBytes(image, sector * 512, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

RunResult shell(const std::string& command) {
    const RunResult r = harness::runShell(command);
    EXPECT_EQ(r.exitCode, 0) << command << "\n" << r.out << r.err;
    return r;
}

// A sparse image of 3 TiB; false when the temporary folder cannot hold one.
bool sparseDisk(const std::string& image) {
    return harness::runShell("truncate -s " + std::to_string(DiskSectors * 512) + " " + shellQuoted(image)).exitCode ==
           0;
}

// The image as the one disk of a simulated machine whose operator presses
// P, with the clock most stream tests use.
std::string machineOf(const harness::TempDir& dir, const std::string& image) {
    machinefile::Machine m = machinefile::imagesMachine({image});
    machinefile::withFixedClock(m, 1);
    m.keys = std::vector<int>{'p'};
    const std::string path = dir.file("machine.json");
    harness::writeFile(path, machinefile::machineText(m));
    return path;
}

RunResult kalvorn(const std::string& machine, const std::string& argument, const std::string& stdinFile = "",
                  const std::string& stdoutFile = "") {
    harness::RunOptions o = harness::onMachine(machine, {argument});
    o.stdinFile = stdinFile;
    o.stdoutFile = stdoutFile;
    return harness::run(o);
}

// The first bytes of READ's stream: a whole one would be terabytes.
std::string streamStart(const std::string& machine, unsigned number, uint64_t bytes) {
    return shell("KALVORN_MACHINE=" + shellQuoted(machine) + " " + shellQuoted(harness::kalvornPath()) + " READ=" +
                 std::to_string(number) + " 2>/dev/null | head -c " + std::to_string(bytes))
        .out;
}

struct Record {
    uint8_t id;
    uint64_t first;
    uint64_t count;
    uint64_t data;  // offset of the sector data in the stream
};

// The records of the stream in the file after its header (and size
// record), every one framed as its form frames it, a differential's base
// record and base check record among them; an unknown id or a record
// running past the stream ends the list. Only the heads are read: the
// stream is hundreds of megabytes.
std::vector<Record> recordsOf(const std::string& path, uint64_t at, bool wide) {
    std::vector<Record> records;
    const uint64_t size = std::filesystem::file_size(path);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    uint8_t head[21] = {};
    while (fd >= 0 && at + 5 <= size) {
        const ssize_t got = pread(fd, head, sizeof head, static_cast<off_t>(at));
        if (got < 5) break;
        const uint32_t length = get32le(head);
        const uint8_t id = head[4];
        if (length < 5 || at + length > size || static_cast<uint64_t>(got) < std::min<uint64_t>(length, 21)) break;
        if (id == 0x30 || (id == 0x13 && length == 36) || (id == 0x14 && length == 9)) {
            records.push_back({id, 0, 0, at});
        } else if (wide && id == 0x21 && length >= 17) {
            records.push_back({id, get64le(head + 5), get32le(head + 13), at + 17});
        } else if (wide && id == 0x41 && length == 21) {
            records.push_back({id, get64le(head + 5), get64le(head + 13), 0});
        } else if (!wide && (id == 0x20 || (id == 0x40 && length == 13)) && length >= 13) {
            records.push_back({id, get32le(head + 5), get32le(head + 9), id == 0x20 ? at + 13 : 0});
        } else {
            break;
        }
        at += length;
    }
    if (fd >= 0) close(fd);
    return records;
}

// A wide partition holding ext4 of 4096-byte blocks in 1 MiB clusters, made
// by mke2fs, with a file written by debugfs near its start and blocks marked
// in use and patterned 800 sectors before its end, past sector 2^32.
struct Ext4Disk {
    std::string image;
    std::string machine;
    uint64_t sectors = 0;     // of the partition
    uint64_t nearEnd = 0;     // partition sector of the patterned blocks
    std::string fileBytes;    // the file's
    std::string debugfsPath;  // the file system as debugfs names it
};

constexpr uint64_t NearEndSectors = 80;

bool makeExt4Disk(const harness::TempDir& dir, uint64_t sectors, Ext4Disk& disk) {
    disk.image = dir.file("disk.img");
    if (!sparseDisk(disk.image)) return false;
    disk.sectors = sectors;
    const std::string q = shellQuoted(disk.image);
    shell("sgdisk -n 1:2048:4095 -n 2:" + std::to_string(WideStart) + ":" + std::to_string(WideStart + sectors - 1) +
          " -c 2:wide " + q + " >/dev/null");
    // Clusters of 1 MiB (bigalloc), no journal and few inodes keep the
    // metadata the stream carries to some 15 MiB; with 4 KiB clusters the
    // block groups' own bitmaps and tables would be 200 MiB.
    shell("mke2fs -q -F -t ext4 -b 4096 -C 1048576 -O ^has_journal,^resize_inode,bigalloc -N 1024 -E offset=" +
          std::to_string(WideStart * 512) + " " + q + " " + std::to_string(sectors / 8));
    disk.debugfsPath = disk.image + "?offset=" + std::to_string(WideStart * 512);
    for (uint32_t i = 0; i < 100000; ++i) disk.fileBytes += static_cast<char>((i * 7919u) >> 5);
    harness::writeFile(dir.file("near.bin"), disk.fileBytes);
    const uint64_t lastBlock = sectors / 8 - 1;
    const uint64_t nearEndBlock = lastBlock - 99;
    disk.nearEnd = nearEndBlock * 8;
    shell("debugfs -w -R " + shellQuoted("write " + dir.file("near.bin") + " near") + " " +
          shellQuoted(disk.debugfsPath) + " 2>/dev/null");
    shell("debugfs -w -R " + shellQuoted("setb " + std::to_string(nearEndBlock) + " 10") + " " +
          shellQuoted(disk.debugfsPath) + " 2>/dev/null");
    fixture::fillPattern(disk.image, WideStart + disk.nearEnd, NearEndSectors, 61);
    disk.machine = machineOf(dir, disk.image);
    return true;
}

#define REQUIRE_EXT4_DISK(dir, sectors, disk)                                                          \
    do {                                                                                               \
        REQUIRE_TOOL("sgdisk");                                                                        \
        REQUIRE_TOOL("mke2fs");                                                                        \
        REQUIRE_TOOL("debugfs");                                                                       \
        REQUIRE_TOOL("truncate");                                                                      \
        if (!makeExt4Disk(dir, sectors, disk)) GTEST_SKIP() << "the temporary folder cannot hold 3 TiB"; \
    } while (0)

// READUSED of ext4 on 2 TiB and a gibibyte: the wide form from the first
// byte to the last, its records in order across sector 2^32; IDENTIFY shows
// the true size; COMPARE finds a changed byte 800 sectors before the end at
// its own sector; WRITE puts the file and the blocks past 2^32 back.
TEST(WideStreams, Ext4PastSector2To32StreamsVerifiesAndRestores) {
    harness::TempDir dir;
    Ext4Disk disk;
    REQUIRE_EXT4_DISK(dir, TwoTo32 + (uint64_t{1} << 21), disk);
    const uint64_t sectors = disk.sectors;

    const std::string streamPath = dir.file("wide.kvn");
    const RunResult read = kalvorn(disk.machine, "READUSED=3", "", streamPath);
    ASSERT_EQ(read.exitCode, 0) << read.err;
    EXPECT_NE(read.err.find("KALVORN Partition 3 holds ext4; the tracks in use hold "), std::string::npos) << read.err;
    EXPECT_NE(read.err.find(" of its 4,297,064,448 sectors, and only they are streamed\n"), std::string::npos)
        << read.err;
    const uint64_t streamSize = std::filesystem::file_size(streamPath);
    const std::string streamHead = bytesAt(streamPath, 0, 1).substr(0, 128);
    ASSERT_EQ(streamHead.size(), 128u);
    const auto* bytes = reinterpret_cast<const uint8_t*>(streamHead.data());
    EXPECT_EQ(get32le(bytes + 5), 17u + Track * 512) << "the longest record holds the wide head and a track";
    EXPECT_EQ(get32le(bytes + 26), 0xFFFFFFFFu) << "the sector count saturates";
    EXPECT_EQ(get32le(bytes + 30), 0xFFFFFFFFu) << "the size saturates";
    EXPECT_EQ(streamHead.substr(115, 13), le32(13) + "\x11" + le64(sectors));

    // Every sector once, in order, as data or free range; the last record
    // the end record, and nothing after it.
    const std::vector<Record> records = recordsOf(streamPath, 128, true);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().id, 0x30);
    EXPECT_EQ(records.back().data + 5, streamSize);
    uint64_t next = 0;
    bool dataPast2To32 = false;
    for (size_t i = 0; i + 1 < records.size(); ++i) {
        const Record& r = records[i];
        ASSERT_EQ(r.first, next) << "record " << i;
        if (r.id == 0x21) {
            ASSERT_EQ(r.count, std::min<uint64_t>(Track, sectors - r.first));
            dataPast2To32 = dataPast2To32 || r.first >= TwoTo32;
        }
        next = r.first + r.count;
    }
    EXPECT_EQ(next, sectors);
    EXPECT_TRUE(dataPast2To32);
    // The patterned blocks lie in the records that start at their tracks.
    for (const Record& r : records) {
        if (r.id != 0x21 || r.first + r.count <= disk.nearEnd || r.first >= disk.nearEnd + NearEndSectors) continue;
        const std::vector<uint8_t> data = fixture::readBytes(streamPath, r.data, r.count * 512);
        EXPECT_TRUE(std::string(data.begin(), data.end()) == bytesAt(disk.image, WideStart + r.first, r.count))
            << "the record at sector " << r.first << " does not hold the partition's sectors there";
    }

    const RunResult identified = kalvorn(disk.machine, "IDENTIFY", streamPath);
    EXPECT_EQ(identified.err,
              "KALVORN Header Partition Information\n"
              "   Partition Number ....... 3\n"
              "   Area ................... GPT\n"
              "   Label .................. wide\n"
              "   Drive letter (if any)... " +
                  std::string(1, '\0') +
                  "\n"
                  "   Description ............ Linux filesystem\n"
                  "   Sectors per Track ...... 63\n"
                  "   Sectors in Partition.... 4297064448\n"
                  "   Size ................... 2,200,096,997,376 bytes\n"
                  "   Backed up on............ 21/12/94 at 09:05\n");
    EXPECT_EQ(identified.exitCode, 0);

    const RunResult same = kalvorn(disk.machine, "COMPARE=3", streamPath);
    EXPECT_EQ(same.err, "KALVORN Comparing 4297064448 sectors in wide from stdin\n" + texts::comparisonComplete(0));
    EXPECT_EQ(same.exitCode, 0);

    // One byte changed in the fifth patterned sector: found at its track's
    // first sector, past 2^32, not at that number cut to 32 bits.
    const uint64_t changed = disk.nearEnd + 4;
    std::string sector = bytesAt(disk.image, WideStart + changed, 1);
    sector[100] = static_cast<char>(sector[100] ^ 0x5A);
    writeAt(disk.image, WideStart + changed, sector);
    const RunResult differs = kalvorn(disk.machine, "COMPARE=3", streamPath);
    EXPECT_NE(differs.err.find("KALVORN comparison failure starting at sector " +
                               std::to_string(changed / Track * Track) + "\n"),
              std::string::npos)
        << differs.err;
    EXPECT_NE(differs.err.find(texts::comparisonComplete(1)), std::string::npos) << differs.err;
    EXPECT_EQ(differs.exitCode, 4);

    // Wiped where the file and the patterned blocks lie, and restored.
    const std::string start = bytesAt(disk.image, WideStart, 16384);
    const std::string end = bytesAt(disk.image, WideStart + sectors - 2048, 2048);
    writeAt(disk.image, WideStart, std::string(16384 * 512, '\0'));
    writeAt(disk.image, WideStart + sectors - 2048, std::string(2048 * 512, '\0'));
    const RunResult written = kalvorn(disk.machine, "WRITE=3", streamPath);
    EXPECT_EQ(written.exitCode, 0) << written.err;
    EXPECT_NE(written.err.find("             Sectors in Partition.... 4297064448\n"
                               "             Size ................... 2,200,096,997,376 bytes\n"),
              std::string::npos)
        << written.err.substr(0, 2000);
    EXPECT_TRUE(harness::endsWith(written.err, "\nKALVORN Processing complete\n"));
    EXPECT_TRUE(bytesAt(disk.image, WideStart, 16384) == start) << "the partition's start differs";
    std::string endBack = bytesAt(disk.image, WideStart + sectors - 2048, 2048);
    // The changed byte went back to what the stream holds.
    const size_t changedAt = (changed - (sectors - 2048)) * 512 + 100;
    EXPECT_EQ(endBack[changedAt], static_cast<char>(end[changedAt] ^ 0x5A));
    endBack[changedAt] = end[changedAt];
    EXPECT_TRUE(endBack == end) << "the partition's end differs";
    EXPECT_EQ(shell("debugfs -R " + shellQuoted("cat near") + " " + shellQuoted(disk.debugfsPath) + " 2>/dev/null").out,
              disk.fileBytes);

    const RunResult again = kalvorn(disk.machine, "COMPARE=3", streamPath);
    EXPECT_EQ(again.err, "KALVORN Comparing 4297064448 sectors in wide from stdin\n" + texts::comparisonComplete(0));
}

// Sorted runs of sectors, partition sectors as records count them.
struct SectorRun {
    uint64_t first;
    uint64_t count;
};

// The sectors of a stream's data records, runs of adjacent ones joined.
std::vector<SectorRun> dataRuns(const std::vector<Record>& records) {
    std::vector<SectorRun> runs;
    for (const Record& r : records) {
        if (r.id != 0x21) continue;
        if (!runs.empty() && runs.back().first + runs.back().count == r.first) {
            runs.back().count += r.count;
        } else {
            runs.push_back({r.first, r.count});
        }
    }
    return runs;
}

// Random bytes over every run, a sparse image's other sectors left unwritten.
void refill(const std::string& image, const std::vector<SectorRun>& runs) {
    uint32_t state = 2463534242u;
    for (const SectorRun& run : runs) {
        std::string bytes(run.count * 512, '\0');
        for (char& byte : bytes) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            byte = static_cast<char>(state);
        }
        writeAt(image, WideStart + run.first, bytes);
    }
}

// READDIFF of the wide ext4 against its full READUSED stream, after a
// cluster past 2^32 was freed and a byte changed in blocks past 2^32: the
// differential is wide (its size record behind the header, 0x21 and 0x41
// with 64-bit first sectors), carries the changed track at its own sector
// and frees the cluster's tracks. The chain restores onto the used sectors
// filled with random bytes, fsck finds the file system as it was before,
// and COMPARE of the chain passes, and fails at a byte changed past 2^32.
TEST(WideStreams, DifferentialPastSector2To32RestoresAndVerifiesAsAChain) {
    REQUIRE_TOOL("e2fsck");
    harness::TempDir dir;
    Ext4Disk disk;
    REQUIRE_EXT4_DISK(dir, TwoTo32 + (uint64_t{1} << 21), disk);
    // A cluster of 256 blocks at sector 2^32 + 2^20, in use and patterned
    // in the full backup, freed before the differential.
    const uint64_t freedBlock = (TwoTo32 + (uint64_t{1} << 20)) / 8;
    const uint64_t freedFirst = freedBlock * 8;
    const uint64_t freedSectors = 256 * 8;
    const auto debugfs = [&disk](const std::string& request) {
        shell("debugfs -w -R " + shellQuoted(request) + " " + shellQuoted(disk.debugfsPath) + " 2>/dev/null");
    };
    debugfs("setb " + std::to_string(freedBlock) + " 256");
    fixture::fillPattern(disk.image, WideStart + freedFirst, freedSectors, 62);

    const std::string fullPath = dir.file("full.kvn");
    ASSERT_EQ(kalvorn(disk.machine, "READUSED=3", "", fullPath).exitCode, 0);
    debugfs("freeb " + std::to_string(freedBlock) + " 256");
    const uint64_t changed = disk.nearEnd + 4;
    std::string sector = bytesAt(disk.image, WideStart + changed, 1);
    sector[100] = static_cast<char>(sector[100] ^ 0x5A);
    writeAt(disk.image, WideStart + changed, sector);

    const std::string diffPath = dir.file("diff.kvn");
    const RunResult diff = kalvorn(disk.machine, "READDIFF=3", fullPath, diffPath);
    ASSERT_EQ(diff.exitCode, 0) << diff.err;

    // Header and size record as the full stream's, then the base record.
    const std::string fullHead = bytesAt(fullPath, 0, 1).substr(0, 128);
    const std::string diffHead = bytesAt(diffPath, 0, 1).substr(0, 164);
    EXPECT_EQ(diffHead.substr(0, 128), fullHead);
    EXPECT_EQ(diffHead.substr(128, 5), le32(36) + "\x13");
    EXPECT_EQ(diffHead.substr(148, 8), le64(disk.sectors)) << "the base's sector count in 64 bits";
    const std::vector<Record> records = recordsOf(diffPath, 128, true);
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(records.front().id, 0x13);
    EXPECT_EQ(records[records.size() - 2].id, 0x14);
    EXPECT_EQ(records.back().id, 0x30);
    EXPECT_EQ(records.back().data + 5, std::filesystem::file_size(diffPath));
    const uint64_t changedTrack = changed / Track * Track;
    uint64_t freedTracks = 0;
    bool changedSent = false;
    uint64_t next = 0;
    for (size_t i = 1; i + 2 < records.size(); ++i) {
        const Record& r = records[i];
        ASSERT_TRUE(r.id == 0x21 || r.id == 0x41) << "record " << i << " has id " << int{r.id};
        ASSERT_GE(r.first, next) << "record " << i << " out of order";
        next = r.first + r.count;
        if (r.id == 0x41) {
            // Only the freed cluster's tracks are no longer in use.
            EXPECT_LE(r.first, freedFirst);
            EXPECT_GE(r.first + r.count, freedFirst + freedSectors);
            EXPECT_GT(r.first + Track, freedFirst) << "a free range starts no track before the cluster's";
            freedTracks += r.count / Track;
            continue;
        }
        EXPECT_EQ(r.count, Track);
        if (r.first == changedTrack) {
            changedSent = true;
            const std::vector<uint8_t> data = fixture::readBytes(diffPath, r.data, Track * 512);
            EXPECT_TRUE(std::string(data.begin(), data.end()) == bytesAt(disk.image, WideStart + changedTrack, Track));
        } else {
            EXPECT_LT(r.first, TwoTo32) << "an unchanged track past 2^32 was sent, at " << r.first;
        }
    }
    EXPECT_TRUE(changedSent) << "no record of the changed track at sector " << changedTrack;
    const uint64_t expectedFreed = (freedFirst + freedSectors - 1) / Track - freedFirst / Track + 1;
    EXPECT_EQ(freedTracks, expectedFreed);
    EXPECT_TRUE(harness::endsWith(diff.err, " it held are no longer in use\nKALVORN Completed\n")) << diff.err;
    EXPECT_NE(diff.err.find(", " + std::to_string(expectedFreed) + " it held"), std::string::npos) << diff.err;

    // The partition's used sectors now, kept to be checked after the restore.
    const std::vector<Record> fullRecords = recordsOf(fullPath, 128, true);
    std::vector<SectorRun> used;
    for (const SectorRun& run : dataRuns(fullRecords)) {
        if (run.first + run.count <= freedFirst || run.first >= freedFirst + freedSectors) used.push_back(run);
    }
    // The blocks the fixture marks in use belong to no file: fsck's report
    // of them is the file system's state, to be found again after the restore.
    const std::string fsck = "e2fsck -fn " + shellQuoted(disk.debugfsPath) + " 2>&1";
    const RunResult checkedBefore = harness::runShell(fsck);
    EXPECT_NE(checkedBefore.out.find("Pass 5: Checking group summary information\n"), std::string::npos)
        << checkedBefore.out;
    std::vector<std::string> before;
    for (const SectorRun& run : used) before.push_back(bytesAt(disk.image, WideStart + run.first, run.count));
    refill(disk.image, dataRuns(fullRecords));

    const std::string chainPath = dir.file("chain.kvn");
    shell("cat " + shellQuoted(fullPath) + " " + shellQuoted(diffPath) + " > " + shellQuoted(chainPath));
    const RunResult written = kalvorn(disk.machine, "WRITE=3", chainPath);
    EXPECT_EQ(written.exitCode, 0) << written.err.substr(written.err.size() > 2000 ? written.err.size() - 2000 : 0);
    EXPECT_NE(written.err.find("\nKALVORN Full backup of 21/12/94 at 09:05 restored, now its differential of "
                               "21/12/94 at 09:05\n"),
              std::string::npos);
    EXPECT_TRUE(harness::endsWith(written.err, "\nKALVORN Processing complete\n"));
    for (size_t i = 0; i < used.size(); ++i) {
        EXPECT_TRUE(bytesAt(disk.image, WideStart + used[i].first, used[i].count) == before[i])
            << "sectors " << used[i].first << " to " << used[i].first + used[i].count - 1 << " differ";
    }
    const RunResult checked = harness::runShell(fsck);
    EXPECT_EQ(checked.out, checkedBefore.out);
    EXPECT_EQ(checked.exitCode, checkedBefore.exitCode);
    EXPECT_EQ(shell("debugfs -R " + shellQuoted("cat near") + " " + shellQuoted(disk.debugfsPath) + " 2>/dev/null").out,
              disk.fileBytes);

    const std::string comparing = "KALVORN Comparing 4297064448 sectors in wide from stdin\n"
                                  "KALVORN Comparing the differential of 21/12/94 at 09:05 over the full backup\n";
    const RunResult same = kalvorn(disk.machine, "COMPARE=3", chainPath);
    EXPECT_EQ(same.err, comparing + texts::comparisonComplete(0));
    EXPECT_EQ(same.exitCode, 0);
    sector = bytesAt(disk.image, WideStart + changed, 1);
    sector[200] = static_cast<char>(sector[200] ^ 0x01);
    writeAt(disk.image, WideStart + changed, sector);
    const RunResult differs = kalvorn(disk.machine, "COMPARE=3", chainPath);
    EXPECT_EQ(differs.err, comparing + "KALVORN comparison failure starting at sector " + std::to_string(changedTrack) +
                               "\n" + texts::comparisonComplete(1));
    EXPECT_EQ(differs.exitCode, 4);
}

// A raw partition made by the project's own table builder, its first track
// and its last piece (a track or less) patterned.
struct RawDisk {
    std::string image;
    std::string machine;
    uint64_t sectors = 0;
    uint64_t lastPiece = 0;  // partition sector of the last piece
    std::string first;       // the partition's first track
    std::string last;        // and its last piece
};

// Two tracks past 2^32; the last piece holds four sectors.
constexpr uint64_t RawSectors = TwoTo32 + 2 * Track;

bool makeRawDisk(const harness::TempDir& dir, RawDisk& disk, uint64_t sectors = RawSectors) {
    disk.image = dir.file("raw.img");
    if (!sparseDisk(disk.image)) return false;
    gptfixture::Layout layout;
    layout.diskSectors = DiskSectors;
    gptfixture::writeGpt(disk.image, layout,
                         {{gptfixture::LinuxFilesystem, WideStart, WideStart + sectors - 1, u"raw"}});
    disk.sectors = sectors;
    disk.lastPiece = (sectors - 1) / Track * Track;
    fixture::fillPattern(disk.image, WideStart, Track, 5);
    fixture::fillPattern(disk.image, WideStart + disk.lastPiece, sectors - disk.lastPiece, 6);
    disk.first = bytesAt(disk.image, WideStart, Track);
    disk.last = bytesAt(disk.image, WideStart + disk.lastPiece, sectors - disk.lastPiece);
    disk.machine = machineOf(dir, disk.image);
    return true;
}

std::string narrowData(uint32_t first, const std::string& data) {
    const auto count = static_cast<uint32_t>(data.size() / 512);
    return le32(13 + count * 512) + "\x20" + le32(first) + le32(count) + data;
}

std::string wideData(uint64_t first, uint32_t count, const std::string& data, uint32_t extraLength = 0) {
    return le32(17 + static_cast<uint32_t>(data.size()) + extraLength) + "\x21" + le64(first) + le32(count) + data;
}

std::string wideData(uint64_t first, const std::string& data) {
    return wideData(first, static_cast<uint32_t>(data.size() / 512), data);
}

std::string wideFree(uint64_t first, uint64_t count) { return le32(21) + "\x41" + le64(first) + le64(count); }

const std::string End = le32(5) + "\x30";

// READ's stream starts in the wide form with the partition's first track;
// a stream holding only the first and last tracks, a free range of more
// than 2^32 sectors between them, verifies in full and restores both.
TEST(WideStreams, ReadStartsWideAndAFreeRangeOfMoreThan2To32SectorsHolds) {
    REQUIRE_TOOL("truncate");
    harness::TempDir dir;
    RawDisk disk;
    if (!makeRawDisk(dir, disk)) GTEST_SKIP() << "the temporary folder cannot hold 3 TiB";

    const std::string start = streamStart(disk.machine, 2, 128 + 17 + Track * 512);
    ASSERT_EQ(start.size(), 128u + 17 + Track * 512);
    EXPECT_EQ(start.substr(115, 13), le32(13) + "\x11" + le64(RawSectors));
    EXPECT_TRUE(start.substr(128) == wideData(0, Track, disk.first)) << "the first record is not the first track";
    const std::string header = start.substr(0, 128);

    const std::string streamPath = dir.file("crafted.kvn");
    harness::writeFile(streamPath, header + wideData(0, disk.first) + wideFree(Track, disk.lastPiece - Track) +
                                       wideData(disk.lastPiece, disk.last) + End);
    const RunResult same = kalvorn(disk.machine, "COMPARE=2", streamPath);
    EXPECT_EQ(same.err, "KALVORN Comparing 4294967422 sectors in raw from stdin\n" + texts::comparisonComplete(0));
    EXPECT_EQ(same.exitCode, 0);

    writeAt(disk.image, WideStart, std::string(Track * 512, '\0'));
    writeAt(disk.image, WideStart + disk.lastPiece, std::string(disk.last.size(), '\0'));
    const RunResult written = kalvorn(disk.machine, "WRITE=2", streamPath);
    EXPECT_EQ(written.exitCode, 0) << written.err;
    EXPECT_TRUE(harness::endsWith(written.err,
                                  "KALVORN writing sectors 0 to 62\rKALVORN writing sectors 4,294,967,418 to "
                                  "4,294,967,421\r\nKALVORN Processing complete\n"))
        << written.err;
    EXPECT_TRUE(bytesAt(disk.image, WideStart, Track) == disk.first);
    EXPECT_TRUE(bytesAt(disk.image, WideStart + disk.lastPiece, 4) == disk.last);

    // Without the free range the sectors between are reported as left out.
    harness::writeFile(streamPath, header + wideData(0, disk.first) + wideData(disk.lastPiece, disk.last) + End);
    const RunResult holed = kalvorn(disk.machine, "COMPARE=2", streamPath);
    EXPECT_NE(holed.err.find("KALVORN Warning, the stream held 67 of the 4,294,967,422 sectors of the partition; "
                             "4,294,967,355 were not compared\n"),
              std::string::npos)
        << holed.err;
    EXPECT_EQ(holed.exitCode, 4);
}

// Crafted wide records and size records: each refused with the narrow
// record's words, exit 12, before a byte is written.
TEST(WideStreams, CraftedWideRecordsAreRefused) {
    REQUIRE_TOOL("truncate");
    harness::TempDir dir;
    RawDisk disk;
    if (!makeRawDisk(dir, disk)) GTEST_SKIP() << "the temporary folder cannot hold 3 TiB";
    const std::string header = streamStart(disk.machine, 2, 128);
    ASSERT_EQ(header.size(), 128u);
    const std::string narrowHeader = header.substr(0, 115);
    const std::string track = std::string(Track * 512, 'W');

    const std::string outsideCompare =
        "KALVORN failed, incompatible number of sectors per track or partition sectors\n";
    const std::string invalidCompare = "KALVORN failed, data record contains an invalid number of sectors\n";
    const std::string outsideWrite = "\nKALVORN Processing terminated, sector number outside partition\n";
    const std::string invalidWrite =
        "\nKALVORN Processing terminated, data record contains an invalid number of sectors\n";
    const std::string badHeader = "KALVORN failed, Header from stdin is not valid\n";
    struct Case {
        const char* what;
        std::string stream;
        std::string compareEnds;
        std::string writeEnds;
    };
    const Case cases[] = {
        {"a track past the end", header + wideData(RawSectors + 1, Track, track) + End, outsideCompare, outsideWrite},
        // Cut to 32 bits this would be sector 126 of the partition.
        {"a first sector 2^33 past", header + wideData((uint64_t{1} << 33) + 2 * Track, Track, track) + End,
         outsideCompare, outsideWrite},
        {"a first sector that wraps with its count", header + wideData(UINT64_MAX - 1, Track, track) + End,
         outsideCompare, outsideWrite},
        // Its length is one track's: a longer one the header's record length refuses.
        {"more than a track", header + wideData(0, Track + 1, track) + End, outsideCompare, invalidWrite},
        {"a sector short", header + wideData(0, Track, track.substr(512)) + End, invalidCompare, invalidWrite},
        {"a head of 16 bytes", header + le32(16) + "\x21" + le64(0) + std::string("\x3F\0\0", 3) + End, invalidCompare,
         invalidWrite},
        {"a free range of no sectors", header + wideFree(0, 0) + End, invalidCompare, invalidWrite},
        {"a free range past the end", header + wideFree(Track, RawSectors) + End, "", outsideWrite},
        {"a narrow data record in a wide stream",
         header + le32(13 + Track * 512) + "\x20" + le32(0) + le32(Track) + track + End,
         "KALVORN invalid record (ID=20, Size=32269) in stdin, unable to continue\n",
         "\nKALVORN invalid record (ID=20, Size=32269) in stdin, unable to continue\n"},
        {"a narrow free range in a wide stream", header + le32(13) + "\x40" + le32(0) + le32(Track) + End,
         "KALVORN invalid record (ID=40, Size=13) in stdin, unable to continue\n",
         "\nKALVORN invalid record (ID=40, Size=13) in stdin, unable to continue\n"},
        // Read as a narrow stream of 2^32 - 1 sectors, which holds no wide records.
        {"no size record after the saturated header", narrowHeader + wideData(0, Track, track) + End,
         "KALVORN Comparison Failed, not the same partition type\n",
         "\nKALVORN invalid record (ID=21, Size=32273) in stdin, unable to continue\n"},
        {"a size record below 2^32", narrowHeader + le32(13) + "\x11" + le64(TwoTo32 - 1) + End, badHeader, badHeader},
        {"a size record of 14 bytes", narrowHeader + le32(14) + "\x11" + le64(RawSectors) + "x" + End, badHeader,
         badHeader},
        {"a size record cut short", narrowHeader + le32(13) + "\x11" + le32(0), badHeader, badHeader},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("crafted.kvn");
        harness::writeFile(path, c.stream);
        if (!c.compareEnds.empty()) {
            const RunResult compared = kalvorn(disk.machine, "COMPARE=2", path);
            EXPECT_TRUE(harness::endsWith(compared.err, c.compareEnds)) << compared.err;
            EXPECT_EQ(compared.exitCode, 12);
        }
        if (!c.writeEnds.empty()) {
            const RunResult written = kalvorn(disk.machine, "WRITE=2", path);
            EXPECT_TRUE(harness::endsWith(written.err, c.writeEnds)) << written.err.substr(0, 3000);
            EXPECT_EQ(written.exitCode, 12);
        }
        EXPECT_TRUE(bytesAt(disk.image, WideStart, Track) == disk.first) << "the first track was written";
        EXPECT_TRUE(bytesAt(disk.image, WideStart + disk.lastPiece, 4) == disk.last) << "the last piece was written";
    }
}

// One sector short of 2^32: the narrow form as it has always been. The
// sector count fills its field without saturating, no size record follows,
// the first record has the 13-byte head; a stream of the first track, a free
// range and the last piece of three sectors verifies and restores, read
// through the look behind the header for a size record.
TEST(WideStreams, PartitionOneSectorShortOf2To32StaysNarrow) {
    REQUIRE_TOOL("truncate");
    harness::TempDir dir;
    RawDisk disk;
    if (!makeRawDisk(dir, disk, TwoTo32 - 1)) GTEST_SKIP() << "the temporary folder cannot hold 3 TiB";
    ASSERT_EQ(disk.last.size(), 3u * 512);

    const std::string start = streamStart(disk.machine, 2, 115 + 13 + Track * 512);
    ASSERT_EQ(start.size(), 115u + 13 + Track * 512);
    const auto* bytes = reinterpret_cast<const uint8_t*>(start.data());
    EXPECT_EQ(get32le(bytes + 5), 13u + Track * 512);
    EXPECT_EQ(get32le(bytes + 26), 0xFFFFFFFFu);
    EXPECT_EQ(get32le(bytes + 30), 0xFFFFFFFFu);
    EXPECT_TRUE(start.substr(115) == narrowData(0, disk.first)) << "the first record is not a narrow one";
    const std::string header = start.substr(0, 115);

    harness::writeFile(dir.file("header.kvn"), header);
    const RunResult identified = kalvorn(disk.machine, "IDENTIFY", dir.file("header.kvn"));
    EXPECT_NE(identified.err.find("   Sectors in Partition.... 4294967295\n"
                                  "   Size ................... 2,199,023,255,040 bytes\n"),
              std::string::npos)
        << identified.err;
    EXPECT_EQ(identified.exitCode, 0);

    const std::string streamPath = dir.file("narrow.kvn");
    const std::string freeRange = le32(13) + "\x40" + le32(Track) + le32(static_cast<uint32_t>(disk.lastPiece - Track));
    harness::writeFile(streamPath, header + narrowData(0, disk.first) + freeRange +
                                       narrowData(static_cast<uint32_t>(disk.lastPiece), disk.last) + End);
    const RunResult same = kalvorn(disk.machine, "COMPARE=2", streamPath);
    EXPECT_EQ(same.err, "KALVORN Comparing 4294967295 sectors in raw from stdin\n" + texts::comparisonComplete(0));
    EXPECT_EQ(same.exitCode, 0);

    writeAt(disk.image, WideStart, std::string(Track * 512, '\0'));
    writeAt(disk.image, WideStart + disk.lastPiece, std::string(3 * 512, '\0'));
    const RunResult written = kalvorn(disk.machine, "WRITE=2", streamPath);
    EXPECT_EQ(written.exitCode, 0) << written.err;
    EXPECT_NE(written.err.find("             Sectors in Partition.... 4294967295\n"), std::string::npos);
    EXPECT_TRUE(bytesAt(disk.image, WideStart, Track) == disk.first);
    EXPECT_TRUE(bytesAt(disk.image, WideStart + disk.lastPiece, 3) == disk.last);

    // A wide record has no place in it.
    harness::writeFile(streamPath, header + le32(17) + "\x21" + le64(0) + le32(0) + End);
    const RunResult wide = kalvorn(disk.machine, "COMPARE=2", streamPath);
    EXPECT_TRUE(harness::endsWith(wide.err, "KALVORN invalid record (ID=21, Size=17) in stdin, unable to continue\n"))
        << wide.err;
    EXPECT_EQ(wide.exitCode, 12);
}

}  // namespace
