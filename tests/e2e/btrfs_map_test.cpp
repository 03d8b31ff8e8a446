// READUSED of Btrfs end to end, with btrfs-progs as maker and judge: the file
// system made over random bytes on a partition of an MBR or GPT disk image
// (through a loop device over the partition's range), mounted with zstd
// compression, given subvolumes, a snapshot and files deleted after it. The
// tracks streamed must be exactly those that the extent tree's items, the
// reserved first MiB and the superblocks fall in, as `btrfs inspect-internal
// dump-tree` lists them; the stream restored onto the partition refilled with
// random bytes must pass `btrfs check --readonly` and give every file back
// byte for byte; COMPARE must notice a changed byte of a file.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/le_bytes.h"
#include "stream/records.h"
#include "tests/e2e/used_stream.h"
#include "tests/support/harness.h"
#include "tests/support/image_builder.h"
#include "tests/support/kalvorn_texts.h"
#include "tests/support/loop_device.h"
#include "tests/support/machine_file.h"

namespace {

using harness::shellQuoted;

constexpr uint64_t PartitionStart = 2048;
// Room for the default layout of mkfs.btrfs, and not a whole number of
// 63-sector tracks.
constexpr uint64_t PartitionSectors = 327680 + 40;
constexpr uint64_t PartitionBytes = PartitionSectors * 512;
constexpr uint64_t DiskSectors = PartitionStart + PartitionSectors + 2048;
constexpr uint64_t TrackSectors = 63;

using usedstream::grouped;
using usedstream::Record;
using usedstream::recordsOf;
using usedstream::shell;

// A mount of a loop device, undone on every way out.
struct Mount {
    std::string point;
    bool mounted = false;
    Mount(const std::string& device, const std::string& mountPoint, const std::string& options)
        : point(mountPoint) {
        if (device.empty()) return;
        shell("mkdir -p " + shellQuoted(point));
        const harness::RunResult r =
            harness::runShell("mount -t btrfs -o " + options + " " + shellQuoted(device) + " " + shellQuoted(point));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        mounted = r.exitCode == 0;
    }
    ~Mount() {
        if (mounted) harness::runShell("umount " + shellQuoted(point) + " || umount -l " + shellQuoted(point));
    }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
};

std::string loopOptions(uint64_t offset, uint64_t size) {
    return "-o " + std::to_string(offset) + " --sizelimit " + std::to_string(size);
}

// Where the extent tree says the file system's bytes lie on its device:
// every extent and tree block item, through the chunk tree's stripes.
struct DumpedChunk {
    uint64_t logical = 0;
    uint64_t length = 0;
    std::vector<uint64_t> stripes;
};

std::vector<DumpedChunk> dumpedChunks(const std::string& image) {
    std::vector<DumpedChunk> chunks;
    std::istringstream lines(shell("btrfs inspect-internal dump-tree -t chunk " + shellQuoted(image)).out);
    std::string line;
    while (std::getline(lines, line)) {
        size_t at = line.find("CHUNK_ITEM ");
        if (at != std::string::npos) {
            chunks.push_back({std::stoull(line.substr(at + 11)), 0, {}});
            continue;
        }
        if (chunks.empty()) continue;
        if ((at = line.find("\t\tlength ")) != std::string::npos) chunks.back().length = std::stoull(line.substr(at + 9));
        if ((at = line.find(" devid 1 offset ")) != std::string::npos) {
            chunks.back().stripes.push_back(std::stoull(line.substr(at + 16)));
        }
    }
    return chunks;
}

// The tracks of the partition that the dump of its extent tree, the
// reserved first MiB and the superblocks put in use; `items` counts the
// extent and tree block items.
std::set<uint64_t> dumpedTracks(const std::string& image, size_t& items) {
    const std::vector<DumpedChunk> chunks = dumpedChunks(image);
    std::set<uint64_t> tracks;
    const auto markBytes = [&](uint64_t offset, uint64_t length) {
        for (uint64_t s = offset / 512; s < (offset + length + 511) / 512; s += 1) tracks.insert(s / TrackSectors);
    };
    markBytes(0, 1 << 20);
    markBytes(64 << 10, 4096);
    markBytes(64 << 20, 4096);
    const std::string nodeSize =
        shell("btrfs inspect-internal dump-super " + shellQuoted(image) + " | awk '$1 == \"nodesize\" {print $2}'").out;
    std::istringstream lines(shell("btrfs inspect-internal dump-tree -t extent " + shellQuoted(image)).out);
    std::string line;
    items = 0;
    while (std::getline(lines, line)) {
        const size_t key = line.find("key (");
        if (key == std::string::npos) continue;
        std::istringstream fields(line.substr(key + 5));
        uint64_t logical = 0;
        std::string type;
        uint64_t offset = 0;
        fields >> logical >> type >> offset;
        uint64_t length = 0;
        if (type == "EXTENT_ITEM") length = offset;
        if (type == "METADATA_ITEM") length = std::stoull(nodeSize);
        if (length == 0) continue;
        ++items;
        bool placed = false;
        for (const DumpedChunk& c : chunks) {
            if (logical < c.logical || logical + length > c.logical + c.length) continue;
            for (const uint64_t stripe : c.stripes) markBytes(stripe + (logical - c.logical), length);
            placed = true;
        }
        EXPECT_TRUE(placed) << "an extent outside every chunk: " << line;
    }
    return tracks;
}

struct Case {
    const char* name;
    bool gpt;
    const char* makeFs;  // run with the loop device after it
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

struct FileSpec {
    const char* path;  // under the mount point
    size_t bytes;
    bool text;  // compressible, else random
};
// Written before the snapshot of sub1: in the top volume and in both
// subvolumes.
constexpr FileSpec WrittenFiles[] = {{"big.bin", 2 * 1024 * 1024 + 17, false},
                                     {"words.txt", 600 * 1024, true},
                                     {"sub1/data.bin", 300 * 1024, false},
                                     {"sub2/note.txt", 100, true}};
// What must read back: sub1's data.bin only through the snapshot, and the
// file sub1 gained after it.
constexpr const char* KeptFiles[] = {"big.bin", "words.txt", "sub2/note.txt", "snap1/data.bin", "sub1/later.bin"};

class BtrfsMapMounted : public testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
        REQUIRE_TOOL("mkfs.btrfs");
        REQUIRE_TOOL("btrfs");
        REQUIRE_TOOL("losetup");
        REQUIRE_TOOL("sfdisk");
        REQUIRE_TOOL("sgdisk");
        usedstream::writeDiskMachine(disk, machineFile);
    }

