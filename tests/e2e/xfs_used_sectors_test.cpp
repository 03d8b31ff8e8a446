// READUSED on XFS made and judged by xfsprogs: mkfs.xfs over a partition
// of random bytes (the free space holds old data, as a used disk's does),
// files written through a loop mount and some deleted; the tracks the stream
// leaves out must be exactly those that xfs_db's free extents cover whole;
// the stream restored onto the partition refilled with random bytes must
// pass xfs_repair -n with every file byte for byte, and COMPARE must notice
// a changed byte in a file. A log left dirty or a damaged header streams
// every sector, as READ does.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/le_bytes.h"
#include "stream/records.h"
#include "tests/support/harness.h"
#include "tests/support/image_builder.h"
#include "tests/support/kalvorn_texts.h"
#include "tests/support/loop_device.h"
#include "tests/support/machine_file.h"

namespace {

using harness::shellQuoted;

constexpr uint64_t PartitionStart = 2048;
// 320 MiB (mkfs.xfs makes nothing under 300 MiB), not a whole number of
// 63-sector tracks.
constexpr uint64_t PartitionSectors = 655360;
constexpr uint64_t DiskSectors = PartitionStart + PartitionSectors + 2048;
constexpr uint64_t TrackSectors = 63;
constexpr uint64_t TrackCount = (PartitionSectors + TrackSectors - 1) / TrackSectors;

harness::RunResult shell(const std::string& command) {
    const harness::RunResult r = harness::runShell(command);
    EXPECT_EQ(r.exitCode, 0) << command << "\n" << r.out << r.err;
    return r;
}

// The partition through a loop device of its own byte range, mounted on
// `point` when asked; unmounted and detached on every way out.
struct PartitionMount {
    harness::LoopDevice loop;
    std::string point;
    bool mounted = false;
    PartitionMount(const std::string& disk, const std::string& mountPoint)
        : PartitionMount(disk, mountPoint, "") {}
    // Read-only, the kernel cannot write to the log while it mounts.
    PartitionMount(const std::string& disk, const std::string& mountPoint, const std::string& loopOptions)
        : loop(disk, loopOptions + " -o " + std::to_string(PartitionStart * 512) + " --sizelimit " +
                         std::to_string(PartitionSectors * 512)),
          point(mountPoint) {}
    bool mount(const std::string& options) {
        shell("mkdir -p " + shellQuoted(point));
        mounted = harness::runShell("mount -t xfs -o " + options + " " + shellQuoted(loop.device()) + " " +
                                    shellQuoted(point))
                      .exitCode == 0;
        return mounted;
    }
    void unmount() {
        if (mounted) harness::runShell("umount " + shellQuoted(point) + " || umount -l " + shellQuoted(point));
        mounted = false;
    }
    ~PartitionMount() { unmount(); }
    PartitionMount(const PartitionMount&) = delete;
    PartitionMount& operator=(const PartitionMount&) = delete;
};

struct Case {
    const char* name;
    bool gpt;             // sgdisk, else sfdisk
    const char* options;  // mkfs.xfs's
    bool mounted;         // files written through a mount, else by mkfs.xfs
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string grouped(uint64_t value) {
    std::string digits = std::to_string(value);
    for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

class XfsBase : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
        for (const char* tool : {"sfdisk", "sgdisk", "mkfs.xfs", "xfs_db", "xfs_repair", "xfs_io", "losetup"}) {
            if (!harness::haveTool(tool)) GTEST_SKIP() << tool << " is missing";
        }
        machinefile::Machine machine = machinefile::imagesMachine({disk});
        machinefile::withFixedClock(machine);
        machine.keys = std::vector<int>{80};
        harness::writeFile(machineFile, machinefile::machineText(machine));
    }

    harness::RunResult kalvorn(const std::string& argument, const std::string& stdinFile = {},
                               const std::string& stdoutFile = {}) const {
        harness::RunOptions o = harness::onMachine(machineFile, {argument});
        o.stdinFile = stdinFile;
        o.stdoutFile = stdoutFile;
        return harness::run(o);
    }

