// Disks with a GUID partition table: the rows they give, a damaged primary
// or backup, hostile tables, hybrid MBRs, and the round trip of a GPT
// partition; on tables from the project's own builder and from sgdisk,
// sfdisk and parted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/le_bytes.h"
#include "tests/support/gpt_builder.h"
#include "tests/support/harness.h"
#include "tests/support/image_builder.h"
#include "tests/support/kalvorn_texts.h"
#include "tests/support/loop_device.h"
#include "tests/support/machine_file.h"
#include "tests/support/terminal.h"

namespace {

using gptfixture::Layout;
using gptfixture::Partition;
using harness::RunResult;

const std::string& Heading = texts::StatusHeading;
const std::string ProtectiveRow = " 1       n/a n/a                 1  Extended \n";

constexpr uint64_t DiskSectors = 8192;

using harness::runOnDisks;
using harness::shellQuoted;

RunResult shell(const std::string& command) {
    const RunResult r = harness::runShell(command);
    EXPECT_EQ(r.exitCode, 0) << command << "\n" << r.out << r.err;
    return r;
}

Layout smallLayout() {
    Layout layout;
    layout.diskSectors = DiskSectors;
    return layout;
}

// Damages one byte of the image: its bits under `mask` turn over.
void flipBits(const std::string& image, uint64_t offset, uint8_t mask) {
    std::vector<uint8_t> byte = fixture::readBytes(image, offset, 1);
    byte[0] ^= mask;
    fixture::writeBytes(image, offset, byte);
}

fixture::Sector fatVolume(const std::string& label) {
    fixture::FatParams fat;
    fat.label = label;
    fat.sectorsPerFat = 2;
    fat.rootEntries = 16;
    return fixture::fatBootSector(fat);
}

// An EFI system partition holding a labelled FAT volume, an unused entry, a
// named Linux partition, a basic data partition with neither file system
// nor name, an unknown type, and an entry overlapping it; both of the last
// two named as parted names every partition.
const std::vector<Partition> Mixed = {
    {gptfixture::EfiSystem, 64, 2111, u"EFI system partition"},
    {},
    {gptfixture::LinuxFilesystem, 2112, 4159, u"root"},
    {gptfixture::BasicData, 4160, 5183, u""},
    {"01234567-89AB-CDEF-0123-456789ABCDEF", 5184, 6207, u"primary"},
    {gptfixture::LinuxSwap, 6000, 8000, u"primary"},
};

const std::string MixedTable = Heading + ProtectiveRow +
                               " 2   1,024Kb ESPFAT              1  GPT      EFI System\n"
                               " 3   1,024Kb root                1  GPT      Linux filesystem\n"
                               " 4     512Kb UNKNOWN_00          1  GPT      Microsoft basic data\n"
                               " 5     512Kb primary             1  GPT      01234567-89AB-CDEF-0123-456789ABCDEF\n"
                               " 6   1,000Kb primary             1  GPT      Linux swap\n";

class GptDisk : public testing::Test {
protected:
    void SetUp() override {
        gptfixture::writeGpt(image, smallLayout(), Mixed);
        fixture::writeSector(image, 64, fatVolume("ESPFAT"));
        fixture::writeSector(image, 67, fixture::Sector{});  // an empty root directory
    }

