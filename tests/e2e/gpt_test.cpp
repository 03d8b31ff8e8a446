// Disks with a GUID partition table: the rows they give, a damaged primary
// or backup, hostile tables, hybrid MBRs, and the round trip of a GPT
// partition; on tables from the project's own builder and from sgdisk,
// sfdisk and parted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/gpt_builder.h"
#include "tests/support/harness.h"
#include "tests/support/image_builder.h"

namespace {

using gptfixture::Layout;
using gptfixture::Partition;
using harness::RunResult;

const std::string Heading = "\nPart.  Size     Name     Drive Disk   Area     Description\n";
const std::string ProtectiveRow = " 1       n/a n/a                 1  Extended \n";

constexpr uint64_t DiskSectors = 8192;

RunResult kalvornOn(const std::string& images, const std::string& argument, const std::string& stdinData = {}) {
    harness::RunOptions o;
    o.args = {argument};
    o.env = {{"KALVORN_DISKS", images}};
    o.stdinData = stdinData;
    return harness::run(o);
}

Layout smallLayout() {
    Layout layout;
    layout.diskSectors = DiskSectors;
    return layout;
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
    const RunResult r = kalvornOn(image, "STATUS");
    EXPECT_EQ(r.out, MixedTable);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
    const RunResult one = kalvornOn(image, "STATUS=5");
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
        std::vector<uint8_t> byte = fixture::readBytes(image, c.offset, 1);
        byte[0] ^= c.value;
        fixture::writeBytes(image, c.offset, byte);
        const RunResult r = kalvornOn(image, "STATUS");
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
    std::vector<uint8_t> byte = fixture::readBytes(image, 2 * 512 + 300, 1);
    byte[0] ^= 0xFF;
    fixture::writeBytes(image, 2 * 512 + 300, byte);
    fixture::writeBytes(image, uint64_t{DiskSectors} * 512 + 2048 * 512 - 1, {0});
    const RunResult r = kalvornOn(image, "STATUS");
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
        for (uint64_t offset : c.offsets) {
            std::vector<uint8_t> byte = fixture::readBytes(image, offset, 1);
            byte[0] ^= 0x42;
            fixture::writeBytes(image, offset, byte);
        }
        const RunResult r = kalvornOn(image, "STATUS");
        EXPECT_EQ(r.out, MbrView);
        EXPECT_EQ(r.err, BothDamaged);
        EXPECT_EQ(r.exitCode, 4);
    }
}

// A disk whose GPT is damaged does not stop the disks after it.
TEST_F(GptDisk, TheNextDiskIsStillWalked) {
    const std::string second = dir.file("second.img");
    gptfixture::writeGpt(second, smallLayout(), {{gptfixture::LinuxFilesystem, 100, 199, u"data"}});
    fixture::writeBytes(image, 512, {0});
    fixture::writeBytes(image, (DiskSectors - 1) * 512, {0});
    const RunResult r = kalvornOn(image + ":" + second, "STATUS");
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
    const RunResult r = kalvornOn(image, "STATUS");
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
        const RunResult r = kalvornOn(image, "STATUS");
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
    const RunResult r = kalvornOn(image, "STATUS");
    EXPECT_EQ(r.out, Heading + ProtectiveRow);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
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
    const RunResult r = kalvornOn(image, "STATUS");
    std::string table = MixedTable;
    table.replace(table.find(ProtectiveRow), ProtectiveRow.size(),
                  " 1       n/a n/a                 1    MBR    Master Boot Record\n");
    EXPECT_EQ(r.out, table);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
}


std::string quoted(const std::string& text) { return "'" + text + "'"; }

RunResult shell(const std::string& command) {
    const RunResult r = harness::runShell(command);
    EXPECT_EQ(r.exitCode, 0) << command << "\n" << r.out << r.err;
    return r;
}

// Runs a command on a simulated machine with the image as its one disk and
// the operator's P ready, so that WRITE proceeds.
RunResult onMachine(const harness::TempDir& dir, const std::string& image, const std::string& argument,
                    const std::string& stdinFile = {}) {
    harness::writeFile(dir.file("machine.json"), "{\"disks\": [{\"image\": \"" + image + "\"}], \"keys\": [112]}");
    harness::RunOptions o;
    o.args = {argument};
    o.env = {{"KALVORN_MACHINE", dir.file("machine.json")}};
    o.stdinFile = stdinFile;
    return harness::run(o);
}