    void randomFillPartition() const {
        shell("head -c " + std::to_string(PartitionSectors * 512) + " /dev/urandom | dd of=" + shellQuoted(disk) +
              " bs=1M seek=" + std::to_string(PartitionStart * 512) +
              " oflag=seek_bytes conv=notrunc status=none");
    }

    // The table by the real tool, random bytes in the partition, then the
    // file system over them (no discard: the old bytes stay).
    void makeFileSystem(bool gpt, const std::string& options) {
        SCOPED_TRACE(options);
        fixture::createImage(disk, DiskSectors);
        const std::string first = std::to_string(PartitionStart);
        if (gpt) {
            shell("sgdisk -n 1:" + first + ":" + std::to_string(PartitionStart + PartitionSectors - 1) +
                  " -t 1:8300 " + shellQuoted(disk) + " >/dev/null");
        } else {
            shell("printf 'start=" + first + ",size=" + std::to_string(PartitionSectors) +
                  ",type=83\\n' | sfdisk -q " + shellQuoted(disk));
        }
        randomFillPartition();
        PartitionMount part(disk, dir.file("mnt"));
        ASSERT_FALSE(part.loop.device().empty()) << part.loop.refusal();
        shell("mkfs.xfs -q -f -K " + options + " " + shellQuoted(part.loop.device()));
    }

    // Files of random bytes in two folders, some deleted again so that
    // free extents lie between those in use; a copy of each is kept.
    void writeFilesMounted() {
        PartitionMount part(disk, dir.file("mnt"));
        ASSERT_TRUE(part.mount("rw")) << "the XFS cannot be mounted here";
        const std::string mnt = shellQuoted(part.point);
        shell("mkdir " + mnt + "/a " + mnt + "/b && for i in $(seq 1 24); do head -c $((i * 97531 + 17)) "
              "/dev/urandom > " + mnt + "/$([ $((i % 2)) = 0 ] && echo a || echo b)/f$i; done && rm " + mnt +
              "/b/f3 " + mnt + "/a/f10 " + mnt + "/b/f15 && head -c 3000000 /dev/urandom > " + mnt + "/big && cp -a " +
              mnt + "/. " + shellQuoted(dir.file("kept")));
    }

    // This kernel mounts no version 4 file system: mkfs.xfs writes the
    // files from a prototype list.
    std::string prototypeOption() {
        const std::string kept = dir.file("kept");
        shell("mkdir " + shellQuoted(kept) + " && for i in 1 2 3 4 5 6; do head -c $((i * 197531 + 17)) "
              "/dev/urandom > " + shellQuoted(kept) + "/f$i; done && head -c 3000000 /dev/urandom > " +
              shellQuoted(kept + "/big"));
        std::string proto = "boot\n0 0\nd--755 0 0\n";
        for (const char* name : {"f1", "f2", "f3", "f4", "f5", "f6", "big"}) {
            proto += std::string(name) + " ---644 0 0 " + kept + "/" + name + "\n";
        }
        shell("printf '" + proto + "$\\n' > " + shellQuoted(dir.file("proto")));
        return " -p " + shellQuoted(dir.file("proto"));
    }

