// Whole disks in one stream: READDISK of GPT disks made by sgdisk and MBR
// disks made by sfdisk, with file systems made by their own tools over
// random bytes, restored by WRITEDISK onto disks of the same size, larger
// and smaller ones, each filled with random bytes and an old table first;
// the tools themselves judge the result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/le_bytes.h"
#include "stream/records.h"
#include "tests/e2e/used_stream.h"
#include "tests/support/harness.h"
#include "tests/support/kalvorn_texts.h"
#include "tests/support/machine_file.h"
#include "tests/support/stream_feeder.h"
#include "tests/support/terminal.h"

namespace {

using harness::RunResult;
using harness::shellQuoted;

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t SectorsPerMiB = MiB / 512;

RunResult shell(const std::string& command) {
    RunResult r = harness::runShell(command);
    EXPECT_EQ(r.exitCode, 0) << command << "\n" << r.out << r.err;
    return r;
}

bool haveTools(std::initializer_list<const char*> tools, std::string* missing) {
    for (const char* tool : tools) {
        if (!harness::haveTool(tool)) {
            *missing = tool;
            return false;
        }
    }
    return true;
}

#define REQUIRE_TOOLS(...)                                                             \
    do {                                                                               \
        std::string missing;                                                           \
        if (!haveTools({__VA_ARGS__}, &missing)) GTEST_SKIP() << "needs " << missing; \
    } while (0)

enum class Fs { Fat, Ext4, Ntfs, Swap, Raw };

struct Part {
    uint64_t start;    // 512-byte sectors
    uint64_t sectors;
    Fs fs;
};

// A disk with its partitions, file systems and files, as a test made it.
struct Disk {
    std::string image;
    uint64_t sectors;
    std::vector<Part> parts;
};

// A file system over random bytes, so its free space holds no zeros a
// restore could leave standing by chance, with `blob` in it as /BLOB, put
// in place on the disk.
void placeFileSystem(harness::TempDir& dir, const Disk& disk, const Part& p, const std::string& blob) {
    const std::string fs = shellQuoted(dir.file("fs.img"));
    const std::string b = shellQuoted(blob);
    shell("head -c " + std::to_string(p.sectors * 512) + " /dev/urandom > " + fs);
    switch (p.fs) {
    case Fs::Fat:
        shell("mkfs.vfat " + std::string(p.sectors >= 80 * SectorsPerMiB ? "-F 32 " : "") + "-n DISKFAT " + fs +
              " >/dev/null && mcopy -i " + fs + " " + b + " ::/BLOB");
        break;
    case Fs::Ext4:
        shell("rm -rf " + shellQuoted(dir.file("root")) + " && mkdir " + shellQuoted(dir.file("root")) + " && cp " +
              b + " " + shellQuoted(dir.file("root/BLOB")) + " && mkfs.ext4 -q -F -E nodiscard -d " +
              shellQuoted(dir.file("root")) + " " + fs);
        break;
    case Fs::Ntfs:
        shell("mkntfs -Q -F " + fs + " >/dev/null 2>&1 && ntfscp -f " + fs + " " + b + " /BLOB >/dev/null");
        break;
    case Fs::Swap:
        shell("mkswap " + fs + " >/dev/null");
        break;
    case Fs::Raw:
        break;
    }
    shell("dd if=" + fs + " of=" + shellQuoted(disk.image) + " bs=512 seek=" + std::to_string(p.start) +
          " conv=notrunc status=none");
}

// The sectors before the first partition past the tables: boot loader code
// in the MBR's first 440 bytes and data in the gap, random.
void fillGap(const Disk& disk, uint64_t fromSector) {
    const std::string q = shellQuoted(disk.image);
    shell("head -c 440 /dev/urandom | dd of=" + q + " conv=notrunc status=none");
    shell("head -c " + std::to_string((disk.parts[0].start - fromSector) * 512) + " /dev/urandom | dd of=" + q +
          " bs=512 seek=" + std::to_string(fromSector) + " conv=notrunc status=none");
}

std::string extract(harness::TempDir& dir, const Disk& disk, const Part& p, const std::string& name) {
    const std::string out = dir.file(name);
    shell("dd if=" + shellQuoted(disk.image) + " of=" + shellQuoted(out) + " bs=512 skip=" + std::to_string(p.start) +
          " count=" + std::to_string(p.sectors) + " status=none");
    return out;
}

// Every partition of `restored` judged by its file system's own tools, its
// file byte for byte; a partition without one byte for byte.
void expectPartitionsRestored(harness::TempDir& dir, const Disk& original, const Disk& restored,
                              const std::string& blob) {
    const std::string b = shellQuoted(blob);
    for (size_t i = 0; i < original.parts.size(); ++i) {
        const Part& p = original.parts[i];
        SCOPED_TRACE("partition at sector " + std::to_string(p.start));
        const std::string got = shellQuoted(extract(dir, restored, p, "got.img"));
        const std::string want = shellQuoted(extract(dir, original, p, "want.img"));
        switch (p.fs) {
        case Fs::Fat:
            shell("fsck.vfat -n " + got + " >/dev/null");
            shell("mtype -i " + got + " ::/BLOB | cmp - " + b);
            break;
        case Fs::Ext4:
            shell("e2fsck -fn " + got + " >/dev/null 2>&1");
            shell("debugfs -R 'cat /BLOB' " + got + " 2>/dev/null | cmp - " + b);
            break;
        case Fs::Ntfs:
            shell("ntfsfix -n " + got + " >/dev/null");
            shell("ntfscat " + got + " /BLOB | cmp - " + b);
            break;
        case Fs::Swap:
            // The swap area's unused sectors keep the destination's random
            // bytes, which now and then look like a RAID member's trailer
            // to blkid; only the signature that was restored is judged.
            EXPECT_EQ(shell("blkid -p -u noraid -o value -s TYPE " + got).out, "swap\n");
            shell("cmp -n 4096 " + got + " " + want);
            break;
        case Fs::Raw:
            shell("cmp " + got + " " + want);
            break;
        }
    }
}

// A destination: random bytes under an old MBR table of one partition,
// as a disk that is being replaced holds.
Disk destination(harness::TempDir& dir, const std::string& name, uint64_t sectors) {
    Disk d{dir.file(name), sectors, {}};
    const std::string q = shellQuoted(d.image);
    shell("head -c " + std::to_string(sectors * 512) + " /dev/urandom > " + q);
    shell("printf 'label: dos\\nstart=4096, size=8192, type=7\\n' | sfdisk -q " + q);
    return d;
}

std::string machineFor(harness::TempDir& dir, const std::string& image, const std::string& extraDiskKeys = {},
                       const std::vector<machinefile::Mount>& mounts = {}) {
    machinefile::Machine m = machinefile::imagesMachine({image});
    machinefile::withFixedClock(m);
    m.keys = std::vector<int>{'P'};
    m.mounts = mounts;
    nlohmann::json j = machinefile::toJson(m);
    machinefile::mergeKeys(j["disks"][0], extraDiskKeys);
    const std::string file = dir.file("machine-" + std::to_string(std::hash<std::string>{}(image + extraDiskKeys)) +
                                      ".json");
    harness::writeFile(file, j.dump());
    return file;
}

RunResult readDisk(harness::TempDir& dir, const Disk& disk, const std::string& stream) {
    harness::RunOptions o = harness::onMachine(machineFor(dir, disk.image), {"READDISK=1"});
    o.stdoutFile = stream;
    return harness::run(o);
}

RunResult onDisk(harness::TempDir& dir, const Disk& disk, const std::string& command, const std::string& stream,
                 const std::string& extraDiskKeys = {}) {
    harness::RunOptions o = harness::onMachine(machineFor(dir, disk.image, extraDiskKeys), {command});
    o.stdinFile = stream;
    return harness::run(o);
}

// The partition lines of `sfdisk -d`, the image's name taken out.
std::string sfdiskPartitions(const Disk& disk) {
    const RunResult r = shell("sfdisk -d " + shellQuoted(disk.image) + " | grep ' : start=' | sed 's|^[^ ]*||'");
    return r.out;
}

// A GPT disk of 96 MiB as sgdisk lays it out: an EFI system partition with
// FAT32, ext4, swap, NTFS and a partition of a type no table knows, and
// 19 MiB unallocated at the end.
Disk makeGptDisk(harness::TempDir& dir, const std::string& blob) {
    Disk disk{dir.file("gpt.img"), 136 * SectorsPerMiB,
              {{2048, 80 * SectorsPerMiB, Fs::Fat},
               {2048 + 80 * SectorsPerMiB, 16 * SectorsPerMiB, Fs::Ext4},
               {2048 + 96 * SectorsPerMiB, 8 * SectorsPerMiB, Fs::Swap},
               {2048 + 104 * SectorsPerMiB, 8 * SectorsPerMiB, Fs::Ntfs},
               {2048 + 112 * SectorsPerMiB, 4 * SectorsPerMiB, Fs::Raw}}};
    const std::string q = shellQuoted(disk.image);
    shell("head -c " + std::to_string(disk.sectors * 512) + " /dev/urandom > " + q);
    shell("sgdisk -n 1:2048:+80M -t 1:ef00 -n 2:0:+16M -t 2:8300 -n 3:0:+8M -t 3:8200 -n 4:0:+8M -t 4:0700 "
          "-n 5:0:+4M -t 5:3D1E59AC-0B2F-4C11-9C6A-2E8D7F1B0A55 " + q + " >/dev/null");
    for (const Part& p : disk.parts) placeFileSystem(dir, disk, p, blob);
    fillGap(disk, 34);
    return disk;
}

// An MBR disk of 64 MiB as sfdisk lays it out: FAT16 and ext4 primaries,
// an extended partition holding ext4 and a partition without a file
// system as logicals, and unallocated space after it.
Disk makeMbrDisk(harness::TempDir& dir, const std::string& blob) {
    Disk disk{dir.file("mbr.img"), 64 * SectorsPerMiB,
              {{2048, 16384, Fs::Fat}, {18432, 32768, Fs::Ext4}, {53248, 16384, Fs::Ext4}, {71680, 8192, Fs::Raw}}};
    const std::string q = shellQuoted(disk.image);
    shell("head -c " + std::to_string(disk.sectors * 512) + " /dev/urandom > " + q);
    shell("printf 'label: dos\\nstart=2048, size=16384, type=6\\nstart=18432, size=32768, type=83\\n"
          "start=51200, size=61440, type=5\\nstart=53248, size=16384, type=83\\nstart=71680, size=8192, type=da\\n'"
          " | sfdisk -q " + q);
    for (const Part& p : disk.parts) placeFileSystem(dir, disk, p, blob);
    fillGap(disk, 1);
    return disk;
}

std::string makeBlob(harness::TempDir& dir) {
    const std::string blob = dir.file("blob");
    shell("head -c 300000 /dev/urandom > " + shellQuoted(blob));
    return blob;
}

std::string bytesOf(const Disk& disk, uint64_t first, uint64_t count) {
    return harness::readFile(disk.image).substr(first * 512, count * 512);
}

// What the stream holds, record by record: its free ranges, in sectors of
// the disk; and whether every data record's first sector counts from the
// disk's start.
struct StreamRanges {
    std::vector<std::pair<uint64_t, uint64_t>> free;
    std::vector<std::pair<uint64_t, uint64_t>> data;
    std::vector<uint8_t> ids;
};

StreamRanges rangesOf(const std::string& stream) {
    StreamRanges r;
    const auto* b = reinterpret_cast<const uint8_t*>(stream.data());
    size_t at = StreamHeaderLength;
    while (at + 5 <= stream.size()) {
        const uint32_t length = get32le(b + at);
        const uint8_t id = b[at + 4];
        r.ids.push_back(id);
        if (id == DataRecordId) r.data.emplace_back(get32le(b + at + 5), get32le(b + at + 9));
        if (id == FreeRangeRecordId) r.free.emplace_back(get32le(b + at + 5), get32le(b + at + 9));
        if (id == WideDataRecordId) r.data.emplace_back(get64le(b + at + 5), get32le(b + at + 13));
        if (id == WideFreeRangeRecordId) r.free.emplace_back(get64le(b + at + 5), get64le(b + at + 13));
        if (id == EndRecordId || length < 5) break;
        at += length;
    }
    return r;
}

TEST(DiskStream, GptDiskRestoresOntoTheSameSizeLargerAndSmallerDisks) {
    REQUIRE_TOOLS("sgdisk", "sfdisk", "mkfs.vfat", "mkfs.ext4", "mkntfs", "mkswap", "mcopy", "mtype", "fsck.vfat",
                  "e2fsck", "debugfs", "ntfscp", "ntfscat", "ntfsfix", "blkid", "cmp", "dd");
    harness::TempDir dir;
    const std::string blob = makeBlob(dir);
    const Disk source = makeGptDisk(dir, blob);
    const std::string stream = dir.file("disk.kvn");
    const RunResult read = readDisk(dir, source, stream);
    ASSERT_EQ(read.exitCode, 0) << read.err;
    // One line for each partition, before the stream, says how it goes.
    EXPECT_NE(read.err.find("KALVORN Partition 2 holds FAT32; the tracks in use hold "), std::string::npos) << read.err;
    EXPECT_NE(read.err.find("KALVORN Partition 3 holds ext4; the tracks in use hold "), std::string::npos);
    EXPECT_NE(read.err.find("KALVORN Partition 4 holds swap; the tracks in use hold 63 of its 16,384 sectors"),
              std::string::npos);
    EXPECT_NE(read.err.find("KALVORN Partition 5 holds ntfs; the tracks in use hold "), std::string::npos);
    EXPECT_NE(read.err.find("KALVORN Partition 6 holds no file system that KALVORN can map: all 8,192 sectors are "
                            "streamed\n"),
              std::string::npos);
    EXPECT_NE(read.err.find("KALVORN Writing Disk 1 to stdout: 278,528 sectors, table GPT, 5 partitions\n"),
              std::string::npos);

    // Every sector of the disk is in the stream once, as data or as a free
    // range, in disk order; the unallocated end is a free range, the GPT's
    // backup at the very end data.
    const StreamRanges ranges = rangesOf(harness::readFile(stream));
    ASSERT_GE(ranges.ids.size(), 2u);
    EXPECT_EQ(ranges.ids[0], DiskRecordId);
    std::vector<std::pair<uint64_t, uint64_t>> all = ranges.data;
    all.insert(all.end(), ranges.free.begin(), ranges.free.end());
    std::sort(all.begin(), all.end());
    uint64_t reached = 0;
    for (const auto& [first, count] : all) {
        ASSERT_EQ(first, reached);
        reached += count;
    }
    EXPECT_EQ(reached, source.sectors);
    EXPECT_EQ(ranges.data.back().first + ranges.data.back().second, source.sectors);
    EXPECT_EQ(ranges.data.back().first, source.sectors - 33);
    EXPECT_NE(std::find(ranges.free.begin(), ranges.free.end(),
                        std::pair<uint64_t, uint64_t>{source.parts.back().start + source.parts.back().sectors,
                                                      source.sectors - 33 - source.parts.back().start -
                                                          source.parts.back().sectors}),
              ranges.free.end());

    const struct {
        const char* name;
        uint64_t sectors;
    } destinations[] = {
        {"same.img", source.sectors},
        {"larger.img", source.sectors + 40 * SectorsPerMiB},
        {"smaller.img", source.sectors - 16 * SectorsPerMiB},
    };
    for (const auto& d : destinations) {
        SCOPED_TRACE(d.name);
        const Disk target = destination(dir, d.name, d.sectors);
        const RunResult write = onDisk(dir, target, "WRITEDISK=1", stream);
        EXPECT_EQ(write.exitCode, 0) << write.err;
        EXPECT_NE(write.err.find("KALVORN Processing complete\n"), std::string::npos);
        EXPECT_EQ(shell("sgdisk -v " + shellQuoted(target.image)).out.find("No problems found"), 1u);
        EXPECT_EQ(sfdiskPartitions(target), sfdiskPartitions(source));
        expectPartitionsRestored(dir, source, target, blob);
        // The boot code and the gap after the entries, byte for byte; the
        // protective slot and the header name the new disk's end.
        EXPECT_EQ(bytesOf(target, 0, 1).substr(0, 440), bytesOf(source, 0, 1).substr(0, 440));
        EXPECT_EQ(bytesOf(target, 2, 2046), bytesOf(source, 2, 2046));
        if (d.sectors == source.sectors) {
            EXPECT_EQ(bytesOf(target, 0, 2048), bytesOf(source, 0, 2048));
            const RunResult compare = onDisk(dir, target, "COMPAREDISK=1", stream);
            EXPECT_EQ(compare.err, "KALVORN Comparing 278,528 sectors of Disk 1 from stdin\n"
                                   "KALVORN Comparison complete, 0 differences\n");
            EXPECT_EQ(compare.exitCode, 0);
        }
    }
}

TEST(DiskStream, MbrDiskWithLogicalPartitionsRestoresWithItsGapAndChain) {
    REQUIRE_TOOLS("sfdisk", "mkfs.vfat", "mkfs.ext4", "mcopy", "mtype", "fsck.vfat", "e2fsck", "debugfs", "cmp",
                  "dd");
    harness::TempDir dir;
    const std::string blob = makeBlob(dir);
    const Disk source = makeMbrDisk(dir, blob);
    const std::string stream = dir.file("disk.kvn");
    ASSERT_EQ(readDisk(dir, source, stream).exitCode, 0);

    for (const uint64_t sectors : {source.sectors, source.sectors + 16 * SectorsPerMiB, uint64_t{112640}}) {
        SCOPED_TRACE(sectors);
        const Disk target = destination(dir, "target-" + std::to_string(sectors) + ".img", sectors);
        const RunResult write = onDisk(dir, target, "WRITEDISK=1", stream);
        EXPECT_EQ(write.exitCode, 0) << write.err;
        EXPECT_EQ(sfdiskPartitions(target), sfdiskPartitions(source));
        expectPartitionsRestored(dir, source, target, blob);
        // The MBR with its boot code, the gap, and each extended boot
        // record's track, byte for byte.
        EXPECT_EQ(bytesOf(target, 0, 2048), bytesOf(source, 0, 2048));
        EXPECT_EQ(bytesOf(target, 51200, 63), bytesOf(source, 51200, 63));
        EXPECT_EQ(bytesOf(target, 69632, 63), bytesOf(source, 69632, 63));
    }
}

// A new disk, all zeros: discovery lists it without a warning, and
// WRITEDISK onto it restores an MBR disk and a GPT disk (onto a larger
// blank one) and ends in success; stderr is the two disks, the prompt, one
// line for each data record and the end, and nothing else.
TEST(DiskStream, RestoresOntoABlankDiskAndEndsInSuccess) {
    REQUIRE_TOOLS("sgdisk", "sfdisk", "mkfs.vfat", "mkfs.ext4", "mkntfs", "mkswap", "mcopy", "mtype", "fsck.vfat",
                  "e2fsck", "debugfs", "ntfscp", "ntfscat", "ntfsfix", "blkid", "cmp", "dd", "truncate");
    harness::TempDir dir;
    const std::string blob = makeBlob(dir);
    const Disk mbr = makeMbrDisk(dir, blob);
    const Disk gpt = makeGptDisk(dir, blob);
    const std::string mbrStream = dir.file("mbr.kvn");
    const std::string gptStream = dir.file("gpt.kvn");
    ASSERT_EQ(readDisk(dir, mbr, mbrStream).exitCode, 0);
    ASSERT_EQ(readDisk(dir, gpt, gptStream).exitCode, 0);

    const Disk blank{dir.file("blank.img"), mbr.sectors, {}};
    shell("truncate -s " + std::to_string(blank.sectors * 512) + " " + shellQuoted(blank.image));
    const RunResult before = harness::runOnMachine(machineFor(dir, blank.image), "STATUS");
    EXPECT_EQ(before.out, texts::StatusHeading + " 1       n/a n/a                 1  \n");
    EXPECT_EQ(before.err, "");
    EXPECT_EQ(before.exitCode, 0);

    const RunResult write = onDisk(dir, blank, "WRITEDISK=1", mbrStream);
    std::string written;
    for (const auto& [first, count] : rangesOf(harness::readFile(mbrStream)).data) {
        written += "KALVORN writing sectors " + usedstream::grouped(first) + " to " +
                   usedstream::grouped(first + count - 1) + "\r";
    }
    EXPECT_EQ(write.err,
              "KALVORN Disk Information\n"
              " Origional   Disk Number ............ 1\n"
              "             Disk ................... 131,072 sectors (67,108,864 bytes), 512-byte sectors, table MBR\n"
              "             Partition 2: sectors 2,048 to 18,431 (16,384 sectors), FAT12, the sectors in use\n"
              "             Partition 3: sectors 18,432 to 51,199 (32,768 sectors), ext4, the sectors in use\n"
              "             Partition 5: sectors 53,248 to 69,631 (16,384 sectors), ext4, the sectors in use\n"
              "             Partition 7: sectors 71,680 to 79,871 (8,192 sectors), no file system, every sector\n"
              "             Partition 4: sectors 51,200 to 112,639 (61,440 sectors), extended\n"
              "             Partition 6: sectors 69,632 to 79,871 (10,240 sectors), extended\n"
              "             Backed up on............ 21/12/94 at 09:05\n"
              " Destination Disk Number ............ 1\n"
              "             Disk ................... 131,072 sectors (67,108,864 bytes), 512-byte sectors, table none\n" +
                  texts::Prompt + written + texts::Complete);
    EXPECT_EQ(write.exitCode, 0);
    EXPECT_EQ(sfdiskPartitions(blank), sfdiskPartitions(mbr));
    expectPartitionsRestored(dir, mbr, blank, blob);
    EXPECT_EQ(bytesOf(blank, 0, 2048), bytesOf(mbr, 0, 2048));
    const RunResult after = harness::runOnMachine(machineFor(dir, blank.image), "STATUS");
    EXPECT_EQ(after.err, "");
    EXPECT_EQ(after.exitCode, 0);

    const Disk larger{dir.file("larger.img"), gpt.sectors + 40 * SectorsPerMiB, {}};
    shell("truncate -s " + std::to_string(larger.sectors * 512) + " " + shellQuoted(larger.image));
    const RunResult restored = onDisk(dir, larger, "WRITEDISK=1", gptStream);
    EXPECT_EQ(restored.exitCode, 0) << restored.err;
    EXPECT_EQ(restored.err.find("Master Boot record"), std::string::npos) << restored.err;
    EXPECT_TRUE(harness::endsWith(restored.err, texts::Complete)) << restored.err;
    EXPECT_EQ(shell("sgdisk -v " + shellQuoted(larger.image)).out.find("No problems found"), 1u);
    EXPECT_EQ(sfdiskPartitions(larger), sfdiskPartitions(gpt));
    expectPartitionsRestored(dir, gpt, larger, blob);
}

// The stream up to the end of its `records`th record after the header.
std::string firstRecords(const std::string& stream, size_t records) {
    const auto* b = reinterpret_cast<const uint8_t*>(stream.data());
    size_t at = StreamHeaderLength;
    for (size_t i = 0; i < records && at + 5 <= stream.size(); ++i) at += get32le(b + at);
    return stream.substr(0, at);
}

// An interrupted WRITEDISK: Ctrl-C typed at the prompt aborts, SIGINT at
// the prompt ends the run, and neither writes a byte; SIGINT while the
// stream has stalled writes the records that came, flushed, and says how
// far it got, the rest of the disk left as it was.
TEST(DiskStream, InterruptedRestore) {
    REQUIRE_TOOLS("sfdisk", "python3", "dd");
    harness::TempDir dir;
    Disk source{dir.file("source.img"), 16 * SectorsPerMiB, {{2048, 8192, Fs::Raw}}};
    shell("head -c " + std::to_string(source.sectors * 512) + " /dev/urandom > " + shellQuoted(source.image));
    shell("printf 'label: dos\\nstart=2048, size=8192, type=83\\n' | sfdisk -q " + shellQuoted(source.image));
    const std::string stream = dir.file("disk.kvn");
    ASSERT_EQ(readDisk(dir, source, stream).exitCode, 0);
    const Disk target = destination(dir, "target.img", source.sectors);
    const std::string before = harness::readFile(target.image);
    const std::string onTarget = "KALVORN_DISKS=" + shellQuoted(target.image) + " ";

    const RunResult typed = harness::runOnTerminal(
        onTarget + shellQuoted(harness::kalvornPath()) + " WRITEDISK=1 < " + shellQuoted(stream), "\x03");
    EXPECT_TRUE(harness::endsWith(typed.out, "any other key to abort\r\n\r\nKALVORN Processing aborted\r\n"))
        << typed.out;
    EXPECT_EQ(typed.exitCode, 12);
    EXPECT_TRUE(harness::readFile(target.image) == before) << "Ctrl-C at the prompt wrote to the disk";

    // The key typed after the signal finds the run gone (and the terminal
    // given back its echo).
    const std::string pid = shellQuoted(dir.file("pid"));
    const RunResult signalled = harness::runOnTerminal(
        "sh -c 'echo $$ > " + dir.file("pid") + "; exec env " + onTarget + shellQuoted(harness::kalvornPath()) +
            " WRITEDISK=1 < " + shellQuoted(stream) + "'; echo \"exit $?\"",
        "P", "Press 'P' to proceed",
        "p=$(cat " + pid + "); kill -INT $p; for i in $(seq 200); do kill -0 $p 2>/dev/null || exit 0; sleep 0.05; "
        "done; exit 1");
    EXPECT_NE(signalled.out.find("any other key to abort\r\nexit 130\r\n"), std::string::npos) << signalled.out;
    EXPECT_TRUE(harness::readFile(target.image) == before) << "SIGINT at the prompt wrote to the disk";

    // The first two tracks of the gap before the partition come, then the
    // stream stalls: the disk record is the first record.
    const std::string whole = harness::readFile(stream);
    harness::writeFile(dir.file("first"), firstRecords(whole, 3));
    harness::writeFile(dir.file("rest"), "");
    const RunResult stalled = harness::feedWhileActing(machineFor(dir, target.image), "WRITEDISK=1",
                                                       dir.file("first"), "KALVORN writing sectors 63 to 125\r",
                                                       "SIGINT", dir.file("rest"));
    EXPECT_TRUE(harness::endsWith(stalled.out, "KALVORN writing sectors 63 to 125\r\nKALVORN Interrupted, sectors 0 "
                                               "to 125 were restored, the rest of the disk was left as it was\n"))
        << stalled.out;
    EXPECT_EQ(stalled.exitCode, 12);
    const std::string after = harness::readFile(target.image);
    EXPECT_TRUE(after.substr(0, 126 * 512) == harness::readFile(source.image).substr(0, 126 * 512))
        << "the records that came were not restored";
    EXPECT_TRUE(after.substr(126 * 512) == before.substr(126 * 512)) << "sectors past the last record were written";
}

// COMPAREDISK holds a changed byte in free space, in a file system's or
// the disk's unallocated, and fails on one in a file.
TEST(DiskStream, CompareHoldsFreeSpaceAndFailsOnAChangedFileByte) {
    REQUIRE_TOOLS("sfdisk", "mkfs.vfat", "mkfs.ext4", "mcopy", "debugfs", "dd");
    harness::TempDir dir;
    const std::string blob = makeBlob(dir);
    const Disk source = makeMbrDisk(dir, blob);
    const std::string stream = dir.file("disk.kvn");
    ASSERT_EQ(readDisk(dir, source, stream).exitCode, 0);
    const StreamRanges ranges = rangesOf(harness::readFile(stream));
    const Part& ext4 = source.parts[1];
    uint64_t freeInExt4 = 0;
    for (const auto& [first, count] : ranges.free) {
        if (first > ext4.start && first + count < ext4.start + ext4.sectors) freeInExt4 = first + count / 2;
    }
    ASSERT_NE(freeInExt4, 0u) << "no free range inside the ext4 partition";

    const auto poke = [&source](uint64_t byte) {
        shell("printf '\\377' | dd of=" + shellQuoted(source.image) + " bs=1 seek=" + std::to_string(byte) +
              " conv=notrunc status=none");
        shell("printf '\\000' | dd of=" + shellQuoted(source.image) + " bs=1 seek=" + std::to_string(byte + 1) +
              " conv=notrunc status=none");
    };
    poke(freeInExt4 * 512 + 100);
    poke((source.sectors - 10) * 512);  // unallocated
    RunResult compare = onDisk(dir, source, "COMPAREDISK=1", stream);
    EXPECT_EQ(compare.err, "KALVORN Comparing 131,072 sectors of Disk 1 from stdin\n"
                           "KALVORN Comparison complete, 0 differences\n");
    EXPECT_EQ(compare.exitCode, 0);

    // The first block of the file on the ext4 partition.
    const std::string blocks =
        shell("debugfs -R 'bmap /BLOB 0' " + shellQuoted(extract(dir, source, ext4, "ext4.img")) + " 2>/dev/null")
            .out;
    const uint64_t block = std::stoull(blocks);
    const uint64_t blockBytes = 1024;  // mkfs.ext4's block for a partition this small
    poke(ext4.start * 512 + block * blockBytes + 7);
    compare = onDisk(dir, source, "COMPAREDISK=1", stream);
    EXPECT_NE(compare.err.find("KALVORN comparison failure starting at sector "), std::string::npos) << compare.err;
    EXPECT_NE(compare.err.find("KALVORN Comparison complete, 1 differences\n"), std::string::npos);
    EXPECT_EQ(compare.exitCode, 4);
}

// Refused before the prompt, nothing written: a disk too small for the
// partitions, a destination partition mounted read-write, a stream of
// 512-byte sectors onto a disk of 4096-byte sectors; and READDISK of a disk
// with a partition mounted read-write, nothing on standard output.
TEST(DiskStream, RefusalsLeaveEveryByteAsItWas) {
    REQUIRE_TOOLS("sfdisk", "mkfs.vfat", "mkfs.ext4", "mcopy", "dd");
    harness::TempDir dir;
    const std::string blob = makeBlob(dir);
    const Disk source = makeMbrDisk(dir, blob);
    const std::string stream = dir.file("disk.kvn");
    ASSERT_EQ(readDisk(dir, source, stream).exitCode, 0);

    const Disk small = destination(dir, "small.img", 100000);
    const std::string before = harness::readFile(small.image);
    RunResult r = onDisk(dir, small, "WRITEDISK=1", stream);
    EXPECT_EQ(r.exitCode, 12);
    EXPECT_TRUE(harness::endsWith(r.err, "KALVORN Processing terminated, the stream's disk holds 131,072 sectors and "
                                         "its partitions need 112,640, but Disk 1 holds only 100,000\n"))
        << r.err;
    EXPECT_EQ(r.err.find("Press 'P'"), std::string::npos);
    EXPECT_EQ(harness::readFile(small.image), before);

    const Disk fourK = destination(dir, "4k.img", source.sectors);
    const std::string fourKBefore = harness::readFile(fourK.image);
    r = onDisk(dir, fourK, "WRITEDISK=1", stream, "\"sectorSize\": 4096");
    EXPECT_EQ(r.exitCode, 12);
    EXPECT_TRUE(harness::endsWith(r.err, "KALVORN Processing terminated, the stream holds a disk of 512-byte sectors "
                                         "and Disk 1 has 4096-byte sectors\n"))
        << r.err;
    EXPECT_EQ(harness::readFile(fourK.image), fourKBefore);

    const Disk busy = destination(dir, "busy.img", source.sectors);
    const std::string busyBefore = harness::readFile(busy.image);
    machinefile::Mount mount{1, 4096, 8192, "/mnt/old", true};
    harness::RunOptions o = harness::onMachine(machineFor(dir, busy.image, {}, {mount}), {"WRITEDISK=1"});
    o.stdinFile = stream;
    r = harness::run(o);
    EXPECT_EQ(r.exitCode, 12);
    EXPECT_TRUE(harness::endsWith(r.err, "KALVORN Warning, the destination partition is in use: mounted on /mnt/old "
                                         "(read-write)\nKALVORN Processing terminated, unmount the destination "
                                         "first\n"))
        << r.err;
    EXPECT_EQ(harness::readFile(busy.image), busyBefore);

    machinefile::Mount sourceMount{1, 18432, 32768, "/srv", true};
    o = harness::onMachine(machineFor(dir, source.image, {}, {sourceMount}), {"READDISK=1"});
    r = harness::run(o);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exitCode, 12);
    EXPECT_NE(r.err.find("KALVORN Partition 3 is mounted read-write on /srv; unmount it"), std::string::npos) << r.err;
    // A verification goes on past a partition mounted read-write, with a warning.
    o = harness::onMachine(machineFor(dir, source.image, {}, {sourceMount}), {"COMPAREDISK=1"});
    o.stdinFile = stream;
    r = harness::run(o);
    EXPECT_EQ(r.err, "KALVORN Warning, partition 3 is mounted read-write on /srv; its contents may change while they "
                     "are read\nKALVORN Comparing 131,072 sectors of Disk 1 from stdin\n"
                     "KALVORN Comparison complete, 0 differences\n");
    EXPECT_EQ(r.exitCode, 4);