// READ, COMPARE with no difference, one sector changed and found, WRITE onto
// a copy of the disk: the partition comes back and no byte outside it moves.
void roundTrip(const harness::TempDir& dir, const std::string& image, unsigned number, uint64_t start,
               uint64_t sectors) {
    SCOPED_TRACE("partition " + std::to_string(number));
    const std::string n = std::to_string(number);
    const std::string stream = dir.file("stream" + n);
    harness::RunOptions o;
    o.args = {"READ=" + n};
    o.env = {{"KALVORN_DISKS", image}};
    o.stdoutFile = stream;
    const RunResult read = harness::run(o);
    ASSERT_EQ(read.exitCode, 0) << read.err;

    const RunResult same = onMachine(dir, image, "COMPARE=" + n, stream);
    EXPECT_NE(same.err.find("KALVORN Comparison complete, 0 differences\n"), std::string::npos) << same.err;
    EXPECT_EQ(same.exitCode, 0) << same.err;

    const std::string original = harness::readFile(image);
    const std::string copy = dir.file("copy.img");
    harness::writeFile(copy, original);
    const uint64_t changed = start + sectors / 2;
    fixture::writeBytes(copy, changed * 512, std::vector<uint8_t>(512, 0xA5));
    // Outside the partition, the copy differs too: a restore must leave it.
    fixture::writeBytes(copy, (start - 1) * 512, std::vector<uint8_t>(512, 0x5A));
    const std::string before = harness::readFile(copy);
    const RunResult differs = onMachine(dir, copy, "COMPARE=" + n, stream);
    EXPECT_EQ(differs.err.find("KALVORN Comparison complete, 0 differences\n"), std::string::npos) << differs.err;
    EXPECT_NE(differs.exitCode, 0);

    const RunResult written = onMachine(dir, copy, "WRITE=" + n, stream);
    EXPECT_EQ(written.exitCode, 0) << written.err;
    const std::string after = harness::readFile(copy);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_TRUE(after.substr(start * 512, sectors * 512) == original.substr(start * 512, sectors * 512))
        << "the partition did not come back";
    EXPECT_TRUE(after.substr(0, start * 512) == before.substr(0, start * 512)) << "bytes before it moved";
    EXPECT_TRUE(after.substr((start + sectors) * 512) == before.substr((start + sectors) * 512))
        << "bytes after it moved";
}

TEST_F(GptDisk, PartitionsMakeTheRoundTrip) {
    fixture::fillPattern(image, 2112, 2048, 3);
    fixture::fillPattern(image, 4160, 1024, 4);
    roundTrip(dir, image, 3, 2112, 2048);
    roundTrip(dir, image, 4, 4160, 1024);
}

// sgdisk lays out an EFI system partition formatted by mkfs.vfat, a Linux
// partition with ext4, a basic data partition with NTFS, a swap partition
// and a named partition without a file system; the rows agree with what
// sgdisk itself reports.
TEST(GptTools, SgdiskDisk) {
    for (const char* tool : {"sgdisk", "mkfs.vfat", "mkfs.ext4", "mkntfs", "mkswap", "truncate", "dd"}) {
        if (!harness::haveTool(tool)) GTEST_SKIP() << "needs " << tool << " on PATH";
    }
    harness::TempDir dir;
    const std::string disk = dir.file("sgdisk.img");
    const std::string q = quoted(disk);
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
    shell("truncate -s 24M " + quoted(dir.file("ext4.img")) + " && mkfs.ext4 -q -L rootfs " +
          quoted(dir.file("ext4.img")) + " && dd if=" + quoted(dir.file("ext4.img")) + " of=" + q +
          " bs=512 seek=67584 conv=notrunc status=none");
    shell("truncate -s 16M " + quoted(dir.file("ntfs.img")) + " && mkntfs -Q -F -L WINDATA " +
          quoted(dir.file("ntfs.img")) + " >/dev/null && dd if=" + quoted(dir.file("ntfs.img")) + " of=" + q +
          " bs=512 seek=116736 conv=notrunc status=none");
    shell("truncate -s 8M " + quoted(dir.file("swap.img")) + " && mkswap -L swap0 " + quoted(dir.file("swap.img")) +
          " >/dev/null && dd if=" + quoted(dir.file("swap.img")) + " of=" + q + " bs=512 seek=149504 conv=notrunc status=none");

    const RunResult r = kalvornOn(disk, "STATUS");
    EXPECT_EQ(r.out, Heading + ProtectiveRow +
                         " 2      32Mb ESP                 1  GPT      EFI System\n"
                         " 3      24Mb Linux root          1  GPT      Linux filesystem\n"
                         " 4      16Mb NTFS_00             1  GPT      Microsoft basic data\n"
                         " 5       8Mb UNKNOWN_01          1  GPT      Linux swap\n"
                         " 6       4Mb scratch spa         1  GPT      Linux filesystem\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
    roundTrip(dir, disk, 2, 2048, 65536);
    roundTrip(dir, disk, 6, 165888, 8192);
}

}  // namespace