    // The tracks that xfs_db's free extents cover whole.
    std::set<uint64_t> freeTracksByXfsDb() {
        PartitionMount part(disk, dir.file("mnt"), "-r");
        const std::string device = shellQuoted(part.loop.device());
        std::istringstream sb(
            shell("xfs_db -r -c 'sb 0' -c 'p blocksize' -c 'p agblocks' -c 'p agcount' " + device).out);
        std::string name;
        std::string equals;
        uint64_t blockSize = 0;
        uint64_t agBlocks = 0;
        uint64_t agCount = 0;
        sb >> name >> equals >> blockSize >> name >> equals >> agBlocks >> name >> equals >> agCount;
        EXPECT_GT(blockSize, 0u);
        EXPECT_GT(agCount, 0u);
        // Each group's free list holds a few free blocks back for its
        // trees; xfs_db counts them free, the map in use. The rest is the
        // trees' free extents, which the groups' headers count.
        std::set<uint64_t> heldBack;
        uint64_t treeFreeBlocks = 0;
        for (uint64_t ag = 0; ag < agCount; ++ag) {
            const std::string n = std::to_string(ag);
            std::istringstream agfl(shell("xfs_db -r -c 'agfl " + n + "' -c 'p bno' " + device +
                                          " | tr ' ' '\\n' | grep -E '^[0-9]+:[0-9]+$' | cut -d: -f2")
                                        .out);
            for (uint64_t agBlock = 0; agfl >> agBlock;) heldBack.insert(ag * agBlocks + agBlock);
            std::istringstream agf(shell("xfs_db -r -c 'agf " + n + "' -c 'p freeblks' " + device).out);
            uint64_t freeBlocks = 0;
            agf >> name >> equals >> freeBlocks;
            treeFreeBlocks += freeBlocks;
        }
        std::istringstream extents(shell("xfs_db -r -c 'freesp -d' " + device + " | awk 'NF == 3 && $1 ~ /^[0-9]+$/'").out);
        std::set<uint64_t> freeSectors;
        uint64_t ag = 0;
        uint64_t agBlock = 0;
        uint64_t length = 0;
        uint64_t freeBlocks = 0;
        while (extents >> ag >> agBlock >> length) {
            if (length == 1 && heldBack.count(ag * agBlocks + agBlock) != 0) continue;
            const uint64_t first = (ag * agBlocks + agBlock) * (blockSize / 512);
            for (uint64_t s = first; s < first + length * (blockSize / 512); ++s) freeSectors.insert(s);
            freeBlocks += length;
        }
        EXPECT_GT(freeBlocks, 0u);
        EXPECT_EQ(freeBlocks, treeFreeBlocks);
        EXPECT_NE(shell("xfs_db -r -c 'freesp -s' " + device).out.find(
                      "total free blocks " + std::to_string(freeBlocks + heldBack.size()) + "\n"),
                  std::string::npos);
        std::set<uint64_t> tracks;
        for (uint64_t t = 0; t < TrackCount; ++t) {
            bool whole = true;
            for (uint64_t s = t * TrackSectors; s < std::min((t + 1) * TrackSectors, PartitionSectors) && whole; ++s) {
                whole = freeSectors.count(s) != 0;
            }
            if (whole) tracks.insert(t);
        }
        return tracks;
    }

    std::string partitionBytes() const {
        return harness::readFile(disk).substr(PartitionStart * 512, PartitionSectors * 512);
    }

    void flipByte(uint64_t partitionOffset) const {
        std::vector<uint8_t> byte = fixture::readBytes(disk, PartitionStart * 512 + partitionOffset, 1);
        byte[0] = static_cast<uint8_t>(byte[0] ^ 0x5A);
        fixture::writeBytes(disk, PartitionStart * 512 + partitionOffset, byte);
    }