    harness::TempDir dir;
    std::string image = dir.file("gpt.img");
};

TEST_F(GptDisk, RowsFollowTheEntryArray) {
    const RunResult r = runOnDisks(image, "STATUS");
    EXPECT_EQ(r.out, MixedTable);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
    const RunResult one = runOnDisks(image, "STATUS=5");
    EXPECT_EQ(one.out, " 5     512Kb primary             1  GPT      01234567-89AB-CDEF-0123-456789ABCDEF\n");
}

const std::string BackupUsed = "KALVORN The primary GPT of physical disk 1 is damaged, its backup is used\n";
const std::string BothDamaged = "KALVORN The GPT of physical disk 1 is damaged, its master boot record is used\n";
// Both copies gone, the protective slot is all there is.
const std::string MbrView = Heading + ProtectiveRow + " 2       3Mb UNKNOWN_00          1  Primary  GPT protective\n";

TEST_F(GptDisk, DamagedPrimaryGivesWayToTheBackup) {
    struct Case {
        const char* what;
        uint64_t offset;
        uint8_t value;
    };
    const std::vector<Case> cases = {
        {"header signature", 512 + 0, 'X'},
        {"header CRC", 512 + 16, 0x5A},
        {"header field under the CRC", 512 + 40, 0x77},
        {"entry array", 2 * 512 + 200, 0x01},
        {"last byte of the entry array", 2 * 512 + 128 * 128 - 1, 0x01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gptfixture::writeGpt(image, smallLayout(), Mixed);
        fixture::writeSector(image, 64, fatVolume("ESPFAT"));
        flipBits(image, c.offset, c.value);
        const RunResult r = runOnDisks(image, "STATUS");
        EXPECT_EQ(r.out, MixedTable);
        EXPECT_EQ(r.err, BackupUsed);
        EXPECT_EQ(r.exitCode, 4);
    }
}

// The backup is found where the primary header says it is when that is not
// the disk's last sector, as on a disk that has grown since it was
// partitioned.
TEST_F(GptDisk, BackupWhereThePrimaryPointsOnAGrownDisk) {
    Layout layout = smallLayout();
    gptfixture::writeGpt(image, layout, Mixed);
    fixture::writeSector(image, 64, fatVolume("ESPFAT"));
    // The array's CRC is wrong in the primary only.
    flipBits(image, 2 * 512 + 300, 0xFF);
    fixture::writeBytes(image, uint64_t{DiskSectors} * 512 + 2048 * 512 - 1, {0});
    const RunResult r = runOnDisks(image, "STATUS");
    EXPECT_EQ(r.out, MixedTable);
    EXPECT_EQ(r.err, BackupUsed);
    EXPECT_EQ(r.exitCode, 4);
}

TEST_F(GptDisk, BothCopiesDamagedShowTheMasterBootRecord) {
    struct Case {
        const char* what;
        std::vector<uint64_t> offsets;
    };
    const std::vector<Case> cases = {
        {"both headers", {512 + 1, (DiskSectors - 1) * 512 + 1}},
        {"both arrays", {2 * 512 + 5, (DiskSectors - 33) * 512 + 5}},
        {"primary header, backup array", {512 + 20, (DiskSectors - 33) * 512 + 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gptfixture::writeGpt(image, smallLayout(), Mixed);
        for (uint64_t offset : c.offsets) flipBits(image, offset, 0x42);
        const RunResult r = runOnDisks(image, "STATUS");
        EXPECT_EQ(r.out, MbrView);
        EXPECT_EQ(r.err, BothDamaged);
        EXPECT_EQ(r.exitCode, 4);
    }
}

// A disk of two sectors has no room for a GPT behind its protective slot.
TEST(GptTiny, TwoSectorDiskHasNoRoomForAGpt) {
    harness::TempDir dir;
    const std::string image = dir.file("tiny.img");
    fixture::createImage(image, 2);
    fixture::Slot protective;
    protective.typeId = 0xEE;
    protective.relativeStart = 1;
    protective.sectors = 1;
    fixture::writeSector(image, 0, fixture::bootRecord({protective}, true, 0x00));
    const RunResult r = runOnDisks(image, "STATUS");
    EXPECT_EQ(r.out, Heading + ProtectiveRow + " 2       n/a UNKNOWN_00          1  Primary  GPT protective\n");
    EXPECT_EQ(r.err, BothDamaged);
    EXPECT_EQ(r.exitCode, 4);
}

// A disk whose GPT is damaged does not stop the disks after it.
TEST_F(GptDisk, TheNextDiskIsStillWalked) {
    const std::string second = dir.file("second.img");
    gptfixture::writeGpt(second, smallLayout(), {{gptfixture::LinuxFilesystem, 100, 199, u"data"}});
    fixture::writeBytes(image, 512, {0});
    fixture::writeBytes(image, (DiskSectors - 1) * 512, {0});
    const RunResult r = runOnDisks(image + ":" + second, "STATUS");
    EXPECT_EQ(r.out, MbrView + " 3       n/a n/a                 2  Extended \n"
                               " 4      50Kb data                2  GPT      Linux filesystem\n");
    EXPECT_EQ(r.err, BothDamaged);
    EXPECT_EQ(r.exitCode, 4);
}

TEST_F(GptDisk, EntriesOutsideTheUsableAreaAreSkippedByIndex) {
    const std::vector<Partition> bad = {
        {gptfixture::LinuxFilesystem, 100, 199, u"good"},
        {gptfixture::LinuxFilesystem, 300, 299, u"backwards"},
        {gptfixture::LinuxFilesystem, 10, 99, u"on the array"},
        {gptfixture::LinuxFilesystem, 8000, 9000, u"past the end"},
        {gptfixture::LinuxFilesystem, 1ull << 62, ~0ull, u"far beyond"},
        {gptfixture::LinuxFilesystem, 200, 299, u"also good"},
    };
    gptfixture::writeGpt(image, smallLayout(), bad);
    const RunResult r = runOnDisks(image, "STATUS");
    EXPECT_EQ(r.out, Heading + ProtectiveRow +
                         " 2      50Kb good                1  GPT      Linux filesystem\n"
                         " 3      50Kb also good           1  GPT      Linux filesystem\n");
    EXPECT_EQ(r.err,
              "KALVORN GPT entry 2 of physical disk 1 (sectors 300 to 299) is not within the disk's usable area and "
              "is skipped\n"
              "KALVORN GPT entry 3 of physical disk 1 (sectors 10 to 99) is not within the disk's usable area and "
              "is skipped\n"
              "KALVORN GPT entry 4 of physical disk 1 (sectors 8000 to 9000) is not within the disk's usable area "
              "and is skipped\n"
              "KALVORN GPT entry 5 of physical disk 1 (sectors 4611686018427387904 to 18446744073709551615) is not "
              "within the disk's usable area and is skipped\n");
    EXPECT_EQ(r.exitCode, 4);
}

// Headers whose CRC is right over sizes and places no tool would write:
// never read past the disk, the MBR is walked instead.
TEST_F(GptDisk, HostileHeadersWithRightCrcsAreRefused) {
    struct Case {
        const char* what;
        uint32_t offset;
        std::vector<uint8_t> bytes;
    };
    const std::vector<Case> cases = {
        {"entry count beyond any array", 80, gptfixture::le32(0xFFFFFFFF)},
        {"entry size beyond any sector", 84, gptfixture::le32(0xFFFFFF80)},
        {"entry array past the disk", 72, gptfixture::le64(DiskSectors - 2)},
        {"entry array at a wrapping LBA", 72, gptfixture::le64(~0ull)},
        {"usable area past the disk", 48, gptfixture::le64(~0ull - 1)},
        {"header size beyond the sector", 12, gptfixture::le32(0xFFFFFFFF)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gptfixture::writeGpt(image, smallLayout(), Mixed);
        gptfixture::patchHeader(image, 512, 1, c.offset, c.bytes);
        gptfixture::patchHeader(image, 512, DiskSectors - 1, c.offset, c.bytes);
        const RunResult r = runOnDisks(image, "STATUS");
        EXPECT_EQ(r.out, MbrView);
        EXPECT_EQ(r.err, BothDamaged);
        EXPECT_EQ(r.exitCode, 4);
    }
}

TEST_F(GptDisk, AnEmptyEntryArrayGivesNoRows) {
    Layout layout = smallLayout();
    layout.entryCount = 0;
    layout.firstUsableLba = 34;
    layout.lastUsableLba = DiskSectors - 34;
    gptfixture::writeGpt(image, layout, {});
    const RunResult r = runOnDisks(image, "STATUS");
    EXPECT_EQ(r.out, Heading + ProtectiveRow);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
}

// GPT rows count against the table's 150 rows like any others: the walk
// stops at the 151st, as it does on an MBR disk.
TEST_F(GptDisk, RowsStopAtTheTablesLimit) {
    std::vector<Partition> many;
    for (uint64_t i = 0; i < 160; ++i) many.push_back({gptfixture::LinuxFilesystem, 100 + 4 * i, 103 + 4 * i, u"p"});
    Layout layout = smallLayout();
    layout.entryCount = 256;
    gptfixture::writeGpt(image, layout, many);
    const RunResult r = runOnDisks(image, "STATUS");
    EXPECT_EQ(r.err, "KALVORN Unable to process more than 150 partitions\n");
    EXPECT_EQ(r.exitCode, 4);
    size_t rows = 0;
    for (char c : r.out) rows += c == '\n';
    EXPECT_EQ(rows, 150u + 2);
    EXPECT_NE(r.out.find("\n 150     2Kb p                   1  GPT      Linux filesystem\n"), std::string::npos)
        << r.out;
}

// A hybrid MBR names some GPT partitions in its own slots too; the GPT is
// what counts, without a word.
TEST_F(GptDisk, HybridMbrGivesWayToTheGpt) {
    const fixture::Geometry g;
    fixture::Slot protective;
    protective.typeId = 0xEE;
    protective.relativeStart = 1;
    protective.sectors = 63;
    fixture::writeSector(image, 0,
                         fixture::bootRecord({fixture::slotAt(g, 0xEF, 64, 64, 2048, 0x80),
                                              fixture::slotAt(g, 0x83, 2112, 2112, 2048), protective},
                                             true, 0xFA));
    const RunResult r = runOnDisks(image, "STATUS");
    std::string table = MixedTable;
    table.replace(table.find(ProtectiveRow), ProtectiveRow.size(),
                  " 1       n/a n/a                 1    MBR    Master Boot Record\n");
    EXPECT_EQ(r.out, table);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
}

// The image as the one disk of a simulated machine whose operator presses
// P, so that WRITE proceeds.
machinefile::Machine machineOf(const std::string& image, std::optional<uint32_t> sectorSize = {}) {
    machinefile::Machine m;
    m.disks.push_back(machinefile::diskOf(image));
    m.disks[0].sectorSize = sectorSize;
    m.keys = std::vector<int>{'p'};
    return m;
}

RunResult onMachine(const harness::TempDir& dir, const machinefile::Machine& machine, const std::string& argument,
                    const std::string& stdinFile = {}, const std::string& stdoutFile = {}) {
    harness::writeFile(dir.file("machine.json"), machinefile::machineText(machine));
    harness::RunOptions o;
    o.args = {argument};
    o.env = {{"KALVORN_MACHINE", dir.file("machine.json")}};
    o.stdinFile = stdinFile;
    o.stdoutFile = stdoutFile;
    return harness::run(o);
}

// The runs of a file that hold data, as (offset, end); a sparse image of
// terabytes has few.
std::vector<std::pair<uint64_t, uint64_t>> dataRuns(int fd) {
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    off_t at = 0;
    for (;;) {
        const off_t data = lseek(fd, at, SEEK_DATA);
        if (data < 0) break;
        const off_t hole = lseek(fd, data, SEEK_HOLE);
        if (hole <= data) break;
        runs.emplace_back(static_cast<uint64_t>(data), static_cast<uint64_t>(hole));
        at = hole;
    }
    return runs;
}

// The first byte offset outside [from, to) where the two files differ, or
// -1 when they agree everywhere outside it. Only the runs that hold data in
// either file are read: a hole reads as zeros.
int64_t firstDifferenceOutside(const std::string& a, const std::string& b, uint64_t from, uint64_t to) {
    const int fa = open(a.c_str(), O_RDONLY | O_CLOEXEC);
    const int fb = open(b.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fa, 0) << a;
    EXPECT_GE(fb, 0) << b;
    int64_t found = -1;
    if (fa >= 0 && fb >= 0) {
        std::vector<std::pair<uint64_t, uint64_t>> runs = dataRuns(fa);
        const std::vector<std::pair<uint64_t, uint64_t>> others = dataRuns(fb);
        runs.insert(runs.end(), others.begin(), others.end());
        std::vector<char> x(1 << 20), y(1 << 20);
        for (auto [offset, end] : runs) {
            while (found < 0 && offset < end) {
                if (offset >= from && offset < to) {
                    offset = to;
                    continue;
                }
                uint64_t piece = std::min<uint64_t>(end - offset, x.size());
                if (offset < from) piece = std::min(piece, from - offset);
                std::fill(x.begin(), x.end(), 0);
                std::fill(y.begin(), y.end(), 0);
                const ssize_t ra = pread(fa, x.data(), piece, static_cast<off_t>(offset));
                const ssize_t rb = pread(fb, y.data(), piece, static_cast<off_t>(offset));
                if (ra < 0 || rb < 0) return static_cast<int64_t>(offset);
                for (uint64_t i = 0; i < piece; ++i) {
                    if (x[i] != y[i]) {
                        found = static_cast<int64_t>(offset + i);
                        break;
                    }
                }
                offset += piece;
            }
        }
    }
    if (fa >= 0) close(fa);
    if (fb >= 0) close(fb);
    return found;
}

// READ, COMPARE with no difference, one sector changed and found, WRITE onto
// a copy of the disk: the partition comes back and no byte outside it moves.
// IDENTIFY and WRITE show the stream's area as GPT. `start` and `sectors`
// count 512-byte sectors.
void roundTrip(const harness::TempDir& dir, const machinefile::Machine& machine, unsigned number, uint64_t start,
               uint64_t sectors) {
    const std::string image = machine.disks[0].image;
    SCOPED_TRACE("partition " + std::to_string(number));
    const std::string n = std::to_string(number);
    const std::string stream = dir.file("stream" + n);
    const RunResult read = onMachine(dir, machine, "READ=" + n, {}, stream);
    ASSERT_EQ(read.exitCode, 0) << read.err;

    const RunResult identified = onMachine(dir, machine, "IDENTIFY", stream);
    EXPECT_NE(identified.err.find("   Area ................... GPT\n"), std::string::npos) << identified.err;

    const RunResult same = onMachine(dir, machine, "COMPARE=" + n, stream);
    EXPECT_NE(same.err.find(texts::comparisonComplete(0)), std::string::npos) << same.err;
    EXPECT_EQ(same.exitCode, 0) << same.err;

    const std::string copy = dir.file("copy.img");
    machinefile::Machine onCopy = machine;
    onCopy.disks[0].image = copy;
    ASSERT_EQ(harness::runShell("cp --sparse=always " + shellQuoted(image) + " " + shellQuoted(copy)).exitCode, 0);
    const std::vector<uint8_t> original = fixture::readBytes(image, start * 512, sectors * 512);
    fixture::writeBytes(copy, (start + sectors / 2) * 512, std::vector<uint8_t>(512, 0xA5));
    // Around the partition the copy differs too: a restore must leave it.
    const std::vector<uint8_t> before(512, 0x5A);
    const std::vector<uint8_t> after(512, 0x3C);
    fixture::writeBytes(copy, (start - 1) * 512, before);
    fixture::writeBytes(copy, (start + sectors) * 512, after);
    const RunResult differs = onMachine(dir, onCopy, "COMPARE=" + n, stream);
    EXPECT_EQ(differs.err.find(texts::comparisonComplete(0)), std::string::npos) << differs.err;
    EXPECT_NE(differs.exitCode, 0);

    const std::string unwritten = dir.file("unwritten.img");
    ASSERT_EQ(harness::runShell("cp --sparse=always " + shellQuoted(copy) + " " + shellQuoted(unwritten)).exitCode, 0);
    const RunResult written = onMachine(dir, onCopy, "WRITE=" + n, stream);
    EXPECT_EQ(written.exitCode, 0) << written.err;
    EXPECT_NE(written.err.find(" Origional   Partition Number ....... " + n + "\n             Area ................... GPT\n"),
              std::string::npos)
        << written.err;
    EXPECT_NE(written.err.find(" Destination Partition Number ....... " + n + "\n             Area ................... GPT\n"),
              std::string::npos)
        << written.err;
    EXPECT_TRUE(fixture::readBytes(copy, start * 512, sectors * 512) == original) << "the partition did not come back";
    EXPECT_TRUE(fixture::readBytes(copy, (start - 1) * 512, 512) == before) << "the sector before it moved";
    EXPECT_TRUE(fixture::readBytes(copy, (start + sectors) * 512, 512) == after) << "the sector after it moved";
    EXPECT_EQ(firstDifferenceOutside(copy, unwritten, start * 512, (start + sectors) * 512), -1)
        << "a byte outside the partition moved";
    std::remove(copy.c_str());
    std::remove(unwritten.c_str());
}

TEST_F(GptDisk, PartitionsMakeTheRoundTrip) {
    fixture::fillPattern(image, 2112, 2048, 3);
    fixture::fillPattern(image, 4160, 1024, 4);
    fixture::fillPattern(image, 5184, 2817, 5);
    roundTrip(dir, machineOf(image), 3, 2112, 2048);
    roundTrip(dir, machineOf(image), 4, 4160, 1024);
    // Overlapping entries: each is written only within its own sectors.
    roundTrip(dir, machineOf(image), 5, 5184, 1024);
    roundTrip(dir, machineOf(image), 6, 6000, 2001);
}

// A FAT volume in a GPT row takes its drive letter by serial number, and a
// GPT row mounted read-write is refused as a destination and warned of as
// a source.
TEST_F(GptDisk, DriveLettersAndMountsMeetGptRows) {
    machinefile::Machine machine = machineOf(image);
    machine.drives.push_back({'C', "1234-ABCD", {}});
    machine.mounts.push_back({1, 2112, 2048, "/mnt/root", true});
    const RunResult status = onMachine(dir, machine, "STATUS=2");
    EXPECT_EQ(status.out, " 2   1,024Kb ESPFAT        C:    1  GPT      EFI System\n");
    EXPECT_EQ(status.exitCode, 0);

    const RunResult read = onMachine(dir, machine, "READ=3", {}, dir.file("stream3"));
    EXPECT_NE(read.err.find("KALVORN Warning, partition 3 is mounted read-write on /mnt/root; its contents may "
                            "change while they are read\n"),
              std::string::npos)
        << read.err;
    EXPECT_EQ(read.exitCode, 4);
    const std::string before = harness::readFile(image);
    const RunResult write = onMachine(dir, machine, "WRITE=3", dir.file("stream3"));
    EXPECT_NE(write.err.find("KALVORN Warning, the destination partition is in use: mounted on /mnt/root "
                             "(read-write)\n"),
              std::string::npos)
        << write.err;
    EXPECT_EQ(write.exitCode, 12);
    EXPECT_TRUE(harness::readFile(image) == before) << "a refused restore wrote to the disk";
    // The row beside it is not mounted.
    const RunResult other = onMachine(dir, machine, "READ=4", {}, dir.file("stream4"));
    EXPECT_EQ(other.err.find("mounted"), std::string::npos) << other.err;
    EXPECT_EQ(other.exitCode, 0);
}

// sgdisk lays out an EFI system partition formatted by mkfs.vfat, a Linux
// partition with ext4, a basic data partition with NTFS, a swap partition
// and a named partition without a file system; the rows agree with what
// sgdisk itself reports. A file system's label names its row ahead of the
// table's own name, which only the partition without one shows.
TEST(GptTools, SgdiskDisk) {
    for (const char* tool : {"sgdisk", "mkfs.vfat", "mkfs.ext4", "mkntfs", "mkswap", "truncate", "dd"}) {
        if (!harness::haveTool(tool)) GTEST_SKIP() << "needs " << tool << " on PATH";
    }
    harness::TempDir dir;
    const std::string disk = dir.file("sgdisk.img");
    const std::string q = shellQuoted(disk);
    shell("truncate -s 96M " + q);
    shell("sgdisk -n 1:2048:+32M -t 1:ef00 -n 2:0:+24M -t 2:8300 -c 2:'Linux root' -n 3:0:+16M -t 3:0700 "
          "-n 4:0:+8M -t 4:8200 -n 5:0:+4M -t 5:8300 -c 5:'scratch space' " + q + " >/dev/null");
    const RunResult printed = shell("sgdisk -p " + q);
    for (const char* line : {"   1            2048           67583   32.0 MiB    EF00  ",
                             "   2           67584          116735   24.0 MiB    8300  Linux root",
                             "   3          116736          149503   16.0 MiB    0700  ",
                             "   4          149504          165887   8.0 MiB     8200  ",
                             "   5          165888          174079   4.0 MiB     8300  scratch space"}) {
        EXPECT_NE(printed.out.find(line), std::string::npos) << line << "\n" << printed.out;
    }
    // mkfs.vfat writes a geometry of its own (32 sectors per track on an
    // image), which says nothing about a disk that GPT addresses linearly.
    shell("mkfs.vfat -n ESP --offset 2048 " + q + " 32768 >/dev/null 2>&1");
    shell("truncate -s 24M " + shellQuoted(dir.file("ext4.img")) + " && mkfs.ext4 -q -L rootfs " +
          shellQuoted(dir.file("ext4.img")) + " && dd if=" + shellQuoted(dir.file("ext4.img")) + " of=" + q +
          " bs=512 seek=67584 conv=notrunc status=none");
    shell("truncate -s 16M " + shellQuoted(dir.file("ntfs.img")) + " && mkntfs -Q -F -L WINDATA " +
          shellQuoted(dir.file("ntfs.img")) + " >/dev/null && dd if=" + shellQuoted(dir.file("ntfs.img")) + " of=" + q +
          " bs=512 seek=116736 conv=notrunc status=none");
    shell("truncate -s 8M " + shellQuoted(dir.file("swap.img")) + " && mkswap -L swap0 " +
          shellQuoted(dir.file("swap.img")) + " >/dev/null && dd if=" + shellQuoted(dir.file("swap.img")) + " of=" + q +
          " bs=512 seek=149504 conv=notrunc status=none");

    const RunResult r = runOnDisks(disk, "STATUS");
    EXPECT_EQ(r.out, Heading + ProtectiveRow +
                         " 2      32Mb ESP                 1  GPT      EFI System\n"
                         " 3      24Mb rootfs              1  GPT      Linux filesystem\n"
                         " 4      16Mb WINDATA             1  GPT      Microsoft basic data\n"
                         " 5       8Mb swap0               1  GPT      Linux swap\n"
                         " 6       4Mb scratch spa         1  GPT      Linux filesystem\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
    roundTrip(dir, machineOf(disk), 2, 2048, 65536);
    roundTrip(dir, machineOf(disk), 6, 165888, 8192);
}

// sfdisk writes a GPT with names of its own: a FAT32 EFI system partition,
// an ext4 and an NTFS partition with labels, swap, and a named partition
// without a file system. The rows agree with sfdisk -d and blkid: the file
// systems' labels name their rows ahead of the table's names.
TEST(GptTools, SfdiskDisk) {
    for (const char* tool : {"sfdisk", "mkfs.vfat", "mkfs.ext4", "mkntfs", "mkswap", "blkid", "truncate", "dd"}) {
        if (!harness::haveTool(tool)) GTEST_SKIP() << "needs " << tool << " on PATH";
    }
    harness::TempDir dir;
    const std::string disk = dir.file("sfdisk.img");
    const std::string q = shellQuoted(disk);
    shell("truncate -s 96M " + q);
    shell("printf 'label: gpt\\n"
          "start=2048, size=81920, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, name=\"EFI system partition\"\\n"
          "start=83968, size=40960, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\\n"
          "size=32768, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name=\"Basic data partition\"\\n"
          "size=16384, type=0657FD6D-A4AB-43C4-84E5-0933C84B4F4F\\n"
          "size=8192, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, name=\"notes\"\\n' | sfdisk -q " + q);
    const RunResult dumped = shell("sfdisk -d " + q);
    for (const char* line : {"start=        2048, size=       81920, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B",
                             "start=       83968, size=       40960, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4",
                             "start=      124928, size=       32768, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7",
                             "start=      157696, size=       16384, type=0657FD6D-A4AB-43C4-84E5-0933C84B4F4F",
                             "start=      174080, size=        8192, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4"}) {
        EXPECT_NE(dumped.out.find(line), std::string::npos) << line << "\n" << dumped.out;
    }
    shell("mkfs.vfat -F 32 -n ESP --offset 2048 " + q + " 40960 >/dev/null 2>&1");
    const auto place = [&](const std::string& name, const std::string& make, uint64_t start) {
        const std::string part = shellQuoted(dir.file(name));
        shell(make + " " + part + " >/dev/null 2>&1 && dd if=" + part + " of=" + q + " bs=512 seek=" +
              std::to_string(start) + " conv=notrunc status=none");
    };
    shell("truncate -s 20M " + shellQuoted(dir.file("ext4.img")) + " && truncate -s 16M " +
          shellQuoted(dir.file("ntfs.img")) + " && truncate -s 8M " + shellQuoted(dir.file("swap.img")));
    place("ext4.img", "mkfs.ext4 -q -L rootfs", 83968);
    place("ntfs.img", "mkntfs -Q -F -L WINDATA", 124928);
    place("swap.img", "mkswap -L swap0", 157696);
    const RunResult probed = shell("blkid -p -O " + std::to_string(2048 * 512) + " -s LABEL -o value " + q);
    EXPECT_EQ(probed.out, "ESP\n");

    const RunResult r = runOnDisks(disk, "STATUS");
    const std::string table = Heading + ProtectiveRow +
                              " 2      40Mb ESP                 1  GPT      EFI System\n"
                              " 3      20Mb rootfs              1  GPT      Linux filesystem\n"
                              " 4      16Mb WINDATA             1  GPT      Microsoft basic data\n"
                              " 5       8Mb swap0               1  GPT      Linux swap\n"
                              " 6       4Mb notes               1  GPT      Linux filesystem\n";
    EXPECT_EQ(r.out, table);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
    roundTrip(dir, machineOf(disk), 2, 2048, 81920);
    roundTrip(dir, machineOf(disk), 4, 124928, 32768);
}

// parted names every partition it makes; the names repeat, and that is no
// duplicate.
TEST(GptTools, PartedDisk) {
    for (const char* tool : {"parted", "truncate"}) {
        if (!harness::haveTool(tool)) GTEST_SKIP() << "needs " << tool << " on PATH";
    }
    harness::TempDir dir;
    const std::string disk = dir.file("parted.img");
    shell("truncate -s 64M " + shellQuoted(disk));
    shell("parted -s " + shellQuoted(disk) +
          " mklabel gpt mkpart primary fat16 1MiB 17MiB mkpart primary ext4 17MiB 33MiB "
          "mkpart primary linux-swap 33MiB 41MiB set 1 esp on 2>/dev/null");
    const RunResult r = runOnDisks(disk, "STATUS");
    EXPECT_EQ(r.out, Heading + ProtectiveRow +
                         " 2      16Mb primary             1  GPT      EFI System\n"
                         " 3      16Mb primary             1  GPT      Linux filesystem\n"
                         " 4       8Mb primary             1  GPT      Linux swap\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
}

// sgdisk -h puts GPT partitions into MBR slots beside the 0xEE one. The GPT
// is what counts, without a word; the MBR's own slots give no rows.
TEST(GptTools, SgdiskHybridMbr) {
    for (const char* tool : {"sgdisk", "truncate"}) {
        if (!harness::haveTool(tool)) GTEST_SKIP() << "needs " << tool << " on PATH";
    }
    harness::TempDir dir;
    const std::string disk = dir.file("hybrid.img");
    const std::string q = shellQuoted(disk);
    shell("truncate -s 64M " + q);
    shell("sgdisk -n 1:2048:+16M -t 1:0700 -c 1:shared -n 2:0:+8M -t 2:8300 -c 2:linux -n 3:0:+4M -t 3:8300 " + q +
          " >/dev/null");
    const std::string expected = Heading + ProtectiveRow +
                                 " 2      16Mb shared              1  GPT      Microsoft basic data\n"
                                 " 3       8Mb linux               1  GPT      Linux filesystem\n"
                                 " 4       4Mb UNKNOWN_00          1  GPT      Linux filesystem\n";
    EXPECT_EQ(runOnDisks(disk, "STATUS").out, expected);
    shell("sgdisk -h 1:2 " + q + " >/dev/null");
    const std::vector<uint8_t> mbr = fixture::readBytes(disk, 0, 512);
    ASSERT_EQ(mbr.size(), 512u);
    std::vector<uint8_t> types;
    for (int i = 0; i < 4; ++i) types.push_back(mbr[446 + 16 * i + 4]);
    EXPECT_EQ(std::count(types.begin(), types.end(), 0xEE), 1) << "sgdisk made no hybrid MBR";
    EXPECT_EQ(std::count(types.begin(), types.end(), 0x07), 1) << "sgdisk made no hybrid MBR";
    EXPECT_EQ(std::count(types.begin(), types.end(), 0x83), 1) << "sgdisk made no hybrid MBR";
    const RunResult r = runOnDisks(disk, "STATUS");
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
}

// A 3 TiB disk, sparse: a GPT partition of exactly 2 TiB is listed with its
// size and streams in the wide form, its header saturated and its true size
// in the size record behind it; one that starts past 2 TiB streams from its
// place in the narrow form.
TEST(GptLarge, ThreeTebibyteDisk) {
    REQUIRE_TOOL("truncate");
    harness::TempDir dir;
    const std::string image = dir.file("big.img");
    constexpr uint64_t Sectors = uint64_t{3} << 31;  // 3 TiB
    if (harness::runShell("truncate -s " + std::to_string(Sectors * 512) + " " + shellQuoted(image)).exitCode != 0) {
        GTEST_SKIP() << "the temporary folder cannot hold a sparse 3 TiB file";
    }
    constexpr uint64_t FarStart = uint64_t{5} << 30;  // 2.5 TiB in
    constexpr uint64_t FarSectors = 20000;
    constexpr uint64_t HugeSectors = uint64_t{1} << 32;
    Layout layout;
    layout.diskSectors = Sectors;
    gptfixture::writeGpt(image, layout,
                         {{gptfixture::LinuxFilesystem, 2048, 2048 + HugeSectors - 1, u"huge"},
                          {gptfixture::BasicData, FarStart, FarStart + FarSectors - 1, u"far"}});
    fixture::fillPattern(image, FarStart, FarSectors, 17);
    fixture::writeBytes(image, 2048 * 512, std::vector<uint8_t>(512, 0xC3));

    const RunResult status = onMachine(dir, machineOf(image), "STATUS");
    EXPECT_EQ(status.out, Heading + ProtectiveRow +
                              " 2   2,048Gbhuge                1  GPT      Linux filesystem\n"
                              " 3       9Mb far                 1  GPT      Microsoft basic data\n");
    EXPECT_EQ(status.err, "");
    EXPECT_EQ(status.exitCode, 0);

    roundTrip(dir, machineOf(image), 3, FarStart, FarSectors);

    // The first bytes of READ=2: the whole stream would be 2 TiB.
    constexpr size_t StartBytes = 115 + 13 + 17 + 63 * 512;
    harness::writeFile(dir.file("machine.json"), machinefile::machineText(machineOf(image)));
    const std::string start =
        shell("KALVORN_MACHINE=" + shellQuoted(dir.file("machine.json")) + " " + shellQuoted(harness::kalvornPath()) +
              " READ=2 2>/dev/null | head -c " + std::to_string(StartBytes))
            .out;
    ASSERT_EQ(start.size(), StartBytes);
    const auto* bytes = reinterpret_cast<const uint8_t*>(start.data());
    EXPECT_EQ(get32le(bytes + 26), 0xFFFFFFFFu);
    EXPECT_EQ(get32le(bytes + 115), 13u);
    EXPECT_EQ(bytes[119], 0x11);
    EXPECT_EQ(uint64_t{get32le(bytes + 120)} | (uint64_t{get32le(bytes + 124)} << 32), HugeSectors);
    EXPECT_EQ(bytes[128 + 4], 0x21);
    EXPECT_EQ(start.substr(128 + 17, 512), std::string(512, '\xC3')) << "the first record is not the first track";

    const std::string head = dir.file("head.kvn");
    harness::writeFile(head, start.substr(0, 128));
    const RunResult identified = onMachine(dir, machineOf(image), "IDENTIFY", head);
    EXPECT_NE(identified.err.find("   Sectors in Partition.... 4294967296\n"
                                  "   Size ................... 2,199,023,255,552 bytes\n"),
              std::string::npos)
        << identified.err;
    EXPECT_EQ(identified.exitCode, 0);

    // The first track and a free range for the rest verify, and restore
    // the first track onto a copy without a byte elsewhere moving.
    std::string rest = std::string("\x15\0\0\0\x41", 5);
    for (const uint64_t value : {uint64_t{63}, HugeSectors - 63}) {
        for (int shift = 0; shift < 64; shift += 8) rest += static_cast<char>(value >> shift);
    }
    const std::string stream = dir.file("huge.kvn");
    harness::writeFile(stream, start + rest + std::string("\x05\0\0\0\x30", 5));
    const RunResult same = onMachine(dir, machineOf(image), "COMPARE=2", stream);
    EXPECT_EQ(same.err, "KALVORN Comparing 4294967296 sectors in huge from stdin\n" + texts::comparisonComplete(0));
    EXPECT_EQ(same.exitCode, 0);

    const std::string copy = dir.file("copy.img");
    shell("cp --sparse=always " + shellQuoted(image) + " " + shellQuoted(copy));
    fixture::writeBytes(copy, 2048 * 512, std::vector<uint8_t>(512, 0));
    machinefile::Machine onCopy = machineOf(image);
    onCopy.disks[0].image = copy;
    const RunResult written = onMachine(dir, onCopy, "WRITE=2", stream);
    EXPECT_EQ(written.exitCode, 0) << written.err;
    EXPECT_NE(written.err.find("             Sectors in Partition.... 4294967296\n"), std::string::npos)
        << written.err;
    EXPECT_EQ(firstDifferenceOutside(copy, image, 0, 0), -1) << "the restored disk differs";
}

// A disk of 4096-byte sectors: the GPT's header is its second 4096-byte
// sector, its LBAs count them, and the rows count 512-byte sectors.
TEST(GptLarge, FourKibibyteSectorsOnASimulatedDisk) {
    harness::TempDir dir;
    const std::string image = dir.file("4kn.img");
    Layout layout;
    layout.sectorBytes = 4096;
    layout.diskSectors = 4096;  // 16 MiB
    gptfixture::writeGpt(image, layout,
                         {{gptfixture::LinuxFilesystem, 256, 1279, u"data"}, {gptfixture::BasicData, 1280, 1791, u""}});
    fixture::fillPattern(image, 256 * 8, 1024 * 8, 21);
    fixture::fillPattern(image, 1280 * 8, 512 * 8, 22);
    const RunResult status = onMachine(dir, machineOf(image, 4096), "STATUS");
    EXPECT_EQ(status.out, Heading + ProtectiveRow +
                              " 2       4Mb data                1  GPT      Linux filesystem\n"
                              " 3       2Mb UNKNOWN_00          1  GPT      Microsoft basic data\n");
    EXPECT_EQ(status.err, "");
    EXPECT_EQ(status.exitCode, 0);
    roundTrip(dir, machineOf(image, 4096), 2, 256 * 8, 1024 * 8);
    roundTrip(dir, machineOf(image, 4096), 3, 1280 * 8, 512 * 8);

    // Read as a disk of 512-byte sectors the same bytes hold no GPT at LBA 1.
    const RunResult wrongSize = onMachine(dir, machineOf(image), "STATUS");
    EXPECT_EQ(wrongSize.err, BothDamaged);
}

// A 120 TiB disk: a partition of 100 TiB, 102,400 Gb, shows its whole
// number, however wide, rather than one cut to the column. An ordinary file
// system cannot hold so large a file even sparse, so the image lies on a
// small tmpfs, which can.
TEST(GptLarge, HundredTebibytePartitionShowsItsWholeSize) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    REQUIRE_TOOL("mount");
    REQUIRE_TOOL("umount");
    harness::TempDir dir;
    const std::string mountPoint = dir.file("roomy");
    shell("mkdir " + shellQuoted(mountPoint));
    const RunResult mounted = harness::runShell("mount -t tmpfs -o size=1m tmpfs " + shellQuoted(mountPoint));
    if (mounted.exitCode != 0) GTEST_SKIP() << "a tmpfs cannot be mounted here: " << mounted.err;
    const std::string image = mountPoint + "/huge.img";
    constexpr uint64_t Sectors = uint64_t{120} << 31;  // 120 TiB
    constexpr uint64_t HugeSectors = uint64_t{100} << 31;
    Layout layout;
    layout.diskSectors = Sectors;
    gptfixture::writeGpt(image, layout, {{gptfixture::LinuxFilesystem, 2048, 2048 + HugeSectors - 1, u"huge"}});
    const RunResult status = onMachine(dir, machineOf(image), "STATUS");
    harness::runShell("umount " + shellQuoted(mountPoint));
    EXPECT_EQ(status.out, Heading + ProtectiveRow + " 2  102,400Gbhuge                1  GPT      Linux filesystem\n");
    EXPECT_EQ(status.err, "");
    EXPECT_EQ(status.exitCode, 0);
}

// A loop device of 4096-byte sectors with a GPT that sgdisk wrote on it:
// the kernel's own reading of the table (made visible with partx, as the
// kernel here has no partition parsers of its own for loop devices) gives
// the places that the streams name, and the round trip runs on the device.
TEST(GptLarge, FourKibibyteLoopDevice) {
    for (const char* tool : {"losetup", "sgdisk", "partx", "python3", "dd", "cmp"}) {
        if (!harness::haveTool(tool)) GTEST_SKIP() << "needs " << tool << " on PATH";
    }
    if (geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";
    harness::TempDir dir;
    const std::string image = dir.file("loop4k.img");
    fixture::createImage(image, 131072);
    const harness::LoopDevice loop(image, "-b 4096");
    if (loop.device().empty()) GTEST_SKIP() << "losetup refused: " << loop.refusal();
    const std::string& device = loop.device();
    const std::string name = device.substr(device.rfind('/') + 1);

    shell("sgdisk -n 1:0:+8M -t 1:8300 -c 1:data -n 2:0:+4M -t 2:0700 " + shellQuoted(device) + " >/dev/null 2>&1");
    shell("partx -a " + shellQuoted(device) + " 2>/dev/null || true");
    const std::string kalvorn = "KALVORN_DISKS=" + shellQuoted(device) + " " + shellQuoted(harness::kalvornPath());
    const RunResult status = harness::runShell(kalvorn + " STATUS");
    EXPECT_EQ(status.out, Heading + ProtectiveRow +
                              " 2       8Mb data                1  GPT      Linux filesystem\n"
                              " 3       4Mb UNKNOWN_00          1  GPT      Microsoft basic data\n");
    EXPECT_EQ(status.err, "");

    for (unsigned p : {1u, 2u}) {
        SCOPED_TRACE(p);
        const std::string sys = "/sys/block/" + name + "/" + name + "p" + std::to_string(p) + "/";
        const std::string startText = harness::readFile(sys + "start");
        const std::string sizeText = harness::readFile(sys + "size");
        if (startText.empty()) GTEST_SKIP() << "partx made no partitions of " << device;
        const uint64_t start = std::stoull(startText);
        const uint64_t size = std::stoull(sizeText);
        // Through the device, whose cache a write to its image would miss.
        const std::string pattern = dir.file("pattern");
        fixture::createImage(pattern, size);
        fixture::fillPattern(pattern, 0, size, 30 + p);
        shell("dd if=" + shellQuoted(pattern) + " of=" + shellQuoted(device) + " bs=512 seek=" + std::to_string(start) +
              " conv=notrunc,fsync status=none");
        const std::string n = std::to_string(p + 1);
        const std::string stream = dir.file("part" + n);
        EXPECT_EQ(harness::runShell(kalvorn + " READ=" + n + " > " + shellQuoted(stream)).exitCode, 0);
        const std::vector<uint8_t> header = fixture::readBytes(stream, 0, 115);
        ASSERT_EQ(header.size(), 115u);
        // Where the stream says it came from, in 512-byte sectors: 63 a
        // track on a disk this small of 255 heads.
        const uint64_t streamStart = (uint64_t{get16le(&header[12])} * 255 + get16le(&header[14])) * 63 +
                                     get16le(&header[16]) - 1;
        EXPECT_EQ(streamStart, start);
        EXPECT_EQ(get32le(&header[26]), size);
        const RunResult same = harness::runShell(kalvorn + " COMPARE=" + n + " < " + shellQuoted(stream));
        EXPECT_NE(same.err.find(texts::comparisonComplete(0)), std::string::npos) << same.err;

        const std::string saved = dir.file("saved" + n);
        shell("dd if=" + shellQuoted(device) + " of=" + shellQuoted(saved) + " bs=512 skip=" + std::to_string(start) +
              " count=" + std::to_string(size) + " status=none");
        shell("dd if=/dev/zero of=" + shellQuoted(device) + " bs=512 seek=" + std::to_string(start) + " count=" +
              std::to_string(size) + " conv=notrunc,fsync status=none");
        const RunResult restored = harness::runOnTerminal(kalvorn + " WRITE=" + n + " < " + shellQuoted(stream), "p");
        EXPECT_EQ(restored.exitCode, 0) << restored.out;
        shell("dd if=" + shellQuoted(device) + " bs=512 skip=" + std::to_string(start) +
              " count=" + std::to_string(size) + " status=none | cmp - " + shellQuoted(saved));
        shell("cmp " + shellQuoted(saved) + " " + shellQuoted(pattern));
    }
}

}  // namespace
