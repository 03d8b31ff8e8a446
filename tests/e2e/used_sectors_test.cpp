// READUSED end to end on file systems that the real tools made and judge:
// each made by mkfs over random bytes (the free space holds old data, as a
// used disk's does), files written into it, laid into a partition of an
// image by sfdisk or sgdisk; the stream restored onto the same partition
// refilled with random bytes; then the file system's own checker must find
// it clean, every file must read back byte for byte, and COMPARE must
// notice a changed byte in a file's data but not one in a free range.
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/le_bytes.h"
#include "stream/differential.h"
#include "stream/records.h"
#include "tests/e2e/used_stream.h"
#include "tests/support/harness.h"
#include "tests/support/image_builder.h"
#include "tests/support/kalvorn_texts.h"
#include "tests/support/machine_file.h"

namespace {

using harness::shellQuoted;

constexpr uint64_t PartitionStart = 2048;
// Not a whole number of 63-sector tracks, so the last piece is shorter.
constexpr uint64_t PartitionSectors = 81920;
constexpr uint64_t DiskSectors = PartitionStart + PartitionSectors + 2048;
constexpr uint64_t TrackSectors = 63;

// How files get into the file system and back out, without a mount where
// the tools allow it.
enum class Files { Mtools, Debugfs, Ntfs, ExfatMount, None };

struct Case {
    const char* name;
    bool gpt;  // sgdisk, else sfdisk
    const char* typeCode;  // sfdisk's type, or sgdisk's type code
    const char* makeFs;    // run with the partition's image file after it
    Files files;
    const char* check;  // the file system's checker, the image file after it
    const char* holds;  // the name in READUSED's line
};

// A failing case is named by its file system, not its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The files each file system gets: one short, two of random bytes that
// span many clusters and blocks.
struct FileSpec {
    const char* name;
    size_t bytes;
};
constexpr FileSpec FileSpecs[] = {{"note.txt", 100}, {"data.bin", 300 * 1024}, {"big.bin", 2 * 1024 * 1024 + 17}};

using usedstream::grouped;
using usedstream::Record;
using usedstream::recordsOf;
using usedstream::shell;

// A loop device over an image with an exFAT mounted through FUSE, both
// undone on every way out.
struct FuseMount {
    std::string device;
    std::string point;
    bool mounted = false;
    FuseMount(const std::string& image, const std::string& mountPoint, bool readOnly) : point(mountPoint) {
        const harness::RunResult attached = harness::runShell("losetup -f --show " + shellQuoted(image));
        if (attached.exitCode != 0) return;
        device = attached.out.substr(0, attached.out.find('\n'));
        shell("mkdir -p " + shellQuoted(point));
        mounted = harness::runShell("mount.exfat-fuse " + std::string(readOnly ? "-o ro " : "") +
                                    shellQuoted(device) + " " + shellQuoted(point))
                      .exitCode == 0;
    }
    ~FuseMount() {
        if (mounted) harness::runShell("umount " + shellQuoted(point) + " || umount -l " + shellQuoted(point));
        if (!device.empty()) harness::runShell("losetup -d " + shellQuoted(device));
    }
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;
};

class UsedSectorsBase : public testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        REQUIRE_TOOL("sfdisk");
        REQUIRE_TOOL("sgdisk");
        usedstream::writeDiskMachine(disk, machineFile);
    }

    harness::RunResult kalvorn(const std::string& argument, const std::string& stdinFile = {},
                               const std::string& stdoutFile = {}) const {
        return usedstream::runKalvorn(machineFile, argument, stdinFile, stdoutFile);
    }

    static void randomFill(const std::string& file, uint64_t offset, uint64_t sectors) {
        usedstream::randomFill(file, offset, sectors);
    }

    // The file system in an image file of its own, over random bytes, with
    // the files written into it.
    void makeFileSystem(const Case& c) {
        randomFill(partition, 0, PartitionSectors);
        shell(std::string(c.makeFs) + " " + shellQuoted(partition) + " >/dev/null");
        for (const FileSpec& f : FileSpecs) {
            const std::string source = dir.file(f.name);
            shell("head -c " + std::to_string(f.bytes) + " /dev/urandom > " + shellQuoted(source));
        }
        switch (c.files) {
        case Files::Mtools:
            for (const FileSpec& f : FileSpecs) {
                shell("mcopy -i " + shellQuoted(partition) + " " + shellQuoted(dir.file(f.name)) + " ::/" + f.name);
            }
            break;
        case Files::Debugfs:
            for (const FileSpec& f : FileSpecs) {
                shell("debugfs -w -R " + shellQuoted("write " + dir.file(f.name) + " " + f.name) + " " +
                      shellQuoted(partition) + " 2>&1 >/dev/null");
            }
            break;
        case Files::Ntfs:
            for (const FileSpec& f : FileSpecs) {
                shell("ntfscp -q " + shellQuoted(partition) + " " + shellQuoted(dir.file(f.name)) + " /" + f.name);
            }
            break;
        case Files::ExfatMount: {
            FuseMount mount(partition, dir.file("mnt"), false);
            ASSERT_TRUE(mount.mounted) << "the exFAT cannot be mounted through FUSE here";
            for (const FileSpec& f : FileSpecs) {
                shell("cp " + shellQuoted(dir.file(f.name)) + " " + shellQuoted(dir.file("mnt") + "/" + f.name));
            }
            break;
        }
        case Files::None:
            break;
        }
    }

    // The disk: a partition table by the real tool, the file system laid
    // into the partition it made.
    void layDisk(const Case& c) {
        fixture::createImage(disk, DiskSectors);
        const std::string first = std::to_string(PartitionStart);
        const std::string last = std::to_string(PartitionStart + PartitionSectors - 1);
        if (c.gpt) {
            shell("sgdisk -n 1:" + first + ":" + last + " -t 1:" + c.typeCode + " " + shellQuoted(disk) +
                  " >/dev/null");
        } else {
            shell("printf 'start=" + first + ",size=" + std::to_string(PartitionSectors) + ",type=" + c.typeCode +
                  "\\n' | sfdisk -q " + shellQuoted(disk));
        }
        shell("dd if=" + shellQuoted(partition) + " of=" + shellQuoted(disk) + " bs=512 seek=" + first +
              " conv=notrunc status=none");
    }

    std::string partitionOf(const std::string& image) const {
        return harness::readFile(image).substr(PartitionStart * 512, PartitionSectors * 512);
    }

    void extractPartition(const std::string& to) const {
        shell("dd if=" + shellQuoted(disk) + " of=" + shellQuoted(to) + " bs=512 skip=" +
              std::to_string(PartitionStart) + " count=" + std::to_string(PartitionSectors) + " status=none");
    }

    // One file's bytes, read back from the file system in `image`.
    std::string readBack(const Case& c, const std::string& image, const std::string& name) {
        const std::string out = dir.file("back-" + name);
        switch (c.files) {
        case Files::Mtools:
            shell("mcopy -n -i " + shellQuoted(image) + " ::/" + name + " " + shellQuoted(out));
            break;
        case Files::Debugfs:
            shell("debugfs -R " + shellQuoted("dump " + name + " " + out) + " " + shellQuoted(image) +
                  " 2>&1 >/dev/null");
            break;
        case Files::Ntfs:
            shell("ntfscat " + shellQuoted(image) + " /" + name + " > " + shellQuoted(out));
            break;
        case Files::ExfatMount: {
            FuseMount mount(image, dir.file("mnt-back"), true);
            EXPECT_TRUE(mount.mounted);
            shell("cp " + shellQuoted(dir.file("mnt-back") + "/" + name) + " " + shellQuoted(out));
            break;
        }
        case Files::None:
            break;
        }
        return harness::readFile(out);
    }

    // Every file, read back from the restored file system, as it was written.
    void checkFilesReadBack(const Case& c, const std::string& image) {
        if (c.files == Files::None) return;
        for (const FileSpec& f : FileSpecs) {
            EXPECT_TRUE(readBack(c, image, f.name) == harness::readFile(dir.file(f.name))) << f.name << " differs";
        }
    }

    void flipByte(uint64_t partitionOffset) const { usedstream::flipByte(disk, PartitionStart * 512 + partitionOffset); }

    void runCase(const Case& c) {
        makeFileSystem(c);
        layDisk(c);
        if (HasFatalFailure()) return;
        const std::string original = partitionOf(disk);

        // The stream, and every sector of the partition in exactly one
        // record, the data records holding what the partition holds.
        const std::string streamFile = dir.file("part.kvn");
        const harness::RunResult read = kalvorn("READUSED=2", {}, streamFile);
        const std::string stream = harness::readFile(streamFile);
        uint64_t next = 0;
        uint64_t dataSectors = 0;
        std::vector<Record> freeRanges;
        for (const Record& r : recordsOf(stream)) {
            ASSERT_EQ(r.first, next) << "records out of order or with a gap";
            ASSERT_TRUE(r.id == DataRecordId || r.id == FreeRangeRecordId) << static_cast<int>(r.id);
            ASSERT_GT(r.count, 0u);
            if (r.id == DataRecordId) {
                ASSERT_TRUE(r.count == TrackSectors || r.first + r.count == PartitionSectors);
                ASSERT_TRUE(stream.compare(r.dataAt, r.count * 512, original, r.first * 512, r.count * 512) == 0)
                    << "the record at sector " << r.first << " does not hold the partition's sectors";
                dataSectors += r.count;
            } else {
                ASSERT_EQ(r.first % TrackSectors, 0u);
                freeRanges.push_back(r);
            }
            next = r.first + r.count;
        }
        EXPECT_EQ(next, PartitionSectors);
        EXPECT_EQ(read.err, "KALVORN Partition 2 holds " + std::string(c.holds) + "; the tracks in use hold " +
                                grouped(dataSectors) + " of its 81,920 sectors, and only they are streamed\n" +
                                "KALVORN Completed\n");
        EXPECT_EQ(read.exitCode, 0);
        ASSERT_FALSE(freeRanges.empty()) << "nothing of the partition was left out";
        // The free space holds old bytes, as a used disk's does, so that a
        // restore that leaves it alone is told from one that clears it.
        bool dirty = false;
        for (const Record& r : freeRanges) {
            const size_t at = original.find_first_not_of('\0', size_t{r.first} * 512);
            dirty = dirty || (at != std::string::npos && at < (size_t{r.first} + r.count) * 512);
        }
        EXPECT_TRUE(dirty) << "the file system's maker cleared its free space";
        EXPECT_LT(dataSectors, PartitionSectors / 2) << "most of the partition was streamed";

        // Restored onto the same partition refilled with random bytes.
        randomFill(disk, PartitionStart, PartitionSectors);
        const harness::RunResult written = kalvorn("WRITE=2", streamFile);
        EXPECT_EQ(written.exitCode, 0) << written.err;
        EXPECT_TRUE(harness::endsWith(written.err, texts::Complete)) << written.err;

        const std::string restored = dir.file("restored.img");
        extractPartition(restored);
        if (c.files != Files::None) {
            shell(std::string(c.check) + " " + shellQuoted(restored));
        } else {
            EXPECT_EQ(shell(std::string(c.check) + " " + shellQuoted(restored)).out, "swap\n");
        }
        checkFilesReadBack(c, restored);

        const auto compare = [&] { return kalvorn("COMPARE=2", streamFile); };
        const harness::RunResult verified = compare();
        EXPECT_TRUE(harness::endsWith(verified.err, texts::comparisonComplete(0))) << verified.err;
        EXPECT_EQ(verified.err.find("Warning"), std::string::npos) << verified.err;
        EXPECT_EQ(verified.exitCode, 0);

        // A byte of a file's data, found by its random bytes; the swap area
        // has no files, a byte of its header page stands in.
        uint64_t used = 4000;
        if (c.files != Files::None) {
            const std::string big = harness::readFile(dir.file("big.bin"));
            const size_t at = partitionOf(disk).find(big.substr(8192, 512));
            ASSERT_NE(at, std::string::npos) << "the file's data is not on the partition";
            used = at + 100;
        }
        flipByte(used);
        const harness::RunResult changed = compare();
        EXPECT_NE(changed.err.find(texts::comparisonFailureAt(used / 512 / TrackSectors * TrackSectors)),
                  std::string::npos)
            << changed.err;
        EXPECT_TRUE(harness::endsWith(changed.err, texts::comparisonComplete(1))) << changed.err;
        EXPECT_EQ(changed.exitCode, 4);
        flipByte(used);

        const Record& range = freeRanges[freeRanges.size() / 2];
        flipByte((uint64_t{range.first} + range.count / 2) * 512 + 7);
        const harness::RunResult freeChanged = compare();
        EXPECT_TRUE(harness::endsWith(freeChanged.err, texts::comparisonComplete(0))) << freeChanged.err;
        EXPECT_EQ(freeChanged.exitCode, 0);
    }

    // The change between two backups, made on the disk's partition by the
    // tools: data.bin partly rewritten, big.bin deleted (NTFS: cut to no
    // bytes, its clusters freed), new.bin added where freed blocks lie. The
    // files in the folder become the expected ones.
    void changeFiles(const Case& c) {
        extractPartition(partition);
        std::string data = harness::readFile(dir.file("data.bin"));
        for (size_t at = 8192; at < 8192 + 4096; ++at) data[at] = static_cast<char>(~data[at]);
        harness::writeFile(dir.file("data.bin"), data);
        const std::string added = dir.file("new.bin");
        shell("head -c " + std::to_string(1024 * 1024 + 5) + " /dev/urandom > " + shellQuoted(added));
        const std::string p = shellQuoted(partition);
        const std::string data_ = shellQuoted(dir.file("data.bin"));
        switch (c.files) {
        case Files::Debugfs: {
            const std::vector<std::string> requests = {"rm data.bin", "write " + dir.file("data.bin") + " data.bin",
                                                       "rm big.bin", "write " + added + " new.bin"};
            for (const std::string& request : requests) {
                shell("debugfs -w -R " + shellQuoted(request) + " " + p + " 2>&1 >/dev/null");
            }
            break;
        }
        case Files::Mtools:
            shell("mcopy -o -i " + p + " " + data_ + " ::/data.bin && mdel -i " + p + " ::/big.bin && mcopy -i " + p +
                  " " + shellQuoted(added) + " ::/new.bin");
            break;
        case Files::Ntfs:
            shell("ntfscp -q " + p + " " + data_ + " /data.bin && ntfstruncate -f " + p +
                  " $(ntfsls -i " + p + " | awk '$2 == \"big.bin\" { print $1 }') 0x80 0 >/dev/null 2>&1 && ntfscp -q " +
                  p + " " + shellQuoted(added) + " /new.bin");
            break;
        case Files::ExfatMount:
        case Files::None:
            FAIL() << "no way to change files";
        }
        shell("dd if=" + p + " of=" + shellQuoted(disk) + " bs=512 seek=" + std::to_string(PartitionStart) +
              " conv=notrunc status=none");
    }

    // The files as after the change, read back from the file system in
    // `image`; big.bin is gone, or on NTFS holds nothing.
    void checkChangedFilesReadBack(const Case& c, const std::string& image) {
        for (const char* name : {"note.txt", "data.bin", "new.bin"}) {
            EXPECT_TRUE(readBack(c, image, name) == harness::readFile(dir.file(name))) << name << " differs";
        }
        const std::string i = shellQuoted(image);
        const std::string listing =
            c.files == Files::Debugfs  ? shell("debugfs -R ls " + i + " 2>/dev/null").out
            : c.files == Files::Mtools ? shell("mdir -b -i " + i + " ::/").out
                                       : shell("ntfsls -l " + i + " | awk '$NF == \"big.bin\" && $1 != 0'").out;
        std::string lower = listing;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(lower.find("big.bin"), std::string::npos) << listing;
    }

    harness::TempDir dir;
    std::string disk = dir.file("disk.img");
    std::string partition = dir.file("partition.img");
    std::string machineFile = dir.file("machine.json");
};