    // Streams of the other kind go to the commands that take them.
    const std::string partitionStream = dir.file("part.kvn");
    harness::RunOptions readPart = harness::onMachine(machineFor(dir, source.image), {"READ=2"});
    readPart.stdoutFile = partitionStream;
    ASSERT_EQ(harness::run(readPart).exitCode, 0);
    r = onDisk(dir, busy, "WRITEDISK=1", partitionStream);
    EXPECT_EQ(r.err, "KALVORN failed, the stream in stdin holds one partition, not a whole disk\n");
    EXPECT_EQ(r.exitCode, 12);
    for (const char* command : {"WRITE=2", "COMPARE=2"}) {
        r = onDisk(dir, source, command, stream);
        EXPECT_NE(r.err.find("KALVORN failed, the stream in stdin holds a whole disk; "), std::string::npos) << r.err;
        EXPECT_EQ(r.exitCode, 12);
    }
    EXPECT_EQ(harness::readFile(busy.image), busyBefore);
}

// A disk of 2^32 sectors and more goes in wide records: a sparse disk of
// 3 TiB with a partition past 2 TiB holding data at its start and its end.
TEST(DiskStream, DiskOfThreeTebibytesInWideRecords) {
    REQUIRE_TOOLS("sgdisk", "sfdisk", "truncate", "dd", "cmp");
    harness::TempDir dir;
    Disk source{dir.file("big.img"), uint64_t{6} << 30, {}};
    if (harness::runShell("truncate -s 3T " + shellQuoted(source.image)).exitCode != 0) {
        GTEST_SKIP() << "the temporary folder cannot hold a sparse 3 TiB file";
    }
    const std::string q = shellQuoted(source.image);
    shell("sgdisk -n 1:2048:+4M -t 1:8300 -n 2:5000001536:+8M -t 2:8300 " + q + " >/dev/null");
    const Part far{5000001536, 16384, Fs::Raw};
    for (const uint64_t at : {far.start, far.start + far.sectors - 100}) {
        shell("head -c 51200 /dev/urandom | dd of=" + q + " bs=512 seek=" + std::to_string(at) +
              " conv=notrunc status=none");
    }
    const std::string stream = dir.file("big.kvn");
    const RunResult read = readDisk(dir, source, stream);
    ASSERT_EQ(read.exitCode, 0) << read.err;
    const std::string bytes = harness::readFile(stream);
    const StreamRanges ranges = rangesOf(bytes);
    EXPECT_EQ(bytes.substr(StreamHeaderLength + 4, 1), std::string(1, static_cast<char>(SizeRecordId)));
    EXPECT_EQ(std::count(ranges.ids.begin(), ranges.ids.end(), DataRecordId), 0);
    EXPECT_NE(std::find(ranges.data.begin(), ranges.data.end(), std::pair<uint64_t, uint64_t>{far.start, 63}),
              ranges.data.end());

    Disk target{dir.file("big2.img"), source.sectors, {}};
    shell("truncate -s 3T " + shellQuoted(target.image) +
          " && printf 'label: dos\nstart=2048, size=8192, type=7\n' | sfdisk -q " + shellQuoted(target.image));
    const RunResult write = onDisk(dir, target, "WRITEDISK=1", stream);
    EXPECT_EQ(write.exitCode, 0) << write.err;
    EXPECT_EQ(sfdiskPartitions(target), sfdiskPartitions(source));
    shell("cmp " + shellQuoted(extract(dir, source, far, "far-source.img")) + " " +
          shellQuoted(extract(dir, target, far, "far-target.img")));
    const RunResult compare = onDisk(dir, target, "COMPAREDISK=1", stream);
    EXPECT_EQ(compare.err, "KALVORN Comparing 6,442,450,944 sectors of Disk 1 from stdin\n"
                           "KALVORN Comparison complete, 0 differences\n");
    EXPECT_EQ(compare.exitCode, 0);
}