    harness::RunResult kalvorn(const std::string& argument, const std::string& stdinFile = {},
                               const std::string& stdoutFile = {}) const {
        return usedstream::runKalvorn(machineFile, argument, stdinFile, stdoutFile);
    }

    void randomFillPartition() const { usedstream::randomFill(disk, PartitionStart, PartitionSectors); }

    void layDisk(const Case& c) {
        fixture::createImage(disk, DiskSectors);
        const std::string first = std::to_string(PartitionStart);
        if (c.gpt) {
            shell("sgdisk -n 1:" + first + ":" + std::to_string(PartitionStart + PartitionSectors - 1) +
                  " -t 1:8300 " + shellQuoted(disk) + " >/dev/null");
        } else {
            shell("printf 'start=" + first + ",size=" + std::to_string(PartitionSectors) + ",type=83\\n' | sfdisk -q " +
                  shellQuoted(disk));
        }
        randomFillPartition();
    }

    // Made, filled and emptied again through a loop device over the
    // partition: a file deleted outright frees its extents; one deleted from
    // a subvolume after its snapshot keeps them.
    void makeFileSystem(const Case& c) {
        harness::LoopDevice loop(disk, loopOptions(PartitionStart * 512, PartitionBytes));
        ASSERT_FALSE(loop.device().empty()) << loop.refusal();
        shell(std::string(c.makeFs) + " " + shellQuoted(loop.device()) + " >/dev/null");
        // Discards would punch the freed ranges out of the image file.
        Mount mount(loop.device(), mnt, "compress=zstd,nodiscard");
        ASSERT_TRUE(mount.mounted);
        const auto put = [&](const std::string& name, size_t bytes, bool text) {
            const std::string source = dir.file(name);
            if (text) {
                shell("yes 'a line of words that compress well' | head -c " + std::to_string(bytes) + " > " +
                      shellQuoted(source));
            } else {
                shell("head -c " + std::to_string(bytes) + " /dev/urandom > " + shellQuoted(source));
            }
        };
        shell("btrfs -q subvolume create " + shellQuoted(mnt + "/sub1") + " && btrfs -q subvolume create " +
              shellQuoted(mnt + "/sub2"));
        put("gone.bin", 3 * 1024 * 1024, false);
        shell("cp " + shellQuoted(dir.file("gone.bin")) + " " + shellQuoted(mnt + "/gone.bin"));
        for (const FileSpec& f : WrittenFiles) {
            put(sourceOf(f.path), f.bytes, f.text);
            shell("cp " + shellQuoted(dir.file(sourceOf(f.path))) + " " + shellQuoted(mnt + "/" + f.path));
        }
        shell("sync && btrfs -q subvolume snapshot " + shellQuoted(mnt + "/sub1") + " " + shellQuoted(mnt + "/snap1"));
        // The snapshot keeps data.bin; sub1 gains later.bin, then loses
        // data.bin, and gone.bin goes, its old bytes left where it was.
        put(sourceOf("sub1/later.bin"), 200 * 1024, false);
        shell("cp " + shellQuoted(dir.file(sourceOf("sub1/later.bin"))) + " " + shellQuoted(mnt + "/sub1/later.bin") +
              " && sync && rm " + shellQuoted(mnt + "/sub1/data.bin") + " " + shellQuoted(mnt + "/gone.bin") +
              " && sync");
    }