    harness::TempDir dir;
    std::string disk = dir.file("disk.img");
    std::string machineFile = dir.file("machine.json");
};

// The records of a stream: every sector in one data record holding the
// partition's bytes, or in one free range; the free tracks returned.
std::set<uint64_t> freeTracksOf(const std::string& stream, const std::string& partition, uint64_t& dataSectors) {
    std::set<uint64_t> tracks;
    const auto* bytes = reinterpret_cast<const uint8_t*>(stream.data());
    size_t at = StreamHeaderLength;
    uint64_t next = 0;
    dataSectors = 0;
    while (at + RecordHeadLength <= stream.size() && bytes[at + 4] != EndRecordId) {
        const uint32_t length = get32le(bytes + at);
        const uint8_t id = bytes[at + 4];
        const uint32_t first = get32le(bytes + at + 5);
        const uint32_t count = get32le(bytes + at + 9);
        EXPECT_EQ(first, next) << "records out of order or with a gap";
        EXPECT_TRUE(first % TrackSectors == 0 && count > 0);
        if (id == DataRecordId) {
            EXPECT_TRUE(stream.compare(at + DataRecordHeadLength, uint64_t{count} * 512, partition,
                                       uint64_t{first} * 512, uint64_t{count} * 512) == 0)
                << "the record at sector " << first << " does not hold the partition's sectors";
            dataSectors += count;
        } else {
            EXPECT_EQ(id, FreeRangeRecordId);
            for (uint64_t t = first / TrackSectors; t * TrackSectors < uint64_t{first} + count; ++t) tracks.insert(t);
        }
        next = uint64_t{first} + count;
        if (length < DataRecordHeadLength) break;
        at += length;
    }
    EXPECT_EQ(next, PartitionSectors);
    EXPECT_EQ(at + EndRecordLength, stream.size()) << "no end record, or bytes after it";
    return tracks;
}

class XfsUsedSectorsMounted : public XfsBase, public testing::WithParamInterface<Case> {};

TEST_P(XfsUsedSectorsMounted, StreamsWhatIsInUseAndRestoresToACleanFileSystem) {
    const Case& c = GetParam();
    makeFileSystem(c.gpt, c.options + (c.mounted ? std::string() : prototypeOption()));
    if (HasFatalFailure()) return;
    if (c.mounted) writeFilesMounted();
    if (HasFatalFailure()) return;
    const std::set<uint64_t> expectedFree = freeTracksByXfsDb();
    const std::string original = partitionBytes();

    const std::string streamFile = dir.file("part.kvn");
    const harness::RunResult read = kalvorn("READUSED=2", {}, streamFile);
    uint64_t dataSectors = 0;
    const std::set<uint64_t> streamFree = freeTracksOf(harness::readFile(streamFile), original, dataSectors);
    EXPECT_EQ(read.err, "KALVORN Partition 2 holds xfs; the tracks in use hold " + grouped(dataSectors) +
                            " of its 655,360 sectors, and only they are streamed\nKALVORN Completed\n");
    EXPECT_EQ(read.exitCode, 0);
    std::string differ;
    for (uint64_t t = 0; t < TrackCount; ++t) {
        if (streamFree.count(t) != expectedFree.count(t)) {
            differ += " " + std::to_string(t) + (streamFree.count(t) != 0 ? " (free in the stream)" : "");
        }
    }
    EXPECT_EQ(differ, "") << "tracks free by xfs_db's extents or by the stream, not both";
    EXPECT_LT(dataSectors, PartitionSectors / 2) << "most of the partition was streamed";

    randomFillPartition();
    const harness::RunResult written = kalvorn("WRITE=2", streamFile);
    EXPECT_EQ(written.exitCode, 0) << written.err;
    EXPECT_TRUE(harness::endsWith(written.err, texts::Complete)) << written.err;
    {
        PartitionMount part(disk, dir.file("mnt"), "-r");
        shell("xfs_repair -n " + shellQuoted(part.loop.device()) + " >/dev/null 2>&1");
        if (c.mounted) {
            ASSERT_TRUE(part.mount("ro"));
            shell("diff -r " + shellQuoted(dir.file("kept")) + " " + shellQuoted(part.point));
        }
    }
    if (!c.mounted) {
        // Files that mkfs.xfs wrote lie in one piece each.
        const std::string restored = partitionBytes();
        for (const char* name : {"f1", "f2", "f3", "f4", "f5", "f6", "big"}) {
            EXPECT_NE(restored.find(harness::readFile(dir.file("kept") + "/" + name)), std::string::npos) << name;
        }
    }

    const harness::RunResult verified = kalvorn("COMPARE=2", streamFile);
    EXPECT_TRUE(harness::endsWith(verified.err, texts::comparisonComplete(0))) << verified.err;
    EXPECT_EQ(verified.exitCode, 0);
    const std::string big = harness::readFile(dir.file("kept") + "/big");
    const size_t at = partitionBytes().find(big.substr(65536, 512));
    ASSERT_NE(at, std::string::npos) << "the file's data is not on the partition";
    flipByte(at + 100);
    const harness::RunResult changed = kalvorn("COMPARE=2", streamFile);
    EXPECT_NE(changed.err.find(texts::comparisonFailureAt((at + 100) / 512 / TrackSectors * TrackSectors)),
              std::string::npos)
        << changed.err;
    EXPECT_EQ(changed.exitCode, 4);
}

INSTANTIATE_TEST_SUITE_P(
    Xfs, XfsUsedSectorsMounted,
    testing::Values(Case{"v5_mbr", false, "", true}, Case{"v4_gpt", true, "-m crc=0", false},
                    Case{"v5_1k_four_groups_gpt", true, "-b size=1024 -d agcount=4", true},
                    Case{"v5_prototype_mbr", false, "-d agcount=2", false},
                    Case{"v4_1k_four_groups_mbr", false, "-m crc=0 -b size=1024 -d agcount=4", false}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A file system whose map is not to be used: the line says why, and the
// stream is READ's byte for byte (the machine's clock stands still).
struct Fallback {
    const char* name;
    // After the files are written, with the partition's loop device in
    // "$D" and its mount point in "$M"; the file system is then unmounted.
    const char* damage;
    const char* line;
};

void PrintTo(const Fallback& f, std::ostream* os) { *os << f.name; }

class XfsFallbackMounted : public XfsBase, public testing::WithParamInterface<Fallback> {};

TEST_P(XfsFallbackMounted, SaysWhyAndStreamsWhatReadStreams) {
    const Fallback& f = GetParam();
    makeFileSystem(false, "");
    if (HasFatalFailure()) return;
    {
        PartitionMount part(disk, dir.file("mnt"));
        ASSERT_TRUE(part.mount("rw"));
        shell("head -c 1000000 /dev/urandom > " + shellQuoted(part.point + "/f") + " && sync");
        shell(std::string("D=") + shellQuoted(part.loop.device()) + " M=" + shellQuoted(part.point) + "; " +
              f.damage);
    }
    const std::string used = dir.file("used.kvn");
    const std::string all = dir.file("all.kvn");
    const harness::RunResult r = kalvorn("READUSED=2", {}, used);
    EXPECT_EQ(r.err, "KALVORN Partition 2 holds xfs, which " + std::string(f.line) +
                         ": all 655,360 sectors are streamed\nKALVORN Completed\n");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(kalvorn("READ=2", {}, all).exitCode, 0);
    shell("cmp " + shellQuoted(used) + " " + shellQuoted(all));
}

INSTANTIATE_TEST_SUITE_P(
    Xfs, XfsFallbackMounted,
    testing::Values(
        // Shut down with work in the log: the unmount that follows writes
        // no unmount record, and xfs_repair -n finds the log dirty too.
        Fallback{"dirty_log",
                 "xfs_io -x -c shutdown \"$M\" && umount \"$M\" && ! xfs_repair -n \"$D\" >/dev/null 2>&1",
                 "needs its log recovered"},
        // A byte of group 1's header changed under its CRC.
        Fallback{"bad_group_header_crc",
                 "umount \"$M\" && B=$(xfs_db -r -c 'sb 0' -c 'p agblocks' \"$D\" | cut -d' ' -f3) && "
                 "printf '\\001' | dd of=\"$D\" bs=1 seek=$((B * 4096 + 512 + 150)) conv=notrunc status=none",
                 "has a map that fails its own checks"}),
    [](const testing::TestParamInfo<Fallback>& info) { return std::string(info.param.name); });

}  // namespace