// A stream cut short restores what arrived and says so, as WRITE does; a
// stream whose disk record was tampered with is refused before the prompt.
TEST(DiskStream, CutAndDamagedStreams) {
    REQUIRE_TOOLS("sfdisk", "mkfs.vfat", "mkfs.ext4", "mcopy", "dd");
    harness::TempDir dir;
    const std::string blob = makeBlob(dir);
    const Disk source = makeMbrDisk(dir, blob);
    const std::string stream = dir.file("disk.kvn");
    ASSERT_EQ(readDisk(dir, source, stream).exitCode, 0);
    const std::string whole = harness::readFile(stream);

    const std::string cut = dir.file("cut.kvn");
    harness::writeFile(cut, whole.substr(0, whole.size() / 2));
    const Disk target = destination(dir, "target.img", source.sectors);
    RunResult r = onDisk(dir, target, "WRITEDISK=1", cut);
    EXPECT_TRUE(harness::endsWith(r.err, "KALVORN read fom stdin broken, terminating\n")) << r.err.substr(0, 2000);
    EXPECT_EQ(r.exitCode, 12);

    std::string damaged = whole;
    // The first partition's sector count, past the disk's end.
    put64le(reinterpret_cast<uint8_t*>(damaged.data()) + StreamHeaderLength + DiskRecordHeadLength + 8,
            source.sectors);
    const std::string bad = dir.file("bad.kvn");
    harness::writeFile(bad, damaged);
    const std::string before = harness::readFile(target.image);
    for (const char* command : {"WRITEDISK=1", "COMPAREDISK=1", "IDENTIFY"}) {
        r = onDisk(dir, target, command, bad);
        EXPECT_EQ(r.err, "KALVORN failed, the disk record in stdin is not valid: a partition lies past the end of "
                         "its disk\n") << command;
        EXPECT_EQ(r.exitCode, 12);
    }
    EXPECT_EQ(harness::readFile(target.image), before);
}

