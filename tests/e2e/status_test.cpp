// The STATUS table, byte for byte, on disks made by real partitioning and
// formatting tools and by the project's own builder, on damaged tables and
// on machines whose disks fail.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/le_bytes.h"
#include "tests/support/harness.h"
#include "tests/support/image_builder.h"
#include "tests/support/kalvorn_texts.h"
#include "tests/support/machine_file.h"

namespace {

using fixture::Geometry;
using harness::RunResult;

const std::string& Heading = texts::StatusHeading;

const std::string& BeyondTheLimitBlock = texts::BeyondTheLimit;
const std::string& LockedBlock = texts::DiskLockedReasons;

RunResult kalvorn(const std::string& machineJson, const std::string& argument) {
    return harness::runOnMachine(machineJson, argument);
}

std::vector<std::string> rowsOf(const std::string& table) {
    std::vector<std::string> rows;
    size_t at = Heading.size();
    while (at < table.size()) {
        const size_t end = table.find('\n', at);
        rows.push_back(table.substr(at, end - at + 1));
        at = end + 1;
    }
    return rows;
}

// STATUS shows `table` with `messages` and `exitCode`; STATUS=0 the same;
// STATUS=n row n alone with the same messages, for every n.
void expectStatus(const std::string& machineJson, const std::string& table, const std::string& messages,
                  int exitCode) {
    for (const char* argument : {"STATUS", "STATUS=0"}) {
        const RunResult r = kalvorn(machineJson, argument);
        EXPECT_EQ(r.out, table) << argument;
        EXPECT_EQ(r.err, messages) << argument;
        EXPECT_EQ(r.exitCode, exitCode) << argument;
    }
    const std::vector<std::string> rows = rowsOf(table);
    for (size_t n = 1; n <= rows.size(); ++n) {
        const std::string argument = "STATUS=" + std::to_string(n);
        const RunResult r = kalvorn(machineJson, argument);
        EXPECT_EQ(r.out, rows[n - 1]) << argument;
        EXPECT_EQ(r.err, messages) << argument;
        EXPECT_EQ(r.exitCode, exitCode) << argument;
    }
    const std::string above = "STATUS=" + std::to_string(rows.size() + 1);
    const RunResult r = kalvorn(machineJson, above);
    EXPECT_EQ(r.out, "") << above;
    EXPECT_EQ(r.err, messages + "\nKALVORN Specified partition number does not exist") << above;
    EXPECT_EQ(r.exitCode, 12) << above;
}

RunResult shell(const std::string& command) {
    const RunResult r = harness::runShell(command, {{"MTOOLS_SKIP_CHECK", "1"}});
    EXPECT_EQ(r.exitCode, 0) << command << "\n" << r.err;
    return r;
}

std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// sfdisk lays out a primary FAT16, an extended partition and three logical
// partitions (FAT12, NTFS, Linux) as it does on any disk today: 8-bit heads
// in the CHS fields, logical starts relative to their boot records, zeroed
// boot code. mkfs.fat formats both FAT volumes, with 4 reserved sectors for
// FAT16; mlabel relabels the FAT16 volume, whose root directory then holds a
// label different from its boot sector's; mcopy leaves long-name entries
// after the FAT12 label. mkntfs formats the NTFS volume, named by its label.
TEST(Status, DiskMadeByPartitioningAndFormattingTools) {
    for (const char* tool : {"sfdisk", "mkfs.fat", "mlabel", "mcopy", "mkntfs", "truncate", "dd"}) {
        if (!harness::haveTool(tool)) GTEST_SKIP() << "needs " << tool << " on PATH";
    }
    harness::TempDir dir;
    const std::string disk = dir.file("tools.img");
    const std::string q = "'" + disk + "'";
    shell("truncate -s 64M " + q);
    shell("printf 'label: dos\\nstart=2048, size=40960, type=6, bootable\\nstart=43008, type=5\\n"
          "start=45056, size=8192, type=1\\nstart=55296, size=40960, type=7\\nstart=98304, type=83\\n' | sfdisk -q " +
          q);
    shell("mkfs.fat -F 16 -g 255/63 -h 2048 -M 0xF8 -r 512 -i 1994ABCD -n SYS_BOOT --offset 2048 " + q + " 20480");
    shell("mlabel -i " + q + "@@" + std::to_string(2048 * 512) + " ::SYS_ROOT");
    shell("mkfs.fat -F 12 -g 255/63 -h 45056 -M 0xF8 -r 512 -i 2112ABCD -n DATA12 --offset 45056 " + q + " 4096");
    harness::writeFile(dir.file("a long file name.txt"), "long names are not labels\n");
    shell("mcopy -i " + q + "@@" + std::to_string(45056 * 512) + " '" + dir.file("a long file name.txt") + "' ::");
    shell("truncate -s 20M '" + dir.file("ntfs.img") + "' && mkntfs -Q -F -p 55296 -H 255 -S 63 -L NTLABEL '" +
          dir.file("ntfs.img") + "' && dd if='" + dir.file("ntfs.img") + "' of=" + q +
          " bs=512 seek=55296 conv=notrunc status=none");
    // mlabel relabelled both copies; put the boot sector's back, as a tool
    // that only rewrites the root directory leaves it. The root directory,
    // read at reserved + FATs, then says SYS_ROOT and wins.
    ASSERT_EQ(fixture::readBytes(disk, 2048 * 512 + 43, 11), bytes("SYS_ROOT   "));
    fixture::writeBytes(disk, 2048 * 512 + 43, bytes("SYS_BOOT   "));
    ASSERT_EQ(fixture::readBytes(disk, 0, 1)[0], 0) << "sfdisk was expected to leave the boot code zero";

    machinefile::Machine machine = machinefile::imagesMachine({"tools.img"});
    machine.drives = {{'C', "1994-ABCD", {}}, {'D', nullptr, 15}, {'E', "2112-ABCD", {}}, {'Z', "1994-ABCD", {}}};
    harness::writeFile(dir.file("machine.json"), machinefile::machineText(machine));

    const std::string table = Heading +
                              " 1       n/a n/a                 1  Extended \n"
                              " 2      20Mb SYS_ROOT      C:    1  Primary  FAT (16-Bit/Extended)\n"
                              " 3       n/a n/a                 1  Extended Sub-partitioned\n"
                              " 4       4Mb DATA12        E:    1  Logical  FAT (12-Bit)\n"
                              " 5       n/a n/a                 1  Extended Sub-partitioned\n"
                              " 6      20Mb NTLABEL             1  Logical  HPFS or NTFS\n"
                              " 7       n/a n/a                 1  Extended Sub-partitioned\n"
                              " 8      16Mb UNKNOWN_00          1  Logical  Linux Extended file system\n";
    expectStatus(dir.file("machine.json"), table, "", 0);

    // The same image named directly, without a simulated machine.
    const RunResult direct = harness::runOnDisks(disk, "STATUS");
    EXPECT_EQ(direct.err, "");
    EXPECT_EQ(direct.exitCode, 0);
    std::string withoutLetters = table;
    for (const std::string letter : {" C: ", " E: "}) {
        withoutLetters.replace(withoutLetters.find(letter), letter.size(), "    ");
    }
    EXPECT_EQ(direct.out, withoutLetters);
}

// Four disks built sector by sector: a boot record without boot code with an
// empty slot, a labelled HPFS volume, an unknown type and an HPFS volume
// with the wrong extended signature; a boot manager whose first sector is
// zero, an extended boot record without signature, an NTFS volume and a FAT
// volume that fails its media check; a boot record without signature; and a
// slot that points past the end of its disk.
TEST(Status, BootRecordsAndVolumesBuiltSectorBySector) {
    harness::TempDir dir;
    const Geometry g;

    const std::string a = dir.file("a.img");
    fixture::createImage(a, 20000);
    fixture::writeSector(a, 0,
                         fixture::bootRecord({fixture::Slot{}, fixture::slotAt(g, 0x07, 63, 63, 2000),
                                              fixture::slotAt(g, 0x4D, 2063, 2063, 1000),
                                              fixture::slotAt(g, 0x17, 3063, 3063, 3000)},
                                             true, 0x00));
    fixture::HpfsParams hpfs;
    hpfs.label = "OS2_HPFS";
    fixture::writeSector(a, 63, fixture::hpfsBootSector(hpfs));
    fixture::HpfsParams wrongSignature;
    wrongSignature.label = "NOTALABEL";
    wrongSignature.extendedSignature = 0x29;
    wrongSignature.serial = 0x00001717;
    fixture::writeSector(a, 3063, fixture::hpfsBootSector(wrongSignature));

    const std::string b = dir.file("b.img");
    fixture::createImage(b, 20000);
    fixture::writeSector(b, 0,
                         fixture::bootRecord({fixture::slotAt(g, 0x0A, 63, 63, 100),
                                              fixture::slotAt(g, 0x05, 200, 200, 5000),
                                              fixture::slotAt(g, 0x07, 5200, 5200, 10000),
                                              fixture::slotAt(g, 0x06, 15200, 15200, 4000)}));
    fixture::writeSector(b, 5200, fixture::ntfsBootSector("NTFSLABEL", 0x11223344));
    fixture::FatParams media;
    media.label = "MEDIAF0";
    media.media = 0xF0;
    fixture::writeSector(b, 15200, fixture::fatBootSector(media));

    const std::string c = dir.file("c.img");
    fixture::createImage(c, 100);
    fixture::writeSector(c, 0, fixture::bootRecord({fixture::slotAt(g, 0x83, 63, 63, 30)}, false));

    // 1000 sectors make one cylinder; sector 20000 lies on cylinder 1.
    const std::string d = dir.file("d.img");
    fixture::createImage(d, 1000);
    fixture::writeSector(d, 0,
                         fixture::bootRecord({fixture::slotAt(g, 0x06, 20000, 20000, 100),
                                              fixture::slotAt(g, 0x83, 63, 63, 500)}));

    // The NTFS volume carries the serial of drive F at offset 39 and never
    // takes a letter; FAT and HPFS volumes do, even the one that failed its
    // media check and the one without the HPFS extended signature.
    machinefile::Machine machine = machinefile::imagesMachine({"a.img", "b.img", "c.img", "d.img"});
    machine.drives = {{'D', "0BAD-F00D", {}}, {'F', "1122-3344", {}}, {'G', "1234-ABCD", {}}, {'H', 5911, {}}};
    harness::writeFile(dir.file("machine.json"), machinefile::machineText(machine));

    const std::string table = Heading +
                              " 1       n/a n/a                 1  Extended \n"
                              " 2   1,000Kb OS2_HPFS      D:    1  Primary  HPFS or NTFS\n"
                              " 3       n/a n/a                 1  Primary  Partition ID unknown\n"
                              " 4       1Mb HPFS_00       H:    1  Primary  HPFS or NTFS (Hidden)\n"
                              " 5       n/a n/a                 2    MBR    Master Boot Record\n"
                              " 6      50Kb BOOTMGR_01          2  Primary  OS/2-Boot Manager\n"
                              " 7       n/a n/a                 2  \n"
                              " 8       4Mb NTFS_02             2  Primary  HPFS or NTFS\n"
                              " 9       1Mb n/a           G:    2  Primary  FAT (16-Bit/Extended)\n"
                              " 10      n/a n/a                 3  \n"
                              " 11      n/a n/a                 4    MBR    Master Boot Record\n"
                              " 12      n/a n/a                 4  Primary  FAT (16-Bit/Extended)\n"
                              " 13    250Kb UNKNOWN_03          4  Primary  Linux Extended file system\n";
    const std::string messages = "KALVORN Unable to read the Master Boot record from physical disk 3\n"
                                 "KALVORN Read error, Disk(4) Cyl(1), Head(62), Sector(30-30)\n" +
                                 BeyondTheLimitBlock;
    expectStatus(dir.file("machine.json"), table, messages, 4);
}

// The root directory of a FAT16 volume with 4 reserved sectors lies at 4 +
// 2 x 32 = 68 and runs to 99. Its last label entry wins, in its last sector,
// past a free entry; a long-name entry and a deleted label after it do not
// count. A label entry at 65, where a root directory after 1 reserved
// sector would begin, is FAT data and must not be read as one.
TEST(Status, RootDirectoryLabelOfAFatVolume) {
    harness::TempDir dir;
    const Geometry g;
    const std::string disk = dir.file("disk.img");
    const uint32_t start = 63;
    fixture::createImage(disk, start + 8192);
    fixture::writeSector(disk, 0, fixture::bootRecord({fixture::slotAt(g, 0x06, start, start, 8192)}));
    fixture::FatParams fat;
    fat.label = "BOOTLABEL";
    fat.reservedSectors = 4;
    fat.sectorsPerFat = 32;
    fixture::writeSector(disk, start, fixture::fatBootSector(fat));

    const auto put = [&](uint32_t sector, unsigned index, const std::array<uint8_t, 32>& entry) {
        fixture::writeBytes(disk, (start + sector) * 512ull + 32 * index, {entry.begin(), entry.end()});
    };
    put(65, 0, fixture::directoryEntry("WINDOW", 0x08));
    put(68, 0, fixture::directoryEntry("FIRST", 0x08));
    put(68, 2, fixture::directoryEntry("README  TXT", 0x20));
    put(99, 0, fixture::directoryEntry("ROOTLABEL", 0x08));
    auto longName = fixture::directoryEntry("LONG NAME", 0x0F);
    longName[0] = 0x41;
    put(99, 1, longName);
    auto deleted = fixture::directoryEntry("DELETED", 0x08);
    deleted[0] = 0xE5;
    put(99, 2, deleted);
    harness::writeFile(dir.file("machine.json"), machinefile::machineText(machinefile::imagesMachine({"disk.img"})));

    const RunResult r = kalvorn(dir.file("machine.json"), "STATUS=2");
    EXPECT_EQ(r.out, " 2       4Mb ROOTLABEL           1  Primary  FAT (16-Bit/Extended)\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
}

// A chain of extended boot records that links back to a record already
// walked ends there, with one line; the master boot record's next slot and
// the second disk are still listed, and a label in the chain is not
// reported as a duplicate of itself.
TEST(Status, ChainsOfExtendedBootRecordsThatComeBack) {
    const Geometry g;
    struct Case {
        const char* what;
        uint8_t id;     // of the extended partition and its links
        bool deeper;    // the second boot record, at 8192, links back to the first
        bool labelled;  // the first logical partition is a FAT volume labelled LOOPFAT
        std::string rows;
    };
    const Case cases[] = {
        {"the first record names itself, labelled", 0x05, false, true,
         " 2       n/a n/a                 1  Extended Sub-partitioned\n"
         " 3       1Mb LOOPFAT             1  Logical  FAT (16-Bit/Extended)\n"
         " 4      50Kb UNKNOWN_00          1  Primary  Linux Extended file system\n"
         " 5       n/a n/a                 2    MBR    Master Boot Record\n"
         " 6      50Kb UNKNOWN_01          2  Primary  Linux Extended file system\n"},
        {"the second record names the first", 0x0F, true, false,
         " 2       n/a n/a                 1  Extended Sub-partitioned (LBA)\n"
         " 3       1Mb UNKNOWN_00          1  Logical  Linux Extended file system\n"
         " 4       n/a n/a                 1  Extended Sub-partitioned (LBA)\n"
         " 5      50Kb UNKNOWN_01          1  Logical  Linux Extended file system\n"
         " 6      50Kb UNKNOWN_02          1  Primary  Linux Extended file system\n"
         " 7       n/a n/a                 2    MBR    Master Boot Record\n"
         " 8      50Kb UNKNOWN_03          2  Primary  Linux Extended file system\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        harness::TempDir dir;
        const std::string disk = dir.file("loop.img");
        fixture::createImage(disk, 20000);
        fixture::writeSector(disk, 0,
                             fixture::bootRecord({fixture::slotAt(g, c.id, 2048, 2048, 10000),
                                                  fixture::slotAt(g, 0x83, 14000, 14000, 100)}));
        const uint32_t link = c.deeper ? 8192 : 2048;
        fixture::writeSector(disk, 2048,
                             fixture::bootRecord({fixture::slotAt(g, c.labelled ? 0x06 : 0x83, 2048 + 63, 63, 4000),
                                                  fixture::slotAt(g, c.id, link, link - 2048, 6000)}));
        if (c.deeper) {
            fixture::writeSector(disk, 8192,
                                 fixture::bootRecord({fixture::slotAt(g, 0x83, 8192 + 63, 63, 100),
                                                      fixture::slotAt(g, c.id, 2048, 0, 10000)}));
        }
        if (c.labelled) {
            fixture::FatParams fat;
            fat.label = "LOOPFAT";
            fixture::writeSector(disk, 2048 + 63, fixture::fatBootSector(fat));
        }
        const std::string second = dir.file("second.img");
        fixture::createImage(second, 2048);
        fixture::writeSector(second, 0, fixture::bootRecord({fixture::slotAt(g, 0x83, 63, 63, 100)}));
        harness::writeFile(dir.file("machine.json"),
                           machinefile::machineText(machinefile::imagesMachine({"loop.img", "second.img"})));
        expectStatus(dir.file("machine.json"),
                     Heading + " 1       n/a n/a                 1    MBR    Master Boot Record\n" + c.rows,
                     texts::chainComesBack(1, 2048), 4);
    }
}

// Disks that cannot be used: geometry refused, boot record unreadable, a
// partition's boot sector unreadable, a handle refused (which ends the
// walk, so the fifth disk is never read).
TEST(Status, DisksThatFailDuringDiscovery) {
    harness::TempDir dir;
    const Geometry g;
    const std::string good = dir.file("good.img");
    fixture::createImage(good, 1000);
    fixture::writeSector(good, 0,
                         fixture::bootRecord({fixture::slotAt(g, 0x06, 63, 63, 100),
                                              fixture::slotAt(g, 0x83, 200, 200, 100)}));
    fixture::FatParams fat;
    fat.label = "UNREAD";
    fixture::writeSector(good, 63, fixture::fatBootSector(fat));

    machinefile::Machine machine = machinefile::imagesMachine({"good.img", "good.img", "good.img", "good.img", "good.img"});
    machine.disks[0].geometryRc = 21;
    machine.disks[1].faults = {{"read", 0, 0, 1, 23, 11}};
    machine.disks[2].faults = {{"both", 0, 1, 1, 30, 11}};
    machine.disks[3].openRc = 5;
    harness::writeFile(dir.file("machine.json"), machinefile::machineText(machine));

    const std::string table = Heading +
                              " 1       n/a n/a                 2  \n"
                              " 2       n/a n/a                 3    MBR    Master Boot Record\n"
                              " 3       n/a n/a                 3  Primary  FAT (16-Bit/Extended)\n"
                              " 4      50Kb UNKNOWN_00          3  Primary  Linux Extended file system\n";
    const std::string messages = "KALVORN Unable to access Hard Disk 1, DosDevIOCtl failed with 21\n" + LockedBlock +
                                 "KALVORN Unable to read the Master Boot record from physical disk 1\n"
                                 "KALVORN Read error, Disk(2) Cyl(0), Head(0), Sector(1-1), rc=23\n"
                                 "KALVORN Unable to read the Master Boot record from physical disk 2\n"
                                 "KALVORN Read error, Disk(3) Cyl(0), Head(1), Sector(1-1), rc=30\n"
                                 "KALVORN Unable to access Disk 4, DosPhysicalDisk failed with 5\n" +
                                 LockedBlock;
    expectStatus(dir.file("machine.json"), table, messages, 4);
}

// A blank disk (a new one, or one wiped to zeros) is listed with the row
// of a disk without a table and no warning, beside a partitioned disk; the
// same blank image keeps the warning when its first sector, or another of
// its first track, cannot be read, or when its sectors cannot be used.
TEST(Status, BlankDisksAreEmptyNotUnreadable) {
    harness::TempDir dir;
    const Geometry g;
    fixture::createImage(dir.file("blank.img"), 2048);
    const std::string partitioned = dir.file("partitioned.img");
    fixture::createImage(partitioned, 2048);
    fixture::writeSector(partitioned, 0, fixture::bootRecord({fixture::slotAt(g, 0x83, 63, 63, 1000)}));

    machinefile::Machine machine =
        machinefile::imagesMachine({"blank.img", "partitioned.img", "blank.img", "blank.img", "blank.img"});
    machine.disks[2].faults = {{"read", 0, 0, 1, 23, 11}};
    machine.disks[3].faults = {{"read", 0, 0, 40, 23, 11}};
    machine.disks[4].sectorSize = 1024;
    harness::writeFile(dir.file("machine.json"), machinefile::machineText(machine));

    const std::string table = Heading +
                              " 1       n/a n/a                 1  \n"
                              " 2       n/a n/a                 2    MBR    Master Boot Record\n"
                              " 3     500Kb UNKNOWN_00          2  Primary  Linux Extended file system\n"
                              " 4       n/a n/a                 3  \n"
                              " 5       n/a n/a                 4  \n";
    const std::string messages = "KALVORN Read error, Disk(3) Cyl(0), Head(0), Sector(1-1), rc=23\n"
                                 "KALVORN Unable to read the Master Boot record from physical disk 3\n"
                                 "KALVORN Read error, Disk(4) Cyl(0), Head(0), Sector(1-63), rc=23\n"
                                 "KALVORN Unable to read the Master Boot record from physical disk 4\n"
                                 "KALVORN Unable to use Hard Disk 5, its sectors are 1024 bytes; only 512 and "
                                 "4096 are supported\n";
    expectStatus(dir.file("machine.json"), table, messages, 4);

    // Alone, the blank disk and the partitioned one make no warning.
    harness::writeFile(dir.file("quiet.json"),
                       machinefile::machineText(machinefile::imagesMachine({"blank.img", "partitioned.img"})));
    expectStatus(dir.file("quiet.json"), Heading + rowsOf(table)[0] + rowsOf(table)[1] + rowsOf(table)[2], "", 0);
}

TEST(Status, TwentyDisksAreShownAndATwentyFirstIsLeftOut) {
    harness::TempDir dir;
    fixture::createImage(dir.file("one.img"), 100);
    fixture::writeSector(dir.file("one.img"), 0, fixture::bootRecord({}));
    std::string table = Heading;
    for (unsigned n = 1; n <= 20; ++n) {
        char row[80];
        std::snprintf(row, sizeof row, " %-3u     n/a n/a                 %-2u   MBR    Master Boot Record\n", n, n);
        table += row;
    }
    for (const unsigned count : {20u, 21u}) {
        const std::vector<std::string> images(count, "one.img");
        harness::writeFile(dir.file("machine.json"), machinefile::machineText(machinefile::imagesMachine(images)));
        const RunResult r = kalvorn(dir.file("machine.json"), "STATUS");
        EXPECT_EQ(r.out, table) << count << " disks";
        EXPECT_EQ(r.err, count == 20 ? "" : "KALVORN 21 Hard Disks found, only able to process the first 20\n");
        EXPECT_EQ(r.exitCode, count == 20 ? 0 : 4) << count << " disks";
    }
}

// The size column around every bound, in 64 bits past 4 GiB, and with the
// bytes-per-sector field of a partition's own first sector, which counts
// only when it holds a real sector size.
TEST(Status, SizeColumn) {
    struct SizeCase {
        uint32_t sectors;
        uint16_t bytesPerSectorField;  // 0: a first sector of zeros
        const char* column;
    };
    const SizeCase cases[] = {
        {2, 0, "     n/a "},         // 1,024 bytes
        {3, 0, "     1Kb "},         // 1,536 bytes
        {2048, 0, " 1,024Kb "},      // exactly 1 MiB
        {2049, 0, "     1Mb "},      //
        {2097152, 0, " 1,024Mb "},   // exactly 1 GiB
        {2097153, 0, "     1Gb"},    //
        {3145728, 0, "     1Gb"},    // 1.5 GiB
        {8388608, 0, "     4Gb"},    // 4 GiB, zero in 32 bits
        {10485760, 0, "     5Gb"},   // 5 GiB, 1 GiB in 32 bits
        {3000, 1024, "     2Mb "},   // 3,072,000 bytes
        {3000, 4096, "    11Mb "},   // 12,288,000 bytes
        {2000, 1000, " 1,000Kb "},   // not a sector size: the disk's 512
        {2000, 256, " 1,000Kb "},    //
    };
    const Geometry g;
    for (const SizeCase& c : cases) {
        harness::TempDir dir;
        const std::string disk = dir.file("disk.img");
        fixture::createImage(disk, 63ull + c.sectors);
        fixture::writeSector(disk, 0, fixture::bootRecord({fixture::slotAt(g, 0x83, 63, 63, c.sectors)}));
        if (c.bytesPerSectorField != 0) {
            fixture::Sector first{};
            put16le(first.data() + 11, c.bytesPerSectorField);
            fixture::writeSector(disk, 63, first);
        }
        harness::writeFile(dir.file("machine.json"), machinefile::machineText(machinefile::imagesMachine({"disk.img"})));
        const RunResult r = kalvorn(dir.file("machine.json"), "STATUS=2");
        EXPECT_EQ(r.out, std::string(" 2  ") + c.column + "UNKNOWN_00          1  Primary  Linux Extended file system\n")
            << c.sectors << " sectors, field " << c.bytesPerSectorField;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exitCode, 0);
    }
}

// A 12 GiB disk whose slots were written by today's tools: a start on head
// 100, whose CHS bytes decoded with 6-bit heads name another sector that is
// on the disk, and a start past cylinder 1023, whose CHS bytes are
// saturated. Decoy boot sectors wait where a wrong decoding would look.
// A slot of an old tool with no LBA start is found by its CHS bytes.
TEST(Status, PartitionsPastCylinder1023AreFoundByTheirLinearStart) {
    harness::TempDir dir;
    const Geometry g;
    const std::string disk = dir.file("big.img");
    fixture::createImage(disk, 25165824);  // 12 GiB, 1567 cylinders

    const uint32_t head100 = static_cast<uint32_t>(fixture::linearOf(g, 10, 100, 1));
    const uint32_t beyond = 20971520;  // cylinder 1305
    const uint32_t oldTool = static_cast<uint32_t>(fixture::linearOf(g, 5, 0, 1));
    fixture::writeSector(disk, 0,
                         fixture::bootRecord({fixture::slotAt(g, 0x06, head100, head100, 20480),
                                              fixture::slotAt(g, 0x06, beyond, beyond, 65536),
                                              fixture::slotChs(0x06, 0, 1, 5, 0, 20480)}));
    const auto fatLabelled = [](const char* label) {
        fixture::FatParams p;
        p.label = label;
        return fixture::fatBootSector(p);
    };
    fixture::writeSector(disk, head100, fatLabelled("HEAD100"));
    fixture::writeSector(disk, beyond, fatLabelled("BEYOND1023"));
    fixture::writeSector(disk, oldTool, fatLabelled("OLDTOOL"));
    fixture::writeSector(disk, fixture::linearOf(g, 1034, 36, 1), fatLabelled("DECOY_6BIT"));
    fixture::writeSector(disk, fixture::linearOf(g, 1023, 254, 63), fatLabelled("DECOY_SAT"));
    harness::writeFile(dir.file("machine.json"), machinefile::machineText(machinefile::imagesMachine({"big.img"})));

    const std::string table = Heading +
                              " 1       n/a n/a                 1    MBR    Master Boot Record\n"
                              " 2      10Mb HEAD100             1  Primary  FAT (16-Bit/Extended)\n"
                              " 3      32Mb BEYOND1023          1  Primary  FAT (16-Bit/Extended)\n"
                              " 4      10Mb OLDTOOL             1  Primary  FAT (16-Bit/Extended)\n";
    expectStatus(dir.file("machine.json"), table, "", 0);
}

}  // namespace