class UsedSectors : public UsedSectorsBase {};
// The exFAT takes its files through a FUSE mount on a loop device, so it
// takes turns with the other tests that attach one.
class UsedSectorsMounted : public UsedSectorsBase {};

TEST_P(UsedSectors, StreamRestoresToACleanFileSystemAndVerifies) {
    REQUIRE_TOOL("mkfs.fat");
    REQUIRE_TOOL("mcopy");
    REQUIRE_TOOL("mke2fs");
    REQUIRE_TOOL("debugfs");
    REQUIRE_TOOL("mkntfs");
    REQUIRE_TOOL("ntfscp");
    REQUIRE_TOOL("mkswap");
    runCase(GetParam());
}

TEST_P(UsedSectorsMounted, StreamRestoresToACleanFileSystemAndVerifies) {
    if (geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";
    REQUIRE_TOOL("mkfs.exfat");
    REQUIRE_TOOL("mount.exfat-fuse");
    REQUIRE_TOOL("losetup");
    runCase(GetParam());
}

// A full READUSED stream, the files changed, READDIFF against it; the chain
// of the two restored onto the partition refilled with random bytes must
// be the file system as after the change, and COMPARE of the chain must
// pass there and fail on a changed byte of a file.
class Differential : public UsedSectorsBase {
protected:
    // The records of a differential: the base record first, the check last.
    std::vector<Record> differentialRecords(const std::string& stream) {
        std::vector<Record> records = recordsOf(stream);
        EXPECT_GE(records.size(), 2u);
        if (records.size() < 2) return {};
        EXPECT_EQ(records.front().id, BaseRecordId);
        EXPECT_EQ(records.back().id, BaseCheckRecordId);
        return {records.begin() + 1, records.end() - 1};
    }

    harness::RunResult chain(const std::string& argument, const std::vector<std::string>& streams) {
        std::string joined;
        for (const std::string& s : streams) joined += harness::readFile(s);
        const std::string file = dir.file("chain.kvn");
        harness::writeFile(file, joined);
        return kalvorn(argument, file);
    }
};

TEST_P(Differential, ChainRestoresTheChangedFilesAndVerifies) {
    REQUIRE_TOOL("mcopy");
    REQUIRE_TOOL("debugfs");
    REQUIRE_TOOL("ntfscp");
    REQUIRE_TOOL("ntfstruncate");
    const Case& c = GetParam();
    makeFileSystem(c);
    layDisk(c);
    if (HasFatalFailure()) return;
    const std::string full = dir.file("full.kvn");
    ASSERT_EQ(kalvorn("READUSED=2", {}, full).exitCode, 0);

    // Stores that deduplicate rely on it: two streams of an unchanged
    // partition differ only in the header's date and time, here on the
    // running clock.
    {
        const std::string clockFile = dir.file("clock.json");
        harness::writeFile(clockFile, machinefile::machineText(machinefile::imagesMachine({disk})));
        for (const char* command : {"READ=2", "READUSED=2"}) {
            SCOPED_TRACE(command);
            const harness::RunResult first = harness::runOnMachine(clockFile, command);
            const harness::RunResult second = harness::runOnMachine(clockFile, command);
            ASSERT_EQ(first.exitCode, 0);
            ASSERT_EQ(first.out.size(), second.out.size());
            constexpr size_t DateAt = offsetof(StreamHeader, backupDate);
            constexpr size_t TimeEnd = offsetof(StreamHeader, backupTime) + sizeof(StreamHeader::backupTime);
            EXPECT_TRUE(first.out.compare(0, DateAt, second.out, 0, DateAt) == 0);
            EXPECT_TRUE(first.out.compare(TimeEnd, std::string::npos, second.out, TimeEnd, std::string::npos) == 0);
        }
    }

    // Nothing changed: the differential names its base and holds nothing.
    const std::string same = dir.file("same.kvn");
    const harness::RunResult unchanged = kalvorn("READDIFF=2", full, same);
    EXPECT_EQ(unchanged.exitCode, 0) << unchanged.err;
    EXPECT_TRUE(differentialRecords(harness::readFile(same)).empty());
    EXPECT_TRUE(harness::endsWith(unchanged.err, "KALVORN 0 tracks differ from the backup of 21/12/94 at 09:05, 0 it held "
                                                 "are no longer in use\nKALVORN Completed\n"))
        << unchanged.err;

    changeFiles(c);
    if (HasFatalFailure()) return;
    const std::string changed = partitionOf(disk);
    const std::string diff = dir.file("diff.kvn");
    const harness::RunResult made = kalvorn("READDIFF=2", full, diff);
    EXPECT_EQ(made.exitCode, 0) << made.err;
    EXPECT_EQ(made.err.find("Partition 2 holds " + std::string(c.holds) + "; the tracks in use hold "), 8u) << made.err;

    // Every data record holds the partition's track as it is now, and one
    // the full stream held alike is not sent again; the changed and added
    // files' tracks are far fewer than the full stream's.
    const std::string fullStream = harness::readFile(full);
    const std::string diffStream = harness::readFile(diff);
    std::vector<std::pair<uint32_t, size_t>> fullData;  // first sector, where its bytes lie
    for (const Record& r : recordsOf(fullStream)) {
        if (r.id == DataRecordId) fullData.push_back({r.first, r.dataAt});
    }
    uint64_t dataSectors = 0;
    uint64_t freed = 0;
    uint64_t next = 0;
    for (const Record& r : differentialRecords(diffStream)) {
        ASSERT_GE(r.first, next) << "records out of order";
        ASSERT_EQ(r.first % TrackSectors, 0u);
        next = r.first + r.count;
        if (r.id == FreeRangeRecordId) {
            freed += r.count;
            continue;
        }
        ASSERT_EQ(r.id, DataRecordId);
        dataSectors += r.count;
        ASSERT_TRUE(diffStream.compare(r.dataAt, r.count * 512, changed, r.first * 512, r.count * 512) == 0);
        for (const auto& [first, at] : fullData) {
            if (first == r.first) {
                EXPECT_FALSE(fullStream.compare(at, r.count * 512, changed, r.first * 512, r.count * 512) == 0)
                    << "track at " << r.first << " is the same as in the base";
            }
        }
    }
    // The changed and added bytes, and a few tracks of the file system's
    // own records around them.
    const uint64_t changedSectors = (4096 + 1024 * 1024) / 512;
    EXPECT_GT(dataSectors, changedSectors);
    EXPECT_LT(dataSectors, changedSectors + 24 * TrackSectors);
    // NTFS keeps big.bin's record and frees only its clusters, as the others do.
    EXPECT_GT(freed, 0u);

    // The base alone no longer verifies; the chain does.
    EXPECT_EQ(kalvorn("COMPARE=2", full).exitCode, 4);
    const harness::RunResult verified = chain("COMPARE=2", {full, diff});
    EXPECT_TRUE(harness::endsWith(verified.err, texts::comparisonComplete(0))) << verified.err;
    EXPECT_EQ(verified.exitCode, 0);

    randomFill(disk, PartitionStart, PartitionSectors);
    const harness::RunResult written = chain("WRITE=2", {full, diff});
    EXPECT_EQ(written.exitCode, 0) << written.err;
    EXPECT_NE(written.err.find("\nKALVORN Full backup of 21/12/94 at 09:05 restored, now its differential of 21/12/94 at "
                               "09:05\n"),
              std::string::npos)
        << written.err;
    EXPECT_TRUE(harness::endsWith(written.err, texts::Complete)) << written.err;
    const std::string restored = dir.file("restored.img");
    extractPartition(restored);
    shell(std::string(c.check) + " " + shellQuoted(restored));
    checkChangedFilesReadBack(c, restored);

    const harness::RunResult again = chain("COMPARE=2", {full, diff});
    EXPECT_TRUE(harness::endsWith(again.err, texts::comparisonComplete(0))) << again.err;
    EXPECT_EQ(again.exitCode, 0);
    const std::string added = harness::readFile(dir.file("new.bin"));
    const size_t at = partitionOf(disk).find(added.substr(4096, 512));
    ASSERT_NE(at, std::string::npos);
    flipByte(at + 3);
    const harness::RunResult flipped = chain("COMPARE=2", {full, diff});
    EXPECT_NE(flipped.err.find(texts::comparisonFailureAt((at + 3) / 512 / TrackSectors * TrackSectors)),
              std::string::npos)
        << flipped.err;
    EXPECT_TRUE(harness::endsWith(flipped.err, texts::comparisonComplete(1))) << flipped.err;
    EXPECT_EQ(flipped.exitCode, 4);
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, Differential,
    testing::Values(
        Case{"ext4", false, "83", "mke2fs -q -F -E nodiscard -t ext4 -b 4096", Files::Debugfs, "e2fsck -fn", "ext4"},
        Case{"fat32", false, "c", "mkfs.fat -F 32 -s 1", Files::Mtools, "fsck.fat -n", "FAT32"},
        Case{"ntfs", false, "7", "mkntfs -q -F -Q -s 512 -p 2048 -H 255 -S 63", Files::Ntfs, "ntfsfix -n", "ntfs"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

std::string caseName(const testing::TestParamInfo<Case>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    FileSystems, UsedSectors,
    testing::Values(
        Case{"ext4", false, "83", "mke2fs -q -F -E nodiscard -t ext4 -b 4096", Files::Debugfs, "e2fsck -fn", "ext4"},
        Case{"ext4_1k", true, "8300", "mke2fs -q -F -E nodiscard -t ext4 -b 1024", Files::Debugfs, "e2fsck -fn",
             "ext4"},
        Case{"ext2", false, "83", "mke2fs -q -F -E nodiscard -t ext2", Files::Debugfs, "e2fsck -fn", "ext2"},
        Case{"ext4_no_journal", false, "83", "mke2fs -q -F -E nodiscard -t ext4 -O ^has_journal", Files::Debugfs,
             "e2fsck -fn", "ext4"},
        Case{"fat12", false, "1", "mkfs.fat -F 12 -s 32", Files::Mtools, "fsck.fat -n", "FAT12"},
        Case{"fat16", true, "0700", "mkfs.fat -F 16 -s 4", Files::Mtools, "fsck.fat -n", "FAT16"},
        Case{"fat32", false, "c", "mkfs.fat -F 32 -s 1", Files::Mtools, "fsck.fat -n", "FAT32"},
        Case{"ntfs", false, "7", "mkntfs -q -F -Q -s 512 -p 2048 -H 255 -S 63", Files::Ntfs, "ntfsfix -n", "ntfs"},
        Case{"swap", true, "8200", "mkswap -q", Files::None, "blkid -p -u noraid -o value -s TYPE", "swap"}),
    caseName);

INSTANTIATE_TEST_SUITE_P(FileSystems, UsedSectorsMounted,
                         testing::Values(Case{"exfat", false, "7", "mkfs.exfat", Files::ExfatMount, "fsck.exfat -n",
                                              "exFAT"}),
                         caseName);

// File systems without a map, or with one that is not to be trusted: the
// line says why, and the stream is READ's byte for byte (the machine's clock
// stands still, so even the headers agree).
struct Fallback {
    const char* name;
    const char* prepare;  // a shell command on the partition's image file, "$P"
    const char* line;     // what follows "KALVORN Partition 2 holds "
};

void PrintTo(const Fallback& f, std::ostream* os) { *os << f.name; }

class UsedSectorsFallback : public testing::TestWithParam<Fallback> {
protected:
    harness::TempDir dir;
};

TEST_P(UsedSectorsFallback, SaysWhyAndStreamsWhatReadStreams) {
    REQUIRE_TOOL("sfdisk");
    REQUIRE_TOOL("mkswap");
    REQUIRE_TOOL("mkfs.exfat");
    REQUIRE_TOOL("mkfs.fat");
    const Fallback& f = GetParam();
    const std::string partition = dir.file("partition.img");
    const std::string disk = dir.file("disk.img");
    shell("head -c " + std::to_string(PartitionSectors * 512) + " /dev/urandom > " + shellQuoted(partition));
    shell("P=" + shellQuoted(partition) + "; " + f.prepare);
    usedstream::layOnMbrDisk(partition, PartitionSectors, disk, DiskSectors);
    const std::string machineFile = dir.file("machine.json");
    usedstream::writeDiskMachine(disk, machineFile);

    const harness::RunResult used = harness::runOnMachine(machineFile, "readused=2");
    const harness::RunResult all = harness::runOnMachine(machineFile, "READ=2");
    EXPECT_EQ(used.err, "KALVORN Partition 2 holds " + std::string(f.line) + "\nKALVORN Completed\n");
    EXPECT_EQ(used.exitCode, 0);
    EXPECT_EQ(all.exitCode, 0);
    EXPECT_EQ(used.out.size(), StreamHeaderLength + 1301 * DataRecordHeadLength + PartitionSectors * 512 +
                                   EndRecordLength);
    EXPECT_TRUE(used.out == all.out) << "READUSED's stream is not READ's";
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, UsedSectorsFallback,
    testing::Values(
        Fallback{"random_bytes", "true", "no file system that KALVORN can map: all 81,920 sectors are streamed"},
        Fallback{"hibernated_swap",
                 "mkswap -q \"$P\" && printf 'S1SUSPEND' | dd of=\"$P\" bs=1 seek=4086 conv=notrunc status=none",
                 "swap, which holds a hibernation image: all 81,920 sectors are streamed"},
        Fallback{"dirty_exfat",
                 "mkfs.exfat \"$P\" >/dev/null && printf '\\002' | dd of=\"$P\" bs=1 seek=106 conv=notrunc "
                 "status=none",
                 "exFAT, which is marked dirty: all 81,920 sectors are streamed"},
        // The parameter block counts 86,016 sectors on a partition of 81,920.
        Fallback{"fat_past_the_partition",
                 "mkfs.fat -F 16 -s 4 \"$P\" >/dev/null && printf '\\000\\120\\001\\000' | dd of=\"$P\" bs=1 "
                 "seek=32 conv=notrunc status=none",
                 "FAT, which reaches past the partition: all 81,920 sectors are streamed"}),
    [](const testing::TestParamInfo<Fallback>& info) { return std::string(info.param.name); });

// A track in use that cannot be read is left out, as READ leaves it out: a
// gap, no free range in its place, and COMPARE says the stream lacked it.
TEST(UsedSectorsReadError, AnUnreadableTrackInUseLeavesAGap) {
    REQUIRE_TOOL("sfdisk");
    REQUIRE_TOOL("mkswap");
    harness::TempDir dir;
    const std::string partition = dir.file("partition.img");
    const std::string disk = dir.file("disk.img");
    // A swap area of 40,000 sectors: the rest of the partition is not its
    // own and is streamed.
    shell("head -c " + std::to_string(PartitionSectors * 512) + " /dev/urandom > " + shellQuoted(partition) +
          " && mkswap -q " + shellQuoted(partition) + " 20000");
    fixture::createImage(disk, DiskSectors);
    shell("printf 'start=2048,size=" + std::to_string(PartitionSectors) + ",type=82\\n' | sfdisk -q " +
          shellQuoted(disk) + " && dd if=" + shellQuoted(partition) + " of=" + shellQuoted(disk) +
          " bs=512 seek=2048 conv=notrunc status=none");
    // Piece 700 starts at sector 44,100 of the partition, disk sector
    // 46,148: cylinder 2, head 222, sector 33 of 255 heads of 63 sectors.
    machinefile::Machine machine = machinefile::imagesMachine({disk});
    machine.disks[0].faults.push_back({"read", 2, 222, 33, 23, 11});
    const std::string machineFile = dir.file("machine.json");
    harness::writeFile(machineFile, machinefile::machineText(machine));

    const harness::RunResult r = harness::runOnMachine(machineFile, "READUSED=2");
    EXPECT_EQ(r.err,
              "KALVORN Partition 2 holds swap; the tracks in use hold 42,041 of its 81,920 sectors, and only they are "
              "streamed\nKALVORN Read error, Disk(1) Cyl(2), Head(222), Sector(33-63), rc=23\nKALVORN Completed\n");
    EXPECT_EQ(r.exitCode, 4);
    std::vector<std::pair<uint8_t, uint32_t>> kinds;
    for (const Record& record : recordsOf(r.out)) {
        if (record.first <= 63 || (record.first >= 44037 && record.first <= 44163)) {
            kinds.push_back({record.id, record.first});
        }
    }
    // 40,000 sectors of swap end inside piece 634 (39,942 to 40,004).
    const std::vector<std::pair<uint8_t, uint32_t>> expected = {
        {DataRecordId, 0}, {FreeRangeRecordId, 63}, {DataRecordId, 44037}, {DataRecordId, 44163}};
    EXPECT_EQ(kinds, expected);

    const std::string stream = dir.file("part.kvn");
    harness::writeFile(stream, r.out);
    harness::RunOptions o = harness::onMachine(machineFile, {"COMPARE=2"});
    o.stdinFile = stream;
    const harness::RunResult compared = harness::run(o);
    EXPECT_NE(compared.err.find("KALVORN Warning, the stream held 81,857 of the 81,920 sectors of the partition; 63 "
                                "were not compared\n"),
              std::string::npos)
        << compared.err;
    EXPECT_EQ(compared.exitCode, 4);
}

// The map is taken before the sectors are read: a file system mounted
// read-write could allocate a block in between, which the stream would
// lack. A read-only mount cannot.
TEST(UsedSectorsMountedSource, ReadWriteIsRefusedReadOnlyIsStreamed) {
    REQUIRE_TOOL("sfdisk");
    harness::TempDir dir;
    const std::string disk = dir.file("disk.img");
    fixture::createImage(disk, DiskSectors);
    shell("printf 'start=2048,size=" + std::to_string(PartitionSectors) + ",type=83\\n' | sfdisk -q " +
          shellQuoted(disk));
    for (const bool readWrite : {true, false}) {
        SCOPED_TRACE(readWrite);
        machinefile::Machine machine = machinefile::imagesMachine({disk});
        machinefile::Mount mount;
        mount.start = PartitionStart;
        mount.sectors = PartitionSectors;
        mount.mountPoint = "/srv/data";
        mount.readWrite = readWrite;
        machine.mounts.push_back(mount);
        const std::string machineFile = dir.file("machine.json");
        harness::writeFile(machineFile, machinefile::machineText(machine));
        const harness::RunResult r = harness::runOnMachine(machineFile, "READUSED=2");
        if (readWrite) {
            EXPECT_EQ(r.err,
                      "KALVORN Partition 2 is mounted read-write on /srv/data; unmount it or mount it read-only, "
                      "since its map of sectors in use changes while it is read\n");
            EXPECT_EQ(r.exitCode, 12);
            EXPECT_EQ(r.out, "");
        } else {
            EXPECT_EQ(r.err,
                      "KALVORN Partition 2 holds no file system that KALVORN can map: all 81,920 sectors are "
                      "streamed\nKALVORN Completed\n");
            EXPECT_EQ(r.exitCode, 0);
        }
    }
}

}  // namespace