// IDENTIFY shows the disk a stream holds: its size, sector size, table and
// partitions, and when it was made.
TEST(DiskStream, IdentifyShowsTheDisk) {
    REQUIRE_TOOLS("sfdisk", "mkfs.vfat", "mkfs.ext4", "mcopy", "dd");
    harness::TempDir dir;
    const std::string blob = makeBlob(dir);
    const Disk source = makeMbrDisk(dir, blob);
    const std::string stream = dir.file("disk.kvn");
    ASSERT_EQ(readDisk(dir, source, stream).exitCode, 0);
    const RunResult r = onDisk(dir, source, "IDENTIFY", stream);
    EXPECT_EQ(r.err,
              "KALVORN Header Disk Information\n"
              "   Disk Number ............ 1\n"
              "   Disk ................... 131,072 sectors (67,108,864 bytes), 512-byte sectors, table MBR\n"
              "   Sectors per Track ...... 63\n"
              "   Partitions ............. 6\n"
              "     Partition 2: sectors 2,048 to 18,431 (16,384 sectors), FAT12, the sectors in use\n"
              "     Partition 3: sectors 18,432 to 51,199 (32,768 sectors), ext4, the sectors in use\n"
              "     Partition 5: sectors 53,248 to 69,631 (16,384 sectors), ext4, the sectors in use\n"
              "     Partition 7: sectors 71,680 to 79,871 (8,192 sectors), no file system, every sector\n"
              "     Partition 4: sectors 51,200 to 112,639 (61,440 sectors), extended\n"
              "     Partition 6: sectors 69,632 to 79,871 (10,240 sectors), extended\n"
              "   Backed up on............ 21/12/94 at 09:05\n");
    EXPECT_EQ(r.exitCode, 0);
}