    // The file's bytes as written, named by its name without the folder.
    static std::string sourceOf(const std::string& path) { return "src-" + path.substr(path.find('/') + 1); }

    void extractPartition(const std::string& to) const {
        shell("dd if=" + shellQuoted(disk) + " of=" + shellQuoted(to) + " bs=512 skip=" +
              std::to_string(PartitionStart) + " count=" + std::to_string(PartitionSectors) + " status=none");
    }

    void checkFilesReadBack() {
        harness::LoopDevice loop(disk, "-r " + loopOptions(PartitionStart * 512, PartitionBytes));
        ASSERT_FALSE(loop.device().empty()) << loop.refusal();
        Mount mount(loop.device(), mnt, "ro");
        ASSERT_TRUE(mount.mounted);
        for (const char* path : KeptFiles) {
            EXPECT_TRUE(harness::readFile(mnt + "/" + path) == harness::readFile(dir.file(sourceOf(path)))) << path;
        }
        EXPECT_NE(harness::runShell("test -e " + shellQuoted(mnt + "/sub1/data.bin")).exitCode, 0);
    }

    void flipByte(uint64_t partitionOffset) const { usedstream::flipByte(disk, PartitionStart * 512 + partitionOffset); }

    void runCase(const Case& c) {
        layDisk(c);
        makeFileSystem(c);
        if (HasFatalFailure()) return;
        const std::string original = harness::readFile(disk).substr(PartitionStart * 512, PartitionBytes);
        const std::string originalFile = dir.file("original.img");
        harness::writeFile(originalFile, original);

        const std::string streamFile = dir.file("part.kvn");
        const harness::RunResult read = kalvorn("READUSED=2", {}, streamFile);
        const std::string stream = harness::readFile(streamFile);
        uint64_t next = 0;
        uint64_t dataSectors = 0;
        std::set<uint64_t> streamed;
        std::vector<Record> freeRanges;
        for (const Record& r : recordsOf(stream)) {
            ASSERT_EQ(r.first, next) << "records out of order or with a gap";
            if (r.id == DataRecordId) {
                ASSERT_TRUE(r.count == TrackSectors || r.first + r.count == PartitionSectors);
                ASSERT_TRUE(stream.compare(r.dataAt, r.count * 512, original, r.first * 512, r.count * 512) == 0)
                    << "the record at sector " << r.first << " does not hold the partition's sectors";
                dataSectors += r.count;
                streamed.insert(r.first / TrackSectors);
            } else {
                ASSERT_EQ(r.id, FreeRangeRecordId);
                freeRanges.push_back(r);
            }
            next = r.first + r.count;
        }
        EXPECT_EQ(next, PartitionSectors);
        EXPECT_EQ(read.err, "KALVORN Partition 2 holds btrfs; the tracks in use hold " + grouped(dataSectors) +
                                " of its " + grouped(PartitionSectors) +
                                " sectors, and only they are streamed\nKALVORN Completed\n");
        EXPECT_EQ(read.exitCode, 0);

        // Exactly the tracks that the file system's own dump accounts for.
        size_t items = 0;
        const std::set<uint64_t> dumped = dumpedTracks(originalFile, items);
        EXPECT_GT(items, 10u) << "the dump of the extent tree was not understood";
        EXPECT_TRUE(streamed == dumped) << streamed.size() << " tracks streamed, " << dumped.size()
                                        << " in the dump's extents";
        EXPECT_LT(dataSectors, PartitionSectors / 4) << "most of the partition was streamed";
        // The deleted file's bytes are still on the partition, in a free range.
        const size_t gone = original.find(harness::readFile(dir.file("gone.bin")).substr(4096, 512));
        ASSERT_NE(gone, std::string::npos) << "the deleted file's old bytes are not on the partition";
        EXPECT_EQ(streamed.count(gone / 512 / TrackSectors), 0u) << "a deleted file's track was streamed";

        randomFillPartition();
        const harness::RunResult written = kalvorn("WRITE=2", streamFile);
        EXPECT_EQ(written.exitCode, 0) << written.err;
        EXPECT_TRUE(harness::endsWith(written.err, texts::Complete)) << written.err;
        const std::string restored = dir.file("restored.img");
        extractPartition(restored);
        shell("btrfs check --readonly " + shellQuoted(restored) + " >/dev/null 2>&1");
        checkFilesReadBack();

        const auto compare = [&] { return kalvorn("COMPARE=2", streamFile); };
        const harness::RunResult verified = compare();
        EXPECT_TRUE(harness::endsWith(verified.err, texts::comparisonComplete(0))) << verified.err;
        EXPECT_EQ(verified.exitCode, 0);

        const std::string big = harness::readFile(dir.file(sourceOf("big.bin")));
        const size_t at = harness::readFile(restored).find(big.substr(8192, 512));
        ASSERT_NE(at, std::string::npos) << "the file's data is not on the partition";
        flipByte(at + 100);
        const harness::RunResult changed = compare();
        EXPECT_NE(changed.err.find(texts::comparisonFailureAt((at + 100) / 512 / TrackSectors * TrackSectors)),
                  std::string::npos)
            << changed.err;
        EXPECT_TRUE(harness::endsWith(changed.err, texts::comparisonComplete(1))) << changed.err;
        EXPECT_EQ(changed.exitCode, 4);
    }

