/*
 * Checks which name a partition gets when discoverPartitions walks a disk image: a label from a
 * FAT root directory, a label from a FAT or HPFS boot sector, a prefix with a number from one
 * shared counter, or none. The disk tests add a disk to a MachineBuilder, write boot records, boot
 * sectors and directory entries into its image, start the machine, run the walk with stderr
 * captured, and compare the global partition table with what was written. Entry 1 belongs to no
 * slot, so the first slot is entry 2. The name counter outlives a test, so tests that depend on it
 * set it first.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/unit/disk_test_machine.h"

namespace {

using disktest::fault;
using disktest::MachineBuilder;
using disktest::stderrOf;
using fixture::slotAt;

// 16 heads of 63 sectors make 1008 sectors a cylinder, 201600 on the disk. Slot starts such as
// 2016, 30240 and 60480 are whole cylinders (2, 30 and 60), and 63 is head 1, sector 1 of cylinder
// 0.
const fixture::Geometry G{200, 16, 63};
constexpr uint32_t Start = 63;  // of the partition under test
constexpr uint32_t Size = 20000;

// Keeps one temporary directory and one machine per test. Tests that loop over cases build their
// own pair inside the loop and use only the set-up and tear-down from here.
class NamesTest : public testing::Test {
protected:
    void SetUp() override { ThePartitionTable.generatedNames = 0; }
    // Runs after a failed ASSERT too, so a test that returns early does not leave its machine to
    // the next one.
    void TearDown() override { disktest::stopMachine(); }

    // One disk whose master boot record holds `slots`; `prepare` writes the
    // partitions' sectors before the machine starts.
    std::string discoverDisk(const std::vector<fixture::Slot>& slots,
                             const std::function<void(const std::string&)>& prepare, const std::string& diskKeys = "") {
        // The order matters: addDisk creates the image that the writes need, and the sectors must
        // be in place before start. `image` is set before `prepare` runs, so a test can also read
        // the disk back afterwards.
        image = machine.addDisk(G, diskKeys);
        fixture::writeSector(image, 0, fixture::bootRecord(slots));
        prepare(image);
        machine.start();
        // The result is expected to be 0 even in tests where the walk stops early or a duplicate
        // is found; those show in ReturnCode and in the text returned here, not in the return
        // value.
        return stderrOf([] { EXPECT_EQ(discoverPartitions(), 0); });
    }

    // Must stay ahead of `machine`: members are built in the order of declaration and destroyed in
    // reverse, so the directory exists for as long as the machine that was given it.
    harness::TempDir dir;
    MachineBuilder machine{dir};
    std::string image;  // of the disk that discoverDisk made
};

// Packs the 32-byte entries one after another from the start of `sector`, which counts from the
// start of the disk, not of the partition. Sixteen entries fill a sector; what follows the last
// one written is left as it was.
void writeDirectoryEntries(const std::string& image, uint64_t sector,
                           const std::vector<std::array<uint8_t, 32>>& entries) {
    std::vector<uint8_t> bytes;
    for (const auto& e : entries) bytes.insert(bytes.end(), e.begin(), e.end());
    fixture::writeBytes(image, sector * 512, bytes);
}

// Parameters that pass the FAT checks on G, with only the label chosen: one reserved sector, two
// FATs of 32 sectors and 512 root entries. Tests change single fields from there.
fixture::FatParams fatParams(const std::string& label) {
    fixture::FatParams p;
    p.label = label;
    return p;
}

TEST(GeneratedNames, CounterGrowsToThreeDigitsAndDuplicatesAreReported) {
    ReturnCode = 0;
    PartitionEntry e{};
    // Two digits are a minimum, not a limit: 99 gives BOOTMGR_99 and the next call BOOTMGR_100,
    // which at 8 + 3 characters just fills the eleven that a name may have.
    ThePartitionTable.generatedNames = 99;
    EXPECT_EQ(assignGeneratedName(e, "BOOTMGR_", false), 0);
    EXPECT_STREQ(e.name, "BOOTMGR_99");
    EXPECT_EQ(assignGeneratedName(e, "BOOTMGR_", false), 0);
    EXPECT_STREQ(e.name, "BOOTMGR_100");
    ThePartitionTable.generatedNames = 5;
    // The prefix gives way, not the number: twelve letters and "05" would make fourteen
    // characters, so the prefix is cut to nine to leave room for the digits.
    EXPECT_EQ(assignGeneratedName(e, "ABCDEFGHIJKL", false), 0);
    EXPECT_STREQ(e.name, "ABCDEFGHI05");
    EXPECT_EQ(ThePartitionTable.generatedNames, 6);
    EXPECT_EQ(ReturnCode, 0);

    // With true as the last argument nothing is generated: the name already in the entry is
    // reported and kept, the "FAT_" prefix goes unused and the counter stays at 6. The 4 comes
    // back both as the result and in ReturnCode.
    const std::string err = stderrOf([&] { EXPECT_EQ(assignGeneratedName(e, "FAT_", true), 4); });
    EXPECT_EQ(err, "KALVORN Duplicate Partition name found 'ABCDEFGHI05'\n");
    EXPECT_STREQ(e.name, "ABCDEFGHI05");
    EXPECT_EQ(ThePartitionTable.generatedNames, 6);
    EXPECT_EQ(ReturnCode, 4);
    // Both are globals that this test changed without a fixture to restore them.
    ReturnCode = 0;
    ThePartitionTable.generatedNames = 0;
}

TEST_F(NamesTest, OnePrefixPerKindAndOneCounterForAll) {
    // A label counts only behind the signature of its own file system: 0x29 for FAT, 0x28 for
    // HPFS. Each volume here carries the other's value, so both fall back to the counter although
    // a label field is present.
    fixture::FatParams noSignature = fatParams("IGNORED");
    noSignature.extendedSignature = 0x28;
    fixture::HpfsParams hpfsWithFatSignature;
    hpfsWithFatSignature.extendedSignature = 0x29;
    const std::string err =
        discoverDisk({slotAt(G, 0x0A, 63, 63, 1000), slotAt(G, 0x83, 2016, 2016, 1000),
                      slotAt(G, 0x06, 4032, 4032, 5000), slotAt(G, 0x07, 10080, 10080, 5000)},
                     [&](const std::string& image) {
                         fixture::writeSector(image, 4032, fixture::fatBootSector(noSignature));
                         fixture::writeSector(image, 10080, fixture::hpfsBootSector(hpfsWithFatSignature));
                     });
    EXPECT_EQ(err, "");
    // Entry 1 and the four slots. The numbers run 00 to 03 across four different prefixes, in slot
    // order; a counter per prefix would give 00 four times.
    ASSERT_EQ(ThePartitionTable.count, 5);
    EXPECT_STREQ(partitionEntry(2).name, "BOOTMGR_00");
    EXPECT_STREQ(partitionEntry(3).name, "UNKNOWN_01");
    EXPECT_STREQ(partitionEntry(4).name, "FAT_02");
    EXPECT_STREQ(partitionEntry(5).name, "HPFS_03");
    EXPECT_EQ(partitionEntry(5).fsClass, PartitionClass::Hpfs);
}

// One counter for the whole walk: 105 partitions without labels, three
// primaries and three logicals in each of 34 extended boot records, are
// named in walk order, the 101st with three digits.
TEST_F(NamesTest, HundredAndFirstGeneratedNameHasThreeDigits) {
    constexpr uint32_t Base = 630;  // the extended partition
    constexpr uint32_t Step = 630;  // from one extended boot record to the next
    constexpr unsigned Records = 34;
    // The first number given to slotAt is the sector on the disk, the second the start as the slot
    // stores it, which for a logical partition counts from its own boot record at `at`.
    const auto threeLogicals = [](uint32_t at) {
        return std::vector<fixture::Slot>{slotAt(G, 0x83, at + 63, 63, 63), slotAt(G, 0x83, at + 126, 126, 63),
                                          slotAt(G, 0x83, at + 189, 189, 63)};
    };
    discoverDisk({slotAt(G, 0x83, 63, 63, 63), slotAt(G, 0x83, 126, 126, 63), slotAt(G, 0x83, 189, 189, 63),
                  slotAt(G, 0x05, Base, Base, Records * Step)},
                 [&](const std::string& image) {
                     for (unsigned k = 0; k < Records; ++k) {
                         const uint32_t at = Base + k * Step;
                         std::vector<fixture::Slot> slots = threeLogicals(at);
                         // The fourth and last slot of a record links to the next. Its stored
                         // start counts from Base, not from `at`: record 1 at 1260 links to 1890
                         // with 2 x 630 = 1260. The last record has no link, which ends the chain.
                         if (k + 1 < Records) slots.push_back(slotAt(G, 0x05, at + Step, (k + 1) * Step, Step));
                         fixture::writeSector(image, at, fixture::bootRecord(slots));
                     }
                 });
    std::vector<std::string> names;
    for (unsigned n = 1; n <= ThePartitionTable.count; ++n) {
        // Leaves out entry 1 and the entries of the extended partitions, which take no generated
        // name. What remains is 3 + 34 x 3 = 105.
        if (partitionEntry(n).fsClass == PartitionClass::Other) names.push_back(partitionEntry(n).name);
    }
    ASSERT_EQ(names.size(), 105u);
    for (unsigned i = 0; i < names.size(); ++i) {
        char expected[16];
        std::snprintf(expected, sizeof expected, "UNKNOWN_%02u", i);
        EXPECT_EQ(names[i], expected);
    }
    // Spelled out so that the three-digit case does not rest on the format string used for the
    // expected names above.
    EXPECT_EQ(names[100], "UNKNOWN_100");
}

// One change to an otherwise valid boot sector and the name that must follow. An empty `name`
// means that a check failed: the volume then gets neither its label nor a generated name.
struct FatCase {
    const char* what;
    uint8_t typeId;
    std::function<void(fixture::FatParams&)> change;
    const char* name;
};

TEST_F(NamesTest, FatParameterChecksDecideWhetherTheLabelIsUsed) {
    // Limits are tried on both sides: 16 and 32 sectors per cluster, 256 and 257 sectors per FAT,
    // 512 and 513 root entries. Ids 0x01 and 0x12 want the text FAT12, while 0x04, 0x14 and 0x16
    // are content with text that starts with FAT. The last case differs from a failed check:
    // without the signature there is no label to judge, so the counter supplies FAT_00.
    const FatCase cases[] = {
        {"all in order", 0x06, [](fixture::FatParams&) {}, "GOODLABEL"},
        {"media 0xF0", 0x06, [](fixture::FatParams& p) { p.media = 0xF0; }, ""},
        {"1024 bytes per sector", 0x06, [](fixture::FatParams& p) { p.bytesPerSector = 1024; }, ""},
        {"other sectors per track", 0x06, [](fixture::FatParams& p) { p.sectorsPerTrack = 32; }, ""},
        {"32 sectors per cluster", 0x06, [](fixture::FatParams& p) { p.sectorsPerCluster = 32; }, ""},
        {"16 sectors per cluster", 0x06, [](fixture::FatParams& p) { p.sectorsPerCluster = 16; }, "GOODLABEL"},
        {"three FATs", 0x06, [](fixture::FatParams& p) { p.fatCount = 3; }, ""},
        {"257 sectors per FAT", 0x06, [](fixture::FatParams& p) { p.sectorsPerFat = 257; }, ""},
        {"256 sectors per FAT", 0x06, [](fixture::FatParams& p) { p.sectorsPerFat = 256; }, "GOODLABEL"},
        {"513 root entries", 0x06, [](fixture::FatParams& p) { p.rootEntries = 513; }, ""},
        {"512 root entries", 0x06, [](fixture::FatParams& p) { p.rootEntries = 512; }, "GOODLABEL"},
        {"FAT16 text under 0x01", 0x01, [](fixture::FatParams&) {}, ""},
        {"FAT12 text under 0x01", 0x01, [](fixture::FatParams& p) { p.typeText = "FAT12   "; }, "GOODLABEL"},
        {"FAT12 text under 0x12", 0x12, [](fixture::FatParams& p) { p.typeText = "FAT12   "; }, "GOODLABEL"},
        {"FAT1 text under 0x12", 0x12, [](fixture::FatParams& p) { p.typeText = "FAT1    "; }, ""},
        {"FAT text under 0x04", 0x04, [](fixture::FatParams& p) { p.typeText = "FAT     "; }, "GOODLABEL"},
        {"no FAT text under 0x14", 0x14, [](fixture::FatParams& p) { p.typeText = "HPFS    "; }, ""},
        {"FAT16 text under 0x16", 0x16, [](fixture::FatParams&) {}, "GOODLABEL"},
        {"no signature", 0x06, [](fixture::FatParams& p) { p.extendedSignature = 0; }, "FAT_00"},
    };
    for (const FatCase& c : cases) {
        SCOPED_TRACE(c.what);
        harness::TempDir caseDir;
        MachineBuilder m(caseDir);
        const std::string image = m.addDisk(G);
        // The partition under test ends at 63 + 20000 = 20063, well before the second one at
        // 30240. The second slot is there to show that a rejected label does not stop the walk.
        fixture::writeSector(
            image, 0,
            fixture::bootRecord({slotAt(G, c.typeId, Start, Start, Size, 0x80), slotAt(G, 0x83, 30240, 30240, 1000)}));
        fixture::FatParams p = fatParams("GOODLABEL");
        c.change(p);
        fixture::writeSector(image, Start, fixture::fatBootSector(p));
        // SetUp runs once for the whole loop, and the 0x83 partition of each case takes a number.
        // Without this reset the last case would not be FAT_00.
        ThePartitionTable.generatedNames = 0;
        m.start();
        const std::string err = stderrOf([] { EXPECT_EQ(discoverPartitions(), 0); });
        EXPECT_EQ(err, "");
        ASSERT_EQ(ThePartitionTable.count, 3);  // the walk goes on either way
        const PartitionEntry& e = partitionEntry(2);
        EXPECT_STREQ(e.name, c.name);
        EXPECT_EQ(e.fsClass, PartitionClass::Fat);
        EXPECT_EQ(e.bootIndicator, 0x80);
        EXPECT_EQ(e.sizeBytes, uint64_t{Size} * 512);
        EXPECT_EQ(ReturnCode, 0);
        // The next case starts a machine of its own, and this one's builder and directory go away
        // at the end of the loop body.
        disktest::stopMachine();
    }
}

TEST_F(NamesTest, RootDirectoryLabelWinsAndTheLastOneCounts) {
    // Root directory at 1 + 32 x 2 = 65 for one reserved sector: 32 sectors.
    const uint64_t root = Start + 65;
    // The boot sector has a valid label too, so the expected name also shows that a label in the
    // root directory comes before it.
    discoverDisk({slotAt(G, 0x06, Start, Start, Size)}, [&](const std::string& image) {
        fixture::writeSector(image, Start, fixture::fatBootSector(fatParams("BOOTLABEL")));
        writeDirectoryEntries(image, root,
                              {fixture::directoryEntry("FIRSTLABEL", 0x08),
                               fixture::directoryEntry("FILE    TXT", 0x20), fixture::directoryEntry("", 0x00)});
        // A free entry does not end the scan; deleted and long-name entries are passed over.
        auto deleted = fixture::directoryEntry("XDELETED", 0x08);
        deleted[0] = 0xE5;
        // Attribute 0x28 is the label bit 0x08 together with the archive bit 0x20, so the label
        // bit has to be tested on its own. A long-name entry, 0x0F, has that bit set as well and
        // must be told apart by the full combination.
        writeDirectoryEntries(
            image, root + 5,
            {fixture::directoryEntry("SECOND\tONE ", 0x28), deleted, fixture::directoryEntry("Alongname", 0x0F)});
        // Sector 31 is the last of the directory. A long-name entry taken for a label here would
        // replace the right one, as the last label counts.
        writeDirectoryEntries(image, root + 31,
                              {fixture::directoryEntry("", 0x00), fixture::directoryEntry("AlsoLong", 0x0F)});
    });
    // The root directory's label keeps its control characters.
    EXPECT_STREQ(partitionEntry(2).name, "SECOND\tONE");
    // Counts from the start of the partition, whereas `root` above counts from the start of the
    // disk: 63 + 65 = 128.
    EXPECT_EQ(partitionEntry(2).rootDirFirstSector, 65u);
    EXPECT_EQ(partitionEntry(2).rootDirSectors, 32);
}

TEST_F(NamesTest, RootDirectoryStartsAfterTheReservedSectors) {
    fixture::FatParams p = fatParams("BOOTLABEL");
    p.reservedSectors = 4;
    p.sectorsPerFat = 40;
    p.rootEntries = 64;  // four sectors
    discoverDisk({slotAt(G, 0x06, Start, Start, Size)}, [&](const std::string& image) {
        fixture::writeSector(image, Start, fixture::fatBootSector(p));
        // Three labels around the directory's limits. It covers sectors 84 to 87 of the partition:
        // 4 reserved, 2 x 40 for the FATs, then 64 x 32 / 512 = 4. Sector 81 is where one reserved
        // sector would put it, 87 is its last sector and 88 the first one after it.
        writeDirectoryEntries(image, Start + 1 + 80, {fixture::directoryEntry("WRONGPLACE", 0x08)});
        writeDirectoryEntries(image, Start + 4 + 80 + 3, {fixture::directoryEntry("RIGHTPLACE", 0x08)});
        writeDirectoryEntries(image, Start + 4 + 80 + 4, {fixture::directoryEntry("PASTTHEEND", 0x08)});
    });
    EXPECT_EQ(partitionEntry(2).rootDirFirstSector, 84u);
    EXPECT_EQ(partitionEntry(2).rootDirSectors, 4);
    EXPECT_STREQ(partitionEntry(2).name, "RIGHTPLACE");
}

TEST_F(NamesTest, UnreadableRootDirectoryEndsTheWalk) {
    const fixture::Geometry g = G;
    const uint64_t bad = Start + 65 + 10;  // linear 138: cylinder 0, head 2, sector 13
    // Ties the sector number to the cylinder, head and sector used in the fault and in the
    // message: 138 = 2 x 63 + 12, and sectors count from 1, which makes 13.
    ASSERT_EQ(fixture::linearOf(g, 0, 2, 13), bad);
    const std::string err = discoverDisk(
        {slotAt(G, 0x06, Start, Start, Size), slotAt(G, 0x83, 30240, 30240, 1000)},
        [](const std::string& image) { fixture::writeSector(image, Start, fixture::fatBootSector(fatParams("X"))); },
        "\"faults\": [" + fault("read", 0, 2, 13, 23, 11) + "]");
    // Only the failing sector is named, although the root directory spans 32 sectors, and the rc
    // is the 23 given to the fault.
    EXPECT_EQ(err, "KALVORN Read error, Disk(1) Cyl(0), Head(2), Sector(13-13), rc=23\n");
    // The second slot is never listed and the disk itself is not counted, unlike after a failed
    // parameter check, where the walk goes on.
    EXPECT_EQ(ThePartitionTable.count, 2);
    EXPECT_EQ(TheDiskTable.count, 0);
    EXPECT_EQ(ReturnCode, 4);
}

// Control characters at the end go with the blanks, those before the last visible character become
// underscores, and a zero byte ends the label. Trimming has to come first: replacing first would
// turn "ABC" and a tab into "ABC_". Inner blanks and the byte 0xA0 stay as they are.
TEST_F(NamesTest, BootSectorLabelsAreTidied) {
    struct Case {
        std::string label;  // all eleven bytes
        const char* name;
    };
    // The label with a zero byte inside is given its length, since a std::string made from the
    // plain literal would end at SHORT.
    const Case cases[] = {
        {"AB\tCD      ", "AB_CD"},    {"ABC\t       ", "ABC"},     {"A B        ", "A B"},
        {"X\xA0Y        ", "X\xA0Y"}, {"\x01LEAD      ", "_LEAD"}, {std::string("SHORT\0HIDE!", 11), "SHORT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The copy below reads exactly eleven bytes, so a case with a miscounted blank has to stop
        // here.
        ASSERT_EQ(c.label.size(), 11u);
        harness::TempDir caseDir;
        MachineBuilder m(caseDir);
        const std::string image = m.addDisk(G);
        fixture::writeSector(image, 0, fixture::bootRecord({slotAt(G, 0x06, Start, Start, Size)}));
        fixture::Sector boot = fixture::fatBootSector(fatParams(""));
        // Writes the label field directly, so that control characters and the zero byte reach the
        // disk exactly as the case gives them. The root directory holds no label, which leaves
        // this field to decide the name.
        for (size_t i = 0; i < 11; ++i) boot[43 + i] = static_cast<uint8_t>(c.label[i]);
        fixture::writeSector(image, Start, boot);
        m.start();
        EXPECT_EQ(discoverPartitions(), 0);
        EXPECT_STREQ(partitionEntry(2).name, c.name);
        disktest::stopMachine();
    }
}

TEST_F(NamesTest, HpfsLabelAndSuperBlock) {
    const std::string err = discoverDisk({slotAt(G, 0x17, Start, Start, Size)}, [](const std::string& image) {
        fixture::writeSector(image, Start, fixture::hpfsBootSector({}));
        // Puts recognisable data in the 17 sectors after the boot sector, the ones expected in the
        // super-block buffer, so that a read from the wrong place or of the wrong length shows.
        fixture::fillPattern(image, Start + 1, 17, 21);
    });
    EXPECT_EQ(err, "");
    const PartitionEntry& e = partitionEntry(2);
    EXPECT_STREQ(e.name, "HPFSVOL");
    EXPECT_EQ(e.fsClass, PartitionClass::Hpfs);
    EXPECT_EQ(e.area, PartitionArea::Primary);
    EXPECT_EQ(e.recordState, RecordState::BootSectorRead);
    EXPECT_EQ(e.sizeBytes, uint64_t{Size} * 512);
    // The comparison below reads 17 x 512 = 8704 bytes through this pointer, so a null has to end
    // the test first.
    ASSERT_NE(e.superBlockBuffer, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(e.superBlockBuffer, e.superBlockBuffer + 17 * 512),
              fixture::readBytes(image, (Start + 1) * 512, 17 * 512));
}

// Unlike a FAT volume, which loses its label when its boot sector says 1024 bytes per sector, an
// HPFS volume keeps it and only goes without the super-block.
TEST_F(NamesTest, HpfsWithOtherSectorSizeKeepsItsLabelWithoutSuperBlock) {
    fixture::HpfsParams p;
    p.bytesPerSector = 1024;
    discoverDisk({slotAt(G, 0x07, Start, Start, Size)},
                 [&](const std::string& image) { fixture::writeSector(image, Start, fixture::hpfsBootSector(p)); });
    EXPECT_STREQ(partitionEntry(2).name, "HPFSVOL");
    EXPECT_EQ(partitionEntry(2).superBlockBuffer, nullptr);
}

// The super-block read covers sectors 1 to 17, so a partition needs at least 18 sectors; this one
// has 10. The walk stops there and the second slot is not listed.
TEST_F(NamesTest, HpfsTooSmallForItsSuperBlockEndsTheWalk) {
    const std::string err =
        discoverDisk({slotAt(G, 0x07, Start, Start, 10), slotAt(G, 0x83, 30240, 30240, 1000)},
                     [](const std::string& image) { fixture::writeSector(image, Start, fixture::hpfsBootSector({})); });
    // Compares the first line only. If there is no line end, find gives npos, npos + 1 wraps to 0,
    // and the empty text fails the comparison.
    EXPECT_EQ(err.substr(0, err.find('\n') + 1),
              "KALVORN Trying to access sector 1 but partition 2 only has 10 sectors\n");
    EXPECT_EQ(ThePartitionTable.count, 2);
    EXPECT_EQ(ReturnCode, 4);
}

// The bytes at 43, where FAT and HPFS keep a label, are not an NTFS label;
// without a volume file to read one from, the counter names the volume.
TEST_F(NamesTest, NtfsWithoutAFileSystemLabelIsNamedByCounter) {
    // Both volumes carry the same text at 43, so reading it as a label would give a duplicate
    // report as well as wrong names. The two type ids, 0x07 and 0x17, must lead to the same
    // result.
    const std::string err = discoverDisk({slotAt(G, 0x07, Start, Start, Size), slotAt(G, 0x17, 30240, 30240, Size)},
                                         [](const std::string& image) {
                                             fixture::writeSector(image, Start, fixture::ntfsBootSector("SAMELABEL"));
                                             fixture::writeSector(image, 30240, fixture::ntfsBootSector("SAMELABEL"));
                                         });
    EXPECT_EQ(err, "");
    EXPECT_STREQ(partitionEntry(2).name, "NTFS_00");
    EXPECT_STREQ(partitionEntry(3).name, "NTFS_01");
    EXPECT_EQ(partitionEntry(2).fsClass, PartitionClass::Ntfs);
    EXPECT_EQ(partitionEntry(3).fsClass, PartitionClass::Ntfs);
    EXPECT_EQ(partitionEntry(3).superBlockBuffer, nullptr);
    EXPECT_STREQ(partitionEntry(2).description, "HPFS or NTFS");
}

// exFAT shares 0x07 with HPFS and NTFS; its OEM name tells it apart. A boot
// sector that only looks like one holds no label for libblkid to find, and
// the volume is named by the counter.
TEST_F(NamesTest, ExFatIsToldApartByItsOemName) {
    const std::string err = discoverDisk({slotAt(G, 0x07, Start, Start, Size)}, [](const std::string& image) {
        fixture::Sector exfat = fixture::ntfsBootSector("EXFATLABEL ");
        // The OEM name is the eight bytes at offset 3. Everything else stays that of an NTFS boot
        // sector, so these bytes alone must decide.
        std::memcpy(exfat.data() + 3, "EXFAT   ", 8);
        fixture::writeSector(image, Start, exfat);
    });
    EXPECT_EQ(err, "");
    const PartitionEntry& e = partitionEntry(2);
    EXPECT_EQ(e.fsClass, PartitionClass::Other);
    EXPECT_STREQ(e.name, "EXFAT_00");
    // The description follows what the boot sector showed, not the type id, which would give "HPFS
    // or NTFS". The class is Other, yet the prefix is EXFAT_ and not UNKNOWN_.
    EXPECT_STREQ(e.description, "exFAT");
    EXPECT_STREQ(e.typeName, "exFAT     ");
    EXPECT_EQ(e.sizeBytes, uint64_t{Size} * 512);
    EXPECT_EQ(e.superBlockBuffer, nullptr);
}

TEST_F(NamesTest, HpfsLabelMayNotRepeatAFatLabel) {
    fixture::HpfsParams p;
    p.label = "SHARED";
    const std::string err = discoverDisk(
        {slotAt(G, 0x06, Start, Start, Size), slotAt(G, 0x07, 30240, 30240, Size), slotAt(G, 0x83, 60480, 60480, 1000)},
        [&](const std::string& image) {
            fixture::writeSector(image, Start, fixture::fatBootSector(fatParams("SHARED")));
            fixture::writeSector(image, 30240, fixture::hpfsBootSector(p));
        });
    // Reported, and the walk goes on: the HPFS volume still has its
    // super-block read, and the Linux partition after it is listed.
    EXPECT_EQ(err, "KALVORN Duplicate Partition name found 'SHARED'\n");
    ASSERT_EQ(ThePartitionTable.count, 4);
    // The second volume keeps the name in spite of the report, and takes no number from the
    // counter: the partition after it is still UNKNOWN_00.
    EXPECT_STREQ(partitionEntry(3).name, "SHARED");
    EXPECT_NE(partitionEntry(3).superBlockBuffer, nullptr);
    EXPECT_STREQ(partitionEntry(4).name, "UNKNOWN_00");
    EXPECT_EQ(ReturnCode, 4);
}

// The search minds case and length. An empty name is an ordinary key, and it finds entry 1, which
// has no name.
TEST_F(NamesTest, FindEntryByNameIsExact) {
    discoverDisk({slotAt(G, 0x06, Start, Start, Size)}, [](const std::string& image) {
        fixture::writeSector(image, Start, fixture::fatBootSector(fatParams("Mixed")));
    });
    EXPECT_EQ(findEntryByName("Mixed"), &partitionEntry(2));
    EXPECT_EQ(findEntryByName("MIXED"), nullptr);
    EXPECT_EQ(findEntryByName("Mixe"), nullptr);
    EXPECT_EQ(findEntryByName(""), &partitionEntry(1));
}

TEST_F(NamesTest, VolumesMadeByMkfsFat) {
    REQUIRE_TOOL("mkfs.fat");
    const std::string image = machine.addDisk(G);
    fixture::writeSector(
        image, 0, fixture::bootRecord({slotAt(G, 0x06, Start, Start, 40000), slotAt(G, 0x01, 40320, 40320, 4000)}));
    // mkfs.fat takes its offset in sectors and its size in blocks of 1024 bytes, so 20000 and 2000
    // match the slots of 40000 and 4000 sectors. The geometry 16/63 is passed because ids 0x06 and
    // 0x01 keep a label only if the boot sector has the disk's sectors per track.
    const harness::RunResult r =
        harness::runShell("mkfs.fat --offset=63 -F 16 -g 16/63 -n REALFAT16 -i 1234ABCD '" + image +
                          "' 20000 >/dev/null 2>&1 && mkfs.fat --offset=40320 -F 12 -g 16/63 -n SMALL12 '" + image +
                          "' 2000 >/dev/null 2>&1");
    ASSERT_EQ(r.exitCode, 0);
    // Only the root directory still says REALFAT16, four sectors past the
    // start of the FAT area that one reserved sector would give.
    fixture::writeBytes(image, Start * 512 + 43,
                        std::vector<uint8_t>({'B', 'O', 'O', 'T', ' ', ' ', ' ', ' ', ' ', ' ', ' '}));
    machine.start();
    const std::string err = stderrOf([] { EXPECT_EQ(discoverPartitions(), 0); });
    EXPECT_EQ(err, "");
    ASSERT_EQ(ThePartitionTable.count, 3);
    EXPECT_STREQ(partitionEntry(2).name, "REALFAT16");
    EXPECT_EQ(partitionEntry(2).rootDirFirstSector, 4u + 2 * 40);
    EXPECT_STREQ(partitionEntry(3).name, "SMALL12");
}

}  // namespace

namespace {

// At one sector per cluster this gives well over the 65525 clusters that FAT32 needs. mkfs.fat is
// told 40000, as it counts in blocks of 1024 bytes.
constexpr uint32_t Fat32Sectors = 80000;

// A FAT32 volume made by mkfs.fat behind a slot of `typeId`, a Linux
// partition after it. With a `lastLink`, the root directory is lengthened by
// hand: the chain from the root cluster goes on to cluster 100, whose
// directory holds a later label entry, and the FAT says `lastLink` after it.
void makeFat32Disk(MachineBuilder& machine, uint8_t typeId, uint32_t lastLink) {
    const std::string image = machine.addDisk(G);
    fixture::writeSector(image, 0,
                         fixture::bootRecord({slotAt(G, typeId, Start, Start, Fat32Sectors),
                                              slotAt(G, 0x83, 100000, 100000, 1000)}));
    const harness::RunResult r =
        harness::runShell("mkfs.fat --offset=63 -F 32 -s 1 -n F32LABEL '" + image + "' 40000 >/dev/null 2>&1");
    // ASSERT_EQ needs a function that returns void, and it leaves only this helper, not the test
    // that called it.
    ASSERT_EQ(r.exitCode, 0);
    // Zero stands for no change: the volume stays as mkfs.fat made it.
    if (lastLink == 0) return;
    const std::vector<uint8_t> b = fixture::readBytes(image, Start * 512, 512);
    // Little-endian fields of the boot sector: reserved sectors at 14, number of FATs at 16,
    // sectors per FAT at 36. The top byte is widened before its shift, as a set high bit would not
    // fit in an int.
    const uint32_t reserved = b[14] | b[15] << 8;
    const uint32_t fatSectors = b[36] | b[37] << 8 | b[38] << 16 | uint32_t{b[39]} << 24;
    const uint32_t dataStart = reserved + fatSectors * b[16];
    // Sets one four-byte entry in the first FAT. For cluster 100 that is byte 400 of the FAT.
    auto link = [&](uint32_t cluster, uint32_t next) {
        fixture::writeBytes(image, (Start + reserved) * 512 + cluster * 4,
                            {uint8_t(next), uint8_t(next >> 8), uint8_t(next >> 16), uint8_t(next >> 24)});
    };
    link(2, 100);
    link(100, lastLink);
    // Clusters are numbered from 2, so at one sector each, cluster 100 lies 98 sectors into the
    // data area.
    writeDirectoryEntries(image, Start + dataStart + 98, {fixture::directoryEntry("CHAINED", 0x08)});
}

TEST(Fat32Names, LabelOfTheRootDirectoryAlongItsClusterChain) {
    REQUIRE_TOOL("mkfs.fat");
    struct Case {
        uint8_t typeId;
        uint32_t lastLink;
        const char* name;
    };
    // Cluster 2 holds F32LABEL and cluster 100 holds CHAINED, so the later label wins only if the
    // chain is followed. The two looping cases must also come to an end, and without ending on a
    // second reading of cluster 2, whose label would then be the last one.
    const Case cases[] = {
        {0x0C, 0, "F32LABEL"},           // as made: boot sector and root directory agree
        {0x0B, 0x0FFFFFFF, "CHAINED"},   // the chain's end mark
        {0x1C, 2, "CHAINED"},            // looping back to the root cluster
        {0x1B, 100, "CHAINED"},          // a cluster that names itself
        {0x0C, 0x0FFFFFF7, "CHAINED"},   // a bad-cluster mark ends it too
    };
    for (const Case& c : cases) {
        // The id is widened because a uint8_t would be printed as a character. std::hex stays in
        // force, so the link is printed in hexadecimal too.
        SCOPED_TRACE(testing::Message() << "type 0x" << std::hex << unsigned(c.typeId) << " link " << c.lastLink);
        harness::TempDir dir;
        MachineBuilder machine(dir);
        // This test has no fixture to reset the counter, and the Linux partition is expected to be
        // UNKNOWN_00 in each case.
        ThePartitionTable.generatedNames = 0;
        makeFat32Disk(machine, c.typeId, c.lastLink);
        machine.start();
        const std::string err = stderrOf([] { EXPECT_EQ(discoverPartitions(), 0); });
        EXPECT_EQ(err, "");
        ASSERT_EQ(ThePartitionTable.count, 3);
        const PartitionEntry& e = partitionEntry(2);
        EXPECT_EQ(e.fsClass, PartitionClass::Fat);
        EXPECT_STREQ(e.name, c.name);
        EXPECT_EQ(e.sizeBytes, uint64_t{Fat32Sectors} * 512);
        EXPECT_STREQ(partitionEntry(3).name, "UNKNOWN_00");
        EXPECT_EQ(ReturnCode, 0);
        disktest::stopMachine();
    }
}

}  // namespace

namespace {

// mkfs.fat writes a geometry of its own on an image (32 sectors per track,
// not the disk's 63). The LBA FAT ids address their volumes linearly and
// keep the label; the older ids are held to the disk's geometry, as ever.
TEST(LbaFatNames, GeometryOfTheFormattingToolCountsOnlyForTheOlderIds) {
    REQUIRE_TOOL("mkfs.fat");
    struct Case {
        uint8_t typeId;
        const char* name;
    };
    for (const Case& c : {Case{0x0E, "LBA16"}, Case{0x1E, "LBA16"}, Case{0x06, ""}, Case{0x16, ""}}) {
        SCOPED_TRACE(testing::Message() << "type 0x" << std::hex << unsigned(c.typeId));
        harness::TempDir dir;
        MachineBuilder machine(dir);
        const std::string image = machine.addDisk(G);
        fixture::writeSector(image, 0, fixture::bootRecord({slotAt(G, c.typeId, Start, Start, Size)}));
        // 10000 blocks of 1024 bytes fill the slot's 20000 sectors. No geometry is passed here, so
        // the tool chooses its own.
        ASSERT_EQ(harness::runShell("mkfs.fat --offset=63 -F 16 -n LBA16 '" + image + "' 10000 >/dev/null 2>&1").exitCode,
                  0);
        // Byte 24 holds the volume's sectors per track. If the tool chose 63, the older ids would
        // keep their label and the cases would tell nothing apart, so the test stops here.
        ASSERT_NE(fixture::readBytes(image, Start * 512 + 24, 1)[0], G.sectorsPerTrack);
        machine.start();
        const std::string err = stderrOf([] { EXPECT_EQ(discoverPartitions(), 0); });
        EXPECT_EQ(err, "");
        EXPECT_EQ(partitionEntry(2).fsClass, PartitionClass::Fat);
        EXPECT_STREQ(partitionEntry(2).name, c.name);
        disktest::stopMachine();
    }
}

}  // namespace