// A disk is named by its number as STATUS shows it or by the path it was
// found under, in any case; a number or a path of no disk is refused.
TEST(DiskStream, DiskSelector) {
    REQUIRE_TOOLS("sfdisk");
    harness::TempDir dir;
    const std::string image = dir.file("a.img");
    shell("truncate -s 8M " + shellQuoted(image) + " && printf 'label: dos\\nstart=2048, size=4096, type=83\\n' | "
          "sfdisk -q " + shellQuoted(image));
    const std::string other = dir.file("b.img");
    shell("truncate -s 4M " + shellQuoted(other) + " && printf 'label: dos\\nstart=2048, size=2048, type=83\\n' | "
          "sfdisk -q " + shellQuoted(other));
    const std::string disks = image + ":" + other;
    const RunResult byNumber = harness::runOnDisks(disks, "readdisk=2");
    const RunResult byPath = harness::runOnDisks(disks, "ReadDisk=" + other);
    EXPECT_EQ(byNumber.exitCode, 0) << byNumber.err;
    EXPECT_EQ(byPath.exitCode, 0) << byPath.err;
    EXPECT_NE(byPath.err.find("KALVORN Writing Disk 2 to stdout: 8,192 sectors"), std::string::npos) << byPath.err;
    // The header's date and time may have moved on between the two runs.
    EXPECT_EQ(byNumber.out.substr(StreamHeaderLength), byPath.out.substr(StreamHeaderLength));

    for (const std::string& argument : {std::string("READDISK=3"), std::string("COMPAREDISK=0"),
                                        std::string("WRITEDISK=4294967297")}) {
        const RunResult r = harness::runOnDisks(disks, argument);
        EXPECT_EQ(r.err, "KALVORN Specified disk number does not exist\n") << argument;
        EXPECT_EQ(r.exitCode, 12);
    }
    const RunResult none = harness::runOnDisks(disks, "READDISK=" + dir.file("c.img"));
    EXPECT_EQ(none.err, "KALVORN No disk matches " + dir.file("c.img") + "\n");
    EXPECT_EQ(none.exitCode, 12);
    EXPECT_EQ(none.out, "");
}

}  // namespace