    harness::TempDir dir;
    std::string disk = dir.file("disk.img");
    std::string mnt = dir.file("mnt");
    std::string machineFile = dir.file("machine.json");
};

TEST_P(BtrfsMapMounted, StreamRestoresToACleanFileSystemAndVerifies) { runCase(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Profiles, BtrfsMapMounted,
                         testing::Values(Case{"single_mbr", false, "mkfs.btrfs -f -q -K -m single -d single"},
                                         Case{"dup_gpt", true, "mkfs.btrfs -f -q -K -m dup"},
                                         Case{"mixed_dup_mbr", false, "mkfs.btrfs -f -q -K --mixed -m dup -d dup"}),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// File systems whose map is not to be trusted: the line says why, and the
// stream is READ's byte for byte.
struct Fallback {
    const char* name;
    const char* prepare;  // a shell command on the partition's image file, "$P"
    void (*damage)(const std::string& partition);
    const char* line;  // what follows "KALVORN Partition 2 holds "
};

void PrintTo(const Fallback& f, std::ostream* os) { *os << f.name; }

// Every copy of the root tree's root block, found by the address in its
// header, gets one byte changed past its checksum.
void corruptRootTree(const std::string& partition) {
    const std::vector<uint8_t> super = fixture::readBytes(partition, 65536, 4096);
    const uint64_t root = get32le(super.data() + 0x50) | (uint64_t{get32le(super.data() + 0x54)} << 32);
    const std::string bytes = harness::readFile(partition);
    unsigned copies = 0;
    for (uint64_t at = 1 << 20; at + 4096 <= bytes.size(); at += 4096) {
        const auto* header = reinterpret_cast<const uint8_t*>(bytes.data() + at);
        const uint64_t bytenr = get32le(header + 0x30) | (uint64_t{get32le(header + 0x34)} << 32);
        if (bytenr != root || std::memcmp(header + 0x20, super.data() + 0x20, 16) != 0) continue;
        std::vector<uint8_t> byte = {static_cast<uint8_t>(header[0x200] ^ 0x01)};
        fixture::writeBytes(partition, at + 0x200, byte);
        ++copies;
    }
    EXPECT_GE(copies, 1u);
}

class BtrfsMapFallback : public testing::TestWithParam<Fallback> {
protected:
    harness::TempDir dir;
};

TEST_P(BtrfsMapFallback, SaysWhyAndStreamsWhatReadStreams) {
    REQUIRE_TOOL("sfdisk");
    REQUIRE_TOOL("mkfs.btrfs");
    const Fallback& f = GetParam();
    const std::string partition = dir.file("partition.img");
    const std::string disk = dir.file("disk.img");
    shell("head -c " + std::to_string(PartitionBytes) + " /dev/urandom > " + shellQuoted(partition));
    shell("P=" + shellQuoted(partition) + "; " + f.prepare);
    if (f.damage != nullptr) f.damage(partition);
    usedstream::layOnMbrDisk(partition, PartitionSectors, disk, DiskSectors);
    const std::string machineFile = dir.file("machine.json");
    usedstream::writeDiskMachine(disk, machineFile);

    const harness::RunResult used = harness::runOnMachine(machineFile, "READUSED=2");
    const harness::RunResult all = harness::runOnMachine(machineFile, "READ=2");
    EXPECT_EQ(used.err, "KALVORN Partition 2 holds btrfs, which " + std::string(f.line) + ": all " +
                            grouped(PartitionSectors) + " sectors are streamed\nKALVORN Completed\n");
    EXPECT_EQ(used.exitCode, 0);
    EXPECT_EQ(all.exitCode, 0);
    EXPECT_EQ(used.out.size(), all.out.size());
    EXPECT_TRUE(used.out == all.out) << "READUSED's stream is not READ's";
}

INSTANTIATE_TEST_SUITE_P(
    Btrfs, BtrfsMapFallback,
    testing::Values(
        Fallback{"two_devices",
                 "truncate -s 160M \"$P.second\" && mkfs.btrfs -f -q -K -d single -m single \"$P\" \"$P.second\"",
                 nullptr, "spans more than one device"},
        Fallback{"xxhash_checksums", "mkfs.btrfs -f -q -K --csum xxhash \"$P\"", nullptr,
                 "has checksums of a kind KALVORN does not check"},
        Fallback{"corrupted_root_tree", "mkfs.btrfs -f -q -K \"$P\"", corruptRootTree,
                 "has a tree block that fails its checks"}),
    [](const testing::TestParamInfo<Fallback>& info) { return std::string(info.param.name); });

}  // namespace
