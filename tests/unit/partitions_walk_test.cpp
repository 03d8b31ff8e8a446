/*
 * Builds disk images with hand-made boot records, runs discoverPartitions on the simulated machine
 * and compares the global tables, ReturnCode and the text on stderr with what the walk should
 * leave there. A test adds its disks and writes their sectors first, then starts the machine,
 * since discovery reads the images as they stand at that moment. The tables and counters are
 * globals that outlive a test, so the fixture clears the name counter and stops the machine. Tests
 * that loop over cases do both by hand, because SetUp and TearDown run once for the whole loop.
 * The function's own result and ReturnCode are checked apart: a walk with warnings returns 0 and
 * leaves ReturnCode at 4.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/unit/disk_test_machine.h"

namespace {

using disktest::fault;
using disktest::MachineBuilder;
using disktest::stderrOf;
using fixture::slotAt;

// One id for each way the walk treats a slot: probed for a label, followed as a chain, or sized
// and given a generated name.
constexpr uint8_t FatType = 0x06;
constexpr uint8_t ExtendedType = 0x05;
constexpr uint8_t LinuxType = 0x83;

// With 16 heads of 63 sectors a cylinder holds 1008 sectors. That gives the positions used below:
// 2016 is cylinder 2, head 0, sector 1; 2079 is one track later, at head 1; 10080 is the start of
// cylinder 10.
const fixture::Geometry G{200, 16, 63};

// The default serial does for tests that look only at the label. A test that matches a volume to a
// drive letter, or wants two volumes told apart, passes its own.
fixture::Sector fatLabelled(const std::string& label, uint32_t serial = 0x1234ABCD) {
    fixture::FatParams p;
    p.label = label;
    p.serial = serial;
    return fixture::fatBootSector(p);
}

// Holds one folder and one machine for tests with a single layout. Tests with several cases build
// their own pair inside the loop, so that no image of one case is left for the next.
class WalkTest : public testing::Test {
protected:
    // Generated names take their number from this counter, so UNKNOWN_00 can be expected only when
    // it starts at zero, whatever the test before used up.
    void SetUp() override { ThePartitionTable.generatedNames = 0; }
    void TearDown() override { disktest::stopMachine(); }

    // Starts the machine and walks it, handing the stderr text back through err. Disks, sectors
    // and top keys have to be in place before the call.
    uint16_t discover(std::string* err) {
        machine.start();
        // 99 is none of the results the tests expect (0 or 8), so a walk that never ran cannot
        // pass for a good one.
        uint16_t result = 99;
        *err = stderrOf([&] { result = discoverPartitions(); });
        return result;
    }

    // Declared before machine, whose initialiser uses it. Members are built in this order and
    // destroyed in reverse, so the folder outlasts the builder.
    harness::TempDir dir;
    MachineBuilder machine{dir};
};

// One row of the partition table as the walk should leave it. The start address counts cylinders
// and heads from 0 but sectors from 1: linear sector 63 is cylinder 0, head 1, sector 1.
struct Expected {
    unsigned disk;
    PartitionArea area;
    RecordState state;
    PartitionClass fsClass;
    uint8_t typeId;
    uint16_t cylinder, head, sector;
    uint32_t sectorCount;
    const char* name;
    uint8_t bootIndicator;
    uint64_t sizeBytes;
};

// Compares the whole table in order, so a missing, extra or misplaced entry fails. The count is
// asserted first, since a shorter table must not be indexed; that assertion leaves only this
// function, and the calling test goes on.
void expectEntries(const std::vector<Expected>& expected) {
    ASSERT_EQ(ThePartitionTable.count, expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "entry " << i + 1);
        const Expected& x = expected[i];
        // Entries are numbered from 1, the expected rows from 0.
        const PartitionEntry& e = partitionEntry(static_cast<unsigned>(i + 1));
        EXPECT_EQ(e.number, i + 1);
        EXPECT_EQ(e.disk->number, x.disk);
        EXPECT_EQ(e.area, x.area);
        EXPECT_EQ(e.recordState, x.state);
        EXPECT_EQ(e.fsClass, x.fsClass);
        EXPECT_EQ(e.typeId, x.typeId);
        EXPECT_EQ(e.startCylinder, x.cylinder);
        EXPECT_EQ(e.startHead, x.head);
        EXPECT_EQ(e.startSector, x.sector);
        EXPECT_EQ(e.sectorCount, x.sectorCount);
        EXPECT_STREQ(e.name, x.name);
        EXPECT_EQ(e.bootIndicator, x.bootIndicator);
        EXPECT_EQ(e.sizeBytes, x.sizeBytes);
        EXPECT_EQ(e.sectorSize, 512);
    }
}

using A = PartitionArea;
using R = RecordState;
using K = PartitionClass;

// The chain inside an extended partition is listed before the next disk starts. The number in
// generated names runs on across disks and across prefixes: UNKNOWN_00 and UNKNOWN_01 on disk 1
// are followed by BOOTMGR_02 on disk 2.
TEST_F(WalkTest, NumbersDepthFirstAcrossDisks) {
    const std::string d1 = machine.addDisk(G);
    fixture::writeSector(
        d1, 0,
        fixture::bootRecord({slotAt(G, FatType, 63, 63, 1953, 0x80), slotAt(G, ExtendedType, 2016, 2016, 50000)}));
    fixture::writeSector(d1, 63, fatLabelled("SYSTEM"));
    // The two starts stored here have different bases. The logical partition counts from its own
    // boot record, 2016 + 63 = 2079; the link counts from the outermost extended partition, 2016 +
    // 8064 = 10080.
    fixture::writeSector(d1, 2016,
                         fixture::bootRecord({slotAt(G, LinuxType, 2079, 63, 1000),
                                              slotAt(G, ExtendedType, 10080, 10080 - 2016, 20000)}));
    // The same offset of 63 now counts from 10080 and gives 10143, which is cylinder 10, head 1,
    // sector 1.
    fixture::writeSector(d1, 10080, fixture::bootRecord({slotAt(G, LinuxType, 10143, 63, 1000)}));
    const fixture::Geometry g2{20, 16, 63};
    const std::string d2 = machine.addDisk(g2);
    fixture::writeSector(d2, 0, fixture::bootRecord({slotAt(g2, 0x0A, 63, 63, 1000)}));

    std::string err;
    EXPECT_EQ(discover(&err), 0);
    EXPECT_EQ(err, "");
    expectEntries({
        {1, A::MasterBootRecord, R::MasterBootRecord, K::Extended, 0, 0, 0, 1, 0, "", 0, 0},
        {1, A::Primary, R::BootSectorRead, K::Fat, FatType, 0, 1, 1, 1953, "SYSTEM", 0x80, 1953ull * 512},
        {1, A::Extended, R::ExtendedBootRecord, K::Extended, ExtendedType, 2, 0, 1, 50000, "", 0, 0},
        {1, A::Logical, R::BootSectorRead, K::Other, LinuxType, 2, 1, 1, 1000, "UNKNOWN_00", 0, 512000},
        {1, A::Extended, R::ExtendedBootRecord, K::Extended, ExtendedType, 10, 0, 1, 20000, "", 0, 0},
        {1, A::Logical, R::BootSectorRead, K::Other, LinuxType, 10, 1, 1, 1000, "UNKNOWN_01", 0, 512000},
        {2, A::MasterBootRecord, R::MasterBootRecord, K::Extended, 0, 0, 0, 1, 0, "", 0, 0},
        {2, A::Primary, R::BootSectorRead, K::BootManager, 0x0A, 0, 1, 1, 1000, "BOOTMGR_02", 0, 512000},
    });
    // The catalogue's padding to ten characters survives the copy into the entry, so the trailing
    // blanks belong to the expected text. A pseudo-entry has no catalogue row and keeps an empty
    // type name.
    EXPECT_STREQ(partitionEntry(3).typeName, "Extended  ");
    EXPECT_STREQ(partitionEntry(3).description, "Sub-partitioned");
    EXPECT_STREQ(partitionEntry(1).typeName, "");
    EXPECT_STREQ(partitionEntry(8).description, "OS/2-Boot Manager");
    // Tells the two bases apart: added to the outermost start instead of its own record, the
    // offset of 63 would give 2079 again.
    EXPECT_EQ(partitionEntry(6).startLinear, 10143u);
    // The entry keeps a copy of the partition's whole first sector, here the 512 bytes at offset
    // 63 * 512 = 32256 of the image.
    EXPECT_EQ(fixture::readBytes(d1, 63 * 512, 512),
              std::vector<uint8_t>(partitionEntry(2).bootRecord, partitionEntry(2).bootRecord + 512));
    EXPECT_EQ(TheDiskTable.count, 2);
    EXPECT_EQ(ReturnCode, 0);
}

// Each disk gets an entry for its master boot record, whatever its slots hold. Four empty slots
// add nothing and are no reason for a warning.
TEST_F(WalkTest, EmptyMasterBootRecordGivesOnlyThePseudoEntry) {
    const std::string d1 = machine.addDisk(G);
    fixture::writeSector(d1, 0, fixture::bootRecord({}));
    std::string err;
    EXPECT_EQ(discover(&err), 0);
    EXPECT_EQ(err, "");
    expectEntries({{1, A::MasterBootRecord, R::MasterBootRecord, K::Extended, 0, 0, 0, 1, 0, "", 0, 0}});
    EXPECT_STREQ(partitionEntry(1).typeName, "");
    EXPECT_STREQ(partitionEntry(1).description, "");
    EXPECT_EQ(ReturnCode, 0);
}

// A zero first byte changes only how the record itself is listed, as Extended with
// BootRecordNoCode. Its slots still count as Primary, and the one at 63 gets its name and size as
// usual.
TEST_F(WalkTest, FirstByteZeroStillWalksPrimarySlots) {
    const std::string d1 = machine.addDisk(G);
    fixture::writeSector(d1, 0, fixture::bootRecord({slotAt(G, LinuxType, 63, 63, 1000)}, true, 0x00));
    std::string err;
    EXPECT_EQ(discover(&err), 0);
    expectEntries({
        {1, A::Extended, R::BootRecordNoCode, K::Extended, 0, 0, 0, 1, 0, "", 0, 0},
        {1, A::Primary, R::BootSectorRead, K::Other, LinuxType, 0, 1, 1, 1000, "UNKNOWN_00", 0, 512000},
    });
}

// The false argument leaves the signature out. Disk 1 then has its pseudo-entry marked NotValid
// and its Linux slot is not read, so it uses no generated name and disk 2 starts with UNKNOWN_00.
TEST_F(WalkTest, MissingSignatureSkipsTheDiskWithAWarning) {
    const std::string d1 = machine.addDisk(G);
    fixture::writeSector(d1, 0, fixture::bootRecord({slotAt(G, LinuxType, 63, 63, 1000)}, false));
    const std::string d2 = machine.addDisk(G);
    fixture::writeSector(d2, 0, fixture::bootRecord({slotAt(G, LinuxType, 63, 63, 1000)}));
    std::string err;
    EXPECT_EQ(discover(&err), 0);
    EXPECT_EQ(err, "KALVORN Unable to read the Master Boot record from physical disk 1\n");
    expectEntries({
        {1, A::Undetermined, R::NotValid, K::Empty, 0, 0, 0, 1, 0, "", 0, 0},
        {2, A::MasterBootRecord, R::MasterBootRecord, K::Extended, 0, 0, 0, 1, 0, "", 0, 0},
        {2, A::Primary, R::BootSectorRead, K::Other, LinuxType, 0, 1, 1, 1000, "UNKNOWN_00", 0, 512000},
    });
    EXPECT_EQ(TheDiskTable.count, 2);
    EXPECT_EQ(ReturnCode, 4);
}

// The entry takes class Other although the catalogue answers Unrecognised, and it is neither sized
// nor named: size, boot indicator and name stay empty even with 0x80 in the slot.
TEST_F(WalkTest, UnknownTypeIsListedButNeverFollowed) {
    const std::string d1 = machine.addDisk(G);
    fixture::writeSector(d1, 0, fixture::bootRecord({slotAt(G, 0x4D, 2016, 2016, 5000, 0x80)}));
    // A well-formed boot record where the unknown partition starts. A walk that followed the slot
    // would list the partition at 2079 as a third entry.
    fixture::writeSector(d1, 2016, fixture::bootRecord({slotAt(G, LinuxType, 2079, 63, 1000)}));
    std::string err;
    EXPECT_EQ(discover(&err), 0);
    expectEntries({
        {1, A::MasterBootRecord, R::MasterBootRecord, K::Extended, 0, 0, 0, 1, 0, "", 0, 0},
        {1, A::Primary, R::BootSectorRead, K::Other, 0x4D, 2, 0, 1, 5000, "", 0, 0},
    });
    EXPECT_STREQ(partitionEntry(2).typeName, "Unknown");
    EXPECT_STREQ(partitionEntry(2).description, "Partition ID unknown");
    // No name was generated, so the next volume that needs one would still get number 00.
    EXPECT_EQ(ThePartitionTable.generatedNames, 0);
}

// The LBA extended id that parted and Windows write, and the Linux one, are
// followed like 0x05, in the master boot record and as links alike; links
// count from the outermost extended partition whatever their id.
TEST_F(WalkTest, LbaAndLinuxExtendedPartitionsAreFollowed) {
    // Two pairs keep one id throughout and two mix them, which shows that the id of the outer slot
    // does not decide which links are followed.
    for (const auto& [outer, link] : {std::pair<uint8_t, uint8_t>{0x0F, 0x0F}, {0x85, 0x85}, {0x0F, 0x05}, {0x05, 0x85}}) {
        SCOPED_TRACE(testing::Message() << std::hex << unsigned(outer) << " " << unsigned(link));
        harness::TempDir caseDir;
        MachineBuilder m(caseDir);
        // SetUp cleared the counter only before the first case; without this the second case would
        // start at UNKNOWN_02.
        ThePartitionTable.generatedNames = 0;
        const std::string d1 = m.addDisk(G);
        fixture::writeSector(d1, 0, fixture::bootRecord({slotAt(G, outer, 2016, 2016, 50000)}));
        fixture::writeSector(d1, 2016,
                             fixture::bootRecord({slotAt(G, LinuxType, 2079, 63, 1000),
                                                  slotAt(G, link, 10080, 10080 - 2016, 20000)}));
        fixture::writeSector(d1, 10080, fixture::bootRecord({slotAt(G, LinuxType, 10143, 63, 1000)}));
        m.start();
        const std::string err = stderrOf([] { EXPECT_EQ(discoverPartitions(), 0); });
        EXPECT_EQ(err, "");
        expectEntries({
            {1, A::MasterBootRecord, R::MasterBootRecord, K::Extended, 0, 0, 0, 1, 0, "", 0, 0},
            {1, A::Extended, R::ExtendedBootRecord, K::Extended, outer, 2, 0, 1, 50000, "", 0, 0},
            {1, A::Logical, R::BootSectorRead, K::Other, LinuxType, 2, 1, 1, 1000, "UNKNOWN_00", 0, 512000},
            {1, A::Extended, R::ExtendedBootRecord, K::Extended, link, 10, 0, 1, 20000, "", 0, 0},
            {1, A::Logical, R::BootSectorRead, K::Other, LinuxType, 10, 1, 1, 1000, "UNKNOWN_01", 0, 512000},
        });
        // 10143 is reached only if the link's 8064 was added to 2016 and the logical partition's
        // 63 to the result.
        EXPECT_EQ(partitionEntry(5).startLinear, 10143u);
        EXPECT_EQ(ReturnCode, 0);
        // Stopped inside the loop while caseDir still exists; TearDown would run only after the
        // case's folder object is gone.
        disktest::stopMachine();
    }
}

// A link back to a boot record already walked on the disk, the chain's
// first or a deeper one, its own or another's, ends the chain there with one
// line and no entry for the link; the master boot record's other slots and
// the next disk are still walked, whatever the extended ids and whether the
// logical volume has a label (a repeated label once ended the walk).
TEST_F(WalkTest, ChainThatComesBackEndsWhereItComesBack) {
    // One shape of looping chain. The outer id stands in the master boot record, the link id in
    // each link of the chain, so mixed chains can be built too.
    struct Case {
        const char* what;
        uint8_t outer, link;
        bool deeper;      // a second boot record at 10080 holds the link that comes back
        uint32_t backTo;  // where that link leads
        bool labelled;    // the first logical partition is a FAT volume with a label
    };
    // Positions are absolute here and turned into offsets from 2016 when written: a link back to
    // 2016 is stored as 0, one back to 10080 as 8064.
    const Case cases[] = {
        {"the first record names itself", 0x05, 0x05, false, 2016, false},
        {"the first record names itself, labelled", 0x05, 0x05, false, 2016, true},
        {"the first record names itself, LBA ids", 0x0F, 0x0F, false, 2016, false},
        {"the second record names itself", 0x0F, 0x0F, true, 10080, true},
        {"the second record names the first", 0x05, 0x05, true, 2016, false},
        {"the second record names the first, LBA ids, labelled", 0x0F, 0x0F, true, 2016, true},
        {"the second record names the first, Linux ids", 0x85, 0x85, true, 2016, false},
        {"an LBA link in a chain of 0x05", 0x05, 0x0F, true, 10080, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        harness::TempDir caseDir;
        MachineBuilder m(caseDir);
        ThePartitionTable.generatedNames = 0;
        const std::string d1 = m.addDisk(G);
        // The Linux slot comes after the extended one and lies beyond its end at 52016, so it
        // appears in the table only if the walk returns from the broken chain and takes up the
        // remaining slots.
        fixture::writeSector(d1, 0,
                             fixture::bootRecord({slotAt(G, c.outer, 2016, 2016, 50000),
                                                  slotAt(G, LinuxType, 60480, 60480, 1000)}));
        // With a deeper record the first link leads on to 10080 and the second one comes back.
        // Without it the first link is itself the one that comes back.
        const uint32_t firstLink = c.deeper ? 10080 : c.backTo;
        fixture::writeSector(d1, 2016,
                             fixture::bootRecord({slotAt(G, c.labelled ? FatType : LinuxType, 2079, 63, 5000),
                                                  slotAt(G, c.link, firstLink, firstLink - 2016, 20000)}));
        // Only a labelled case has a FAT volume to probe; otherwise the slot is a Linux one and
        // its first sector is left as the builder made it.
        if (c.labelled) fixture::writeSector(d1, 2079, fatLabelled("LOOPVOL"));
        if (c.deeper) {
            // Written only when something leads here. Its logical partition at 10143 is listed
            // before its link is found to come back.
            fixture::writeSector(d1, 10080,
                                 fixture::bootRecord({slotAt(G, LinuxType, 10143, 63, 1000),
                                                      slotAt(G, c.link, c.backTo, c.backTo - 2016, 20000)}));
        }
        const std::string d2 = m.addDisk(G);
        fixture::writeSector(d2, 0, fixture::bootRecord({slotAt(G, LinuxType, 63, 63, 1000)}));
        m.start();
        const std::string err = stderrOf([] { EXPECT_EQ(discoverPartitions(), 0); });
        // The whole of stderr is compared, so a second report of the same loop, or a warning about
        // a repeated label, would fail here.
        EXPECT_EQ(err, texts::chainComesBack(1, c.backTo));
        EXPECT_EQ(ReturnCode, 4);

        // Fewer fields than Expected, enough to tell which record an entry came from and in what
        // order.
        struct Row {
            unsigned disk;
            PartitionArea area;
            uint8_t typeId;
            uint64_t start;
            std::string name;
        };
        std::vector<Row> rows = {
            {1, A::MasterBootRecord, 0, 0, ""},
            {1, A::Extended, c.outer, 2016, ""},
            {1, A::Logical, c.labelled ? FatType : LinuxType, 2079, c.labelled ? "LOOPVOL" : "UNKNOWN_00"},
        };
        // The next number a generated name takes. An unlabelled first logical partition has
        // already used 00; a labelled one has used none.
        unsigned generated = c.labelled ? 0 : 1;
        auto nextName = [&generated] {
            // UNKNOWN_ and two digits make ten characters, and the closing zero the eleventh.
            char name[12];
            std::snprintf(name, sizeof name, "UNKNOWN_%02u", generated++);
            return std::string(name);
        };
        // The link to 10080 has its own entry because that record is reached for the first time.
        // The link found there gets none.
        if (c.deeper) {
            rows.push_back({1, A::Extended, c.link, 10080, ""});
            rows.push_back({1, A::Logical, LinuxType, 10143, nextName()});
        }
        // In a deeper, labelled case the names run UNKNOWN_00 for 10143, 01 for this slot and 02
        // for the second disk.
        rows.push_back({1, A::Primary, LinuxType, 60480, nextName()});
        rows.push_back({2, A::MasterBootRecord, 0, 0, ""});
        rows.push_back({2, A::Primary, LinuxType, 63, nextName()});
        // A walk that went round once more would already differ in the count, before any row is
        // compared.
        ASSERT_EQ(ThePartitionTable.count, rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "entry " << i + 1);
            const PartitionEntry& e = partitionEntry(static_cast<unsigned>(i + 1));
            EXPECT_EQ(e.disk->number, rows[i].disk);
            EXPECT_EQ(e.area, rows[i].area);
            EXPECT_EQ(e.typeId, rows[i].typeId);
            EXPECT_EQ(e.startLinear, rows[i].start);
            EXPECT_EQ(e.name, rows[i].name);
        }
        EXPECT_EQ(TheDiskTable.count, 2);
        disktest::stopMachine();
    }
}

// Two slots of the master boot record that name one extended partition: the
// second would walk the same chain again.
TEST_F(WalkTest, SecondSlotForTheSameExtendedPartitionIsNotWalkedAgain) {
    // The slots carry different ids for the same start, so the position, not the id, decides that
    // the record was walked already.
    const std::string d1 = machine.addDisk(G);
    fixture::writeSector(d1, 0,
                         fixture::bootRecord({slotAt(G, ExtendedType, 2016, 2016, 50000),
                                              slotAt(G, 0x0F, 2016, 2016, 50000)}));
    fixture::writeSector(d1, 2016, fixture::bootRecord({slotAt(G, LinuxType, 2079, 63, 1000)}));
    std::string err;
    EXPECT_EQ(discover(&err), 0);
    EXPECT_EQ(err, texts::chainComesBack(1, 2016));
    // The master boot record, the first extended slot and its logical partition. The second slot
    // adds no entry of its own.
    ASSERT_EQ(ThePartitionTable.count, 3);
    EXPECT_EQ(partitionEntry(2).area, PartitionArea::Extended);
    EXPECT_EQ(partitionEntry(3).startLinear, 2079u);
    EXPECT_EQ(ReturnCode, 4);
}

// Two unlabelled volumes, or a cloned disk, must not hide what follows: the
// duplicate is reported, ReturnCode is 4, and the walk goes on to the Linux
// partition and to the next disk.
TEST_F(WalkTest, DuplicateLabelsAreReportedAndTheWalkGoesOn) {
    // A label as it stands in the boot sector, padded to eleven characters, and the complete
    // stderr text it should lead to.
    struct Case {
        const char* label;
        const char* message;
    };
    // NO NAME is what a volume formatted without a label carries; a label of
    // blanks tidies to the empty name of the pseudo-entry.
    const Case cases[] = {
        {"NO NAME    ", "KALVORN Duplicate Partition name found 'NO NAME'\n"},
        {"           ", "KALVORN Duplicate Partition name found ''\nKALVORN Duplicate Partition name found ''\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        harness::TempDir caseDir;
        MachineBuilder m(caseDir);
        ThePartitionTable.generatedNames = 0;
        const std::string d1 = m.addDisk(G);
        // The duplicate sits between other slots: two FAT volumes first, then a Linux partition
        // that must still be reached.
        fixture::writeSector(
            d1, 0,
            fixture::bootRecord({slotAt(G, FatType, 63, 63, 5000), slotAt(G, FatType, 10080, 10080, 5000),
                                 slotAt(G, LinuxType, 20160, 20160, 5000)}));
        // The serials differ, so the label alone makes the two volumes duplicates.
        fixture::writeSector(d1, 63, fatLabelled(c.label, 1));
        fixture::writeSector(d1, 10080, fatLabelled(c.label, 2));
        const std::string d2 = m.addDisk(G);
        fixture::writeSector(d2, 0, fixture::bootRecord({slotAt(G, LinuxType, 63, 63, 1000)}));
        m.start();
        const std::string err = stderrOf([&] { EXPECT_EQ(discoverPartitions(), 0); });
        EXPECT_EQ(err, c.message);
        // Duplicates are reported but stay listed: record, two FAT volumes and the Linux partition
        // on disk 1, record and Linux partition on disk 2. For the label of blanks the first
        // volume already clashes with the pseudo-entry, hence two lines instead of one.
        ASSERT_EQ(ThePartitionTable.count, 6);
        EXPECT_STREQ(partitionEntry(4).name, "UNKNOWN_00");
        EXPECT_EQ(partitionEntry(6).disk->number, 2);
        EXPECT_STREQ(partitionEntry(6).name, "UNKNOWN_01");
        EXPECT_EQ(TheDiskTable.count, 2);
        EXPECT_EQ(ReturnCode, 4);
        disktest::stopMachine();
    }
}

// Runs the limit itself and one disk more. The disk beyond it is left out with a warning, and the
// first 20 are walked as if it were not there.
TEST_F(WalkTest, TwentyDisksAreTheLimit) {
    for (unsigned disks : {20u, 21u}) {
        SCOPED_TRACE(disks);
        harness::TempDir caseDir;
        MachineBuilder m(caseDir);
        for (unsigned n = 0; n < disks; ++n) {
            // One cylinder is enough, as an empty master boot record leads nowhere. Each disk then
            // gives exactly one entry, so entry 20 has to be that of disk 20.
            const std::string image = m.addDisk({1, 16, 63});
            fixture::writeSector(image, 0, fixture::bootRecord({}));
        }
        m.start();
        const std::string err = stderrOf([&] { EXPECT_EQ(discoverPartitions(), 0); });
        EXPECT_EQ(err, disks == 21 ? "KALVORN 21 Hard Disks found, only able to process the first 20\n" : "");
        EXPECT_EQ(ThePartitionTable.count, 20);
        EXPECT_EQ(TheDiskTable.count, 20);
        EXPECT_EQ(partitionEntry(20).disk->number, 20);
        EXPECT_EQ(ReturnCode, disks == 21 ? 4 : 0);
        disktest::stopMachine();
    }
}

// Without a disk to walk, discovery gives up: it returns 8, sets ReturnCode to 12 and leaves the
// table empty. A machine that has no disks and one that cannot tell their number differ only in
// the message.
TEST_F(WalkTest, NoDisksOrNoCountStopsDiscovery) {
    struct Case {
        const char* json;
        const char* message;
    };
    const Case cases[] = {
        {"{\"disks\": []}", "KALVORN No partitionable hard disks were found on this machine\n"},
        {"{\"diskCountRc\": 5, \"disks\": []}",
         "KALVORN Unable to get number of disks installed, DosPhysicalDisk failed with 5\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // The machine text is given directly, since the builder is not needed for a machine
        // without disks. Each case starts over the one before, and TearDown stops the last.
        disktest::startMachine(dir, c.json);
        const std::string err = stderrOf([&] { EXPECT_EQ(discoverPartitions(), 8); });
        EXPECT_EQ(err, c.message);
        EXPECT_EQ(ReturnCode, 12);
        EXPECT_EQ(ThePartitionTable.count, 0);
    }
}

// Storage already fails for the first pseudo-entry, so nothing is listed although the disk is
// readable. Unlike a bad disk, this ends the walk with 8 and ReturnCode 12.
TEST_F(WalkTest, NoStorageForAnEntryStopsDiscovery) {
    const std::string d1 = machine.addDisk(G);
    fixture::writeSector(d1, 0, fixture::bootRecord({slotAt(G, LinuxType, 63, 63, 1000)}));
    machine.setTopKeys("\"heapCheck\": -1");
    std::string err;
    EXPECT_EQ(discover(&err), 8);
    EXPECT_EQ(err, "KALVORN Corrupt Heap - Heap Control Blocks are corrupt\n");
    EXPECT_EQ(ThePartitionTable.count, 0);
    EXPECT_EQ(ReturnCode, 12);
}

// A disk that gives no handle ends the walk, so disk 3 is not listed even though it is in order.
// What was found before it is kept and still gets its drive letter.
TEST_F(WalkTest, HandleFailureStopsAtThatDiskButLettersAreStillGiven) {
    const std::string d1 = machine.addDisk(G);
    fixture::writeSector(d1, 0, fixture::bootRecord({slotAt(G, FatType, 63, 63, 5000)}));
    fixture::writeSector(d1, 63, fatLabelled("FIRST", 0x11112222));
    machine.addDisk(G, "\"openRc\": 99");
    const std::string d3 = machine.addDisk(G);
    fixture::writeSector(d3, 0, fixture::bootRecord({}));
    // The drive's serial is the volume's 0x11112222 in its written form, and that match gives the
    // FAT volume on disk 1 the letter C.
    machine.setTopKeys("\"drives\": [{\"letter\": \"C\", \"serial\": \"1111-2222\"}]");
    std::string err;
    EXPECT_EQ(discover(&err), 0);
    // Only the first line is compared. With no newline in the text, find answers npos and npos + 1
    // wraps to 0, so the empty piece fails the comparison.
    EXPECT_EQ(err.substr(0, err.find('\n') + 1), "KALVORN Unable to access Disk 2, DosPhysicalDisk failed with 99\n");
    EXPECT_EQ(ThePartitionTable.count, 2);
    EXPECT_EQ(partitionEntry(2).driveLetter, 'C');
    EXPECT_EQ(TheDiskTable.count, 1);
    EXPECT_EQ(ReturnCode, 4);
}

// Here the disk has a handle, and the failure comes later, at its geometry or its first read. The
// walk then goes on to disk 2, and both disks are counted.
TEST_F(WalkTest, UnusableFirstSectorOfADiskGoesOnWithTheNext) {
    struct Case {
        const char* keys;
        const char* firstLine;
        unsigned entriesOfDisk1;
    };
    // Without a geometry there is no entry for the disk at all. With a failed read its
    // pseudo-entry is already there and stays, marked NotValid.
    const Case cases[] = {
        {"\"geometryRc\": 21", "KALVORN Unable to access Hard Disk 1, DosDevIOCtl failed with 21\n", 0},
        {"\"faults\": [{\"op\": \"read\", \"cylinder\": 0, \"head\": 0, \"sector\": 1, \"rc\": 23}]",
         "KALVORN Read error, Disk(1) Cyl(0), Head(0), Sector(1-1), rc=23\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        harness::TempDir caseDir;
        MachineBuilder m(caseDir);
        const std::string d1 = m.addDisk(G, c.keys);
        fixture::writeSector(d1, 0, fixture::bootRecord({slotAt(G, LinuxType, 63, 63, 1000)}));
        const std::string d2 = m.addDisk(G);
        fixture::writeSector(d2, 0, fixture::bootRecord({}));
        m.start();
        const std::string err = stderrOf([&] { EXPECT_EQ(discoverPartitions(), 0); });
        EXPECT_EQ(err.substr(0, err.find('\n') + 1), c.firstLine);
        const std::string last = "KALVORN Unable to read the Master Boot record from physical disk 1\n";
        // The closing line is the same for both failures. Lines between the first and the last are
        // not compared.
        EXPECT_EQ(err.substr(err.size() - last.size()), last);
        // The one added is the pseudo-entry of disk 2, whose empty record gives nothing more.
        ASSERT_EQ(ThePartitionTable.count, c.entriesOfDisk1 + 1);
        if (c.entriesOfDisk1 == 1) {
            EXPECT_EQ(partitionEntry(1).area, PartitionArea::Undetermined);
            EXPECT_EQ(partitionEntry(1).recordState, RecordState::NotValid);
        }
        EXPECT_EQ(partitionEntry(c.entriesOfDisk1 + 1).disk->number, 2);
        EXPECT_EQ(TheDiskTable.count, 2);
        EXPECT_EQ(ReturnCode, 4);
        disktest::stopMachine();
    }
}

// Three of four partitions have an unreadable first sector, each of another class. None of them is
// named or sized, but each keeps the type, start and sector count from its slot.
TEST_F(WalkTest, UnreadableFirstSectorsLeaveInvalidEntriesAndTheWalkGoesOn) {
    const std::string d1 =
        machine.addDisk(G, "\"faults\": [" + fault("read", 2, 0, 1, 23, 11) + ", " + fault("read", 4, 0, 1, 23, 11) +
                               ", " + fault("read", 6, 0, 1, 23, 11) + "]");
    // Each partition fills one cylinder, so the starts 2016, 4032 and 6048 are the first sectors
    // of cylinders 2, 4 and 6 that the faults name.
    fixture::writeSector(
        d1, 0,
        fixture::bootRecord({slotAt(G, ExtendedType, 2016, 2016, 1008), slotAt(G, 0x07, 4032, 4032, 1008),
                             slotAt(G, FatType, 6048, 6048, 1008), slotAt(G, LinuxType, 8064, 8064, 1008)}));
    std::string err;
    EXPECT_EQ(discover(&err), 0);
    EXPECT_EQ(err,
              "KALVORN Read error, Disk(1) Cyl(2), Head(0), Sector(1-1), rc=23\n"
              "KALVORN Read error, Disk(1) Cyl(4), Head(0), Sector(1-1), rc=23\n"
              "KALVORN Read error, Disk(1) Cyl(6), Head(0), Sector(1-1), rc=23\n");
    // The class left behind depends on the kind: the extended slot turns Undetermined in its area,
    // 0x07 falls back to Empty because it was not probed, and FAT keeps its class. The readable
    // Linux partition takes the first generated name.
    expectEntries({
        {1, A::MasterBootRecord, R::MasterBootRecord, K::Extended, 0, 0, 0, 1, 0, "", 0, 0},
        {1, A::Undetermined, R::NotValid, K::Extended, ExtendedType, 2, 0, 1, 1008, "", 0, 0},
        {1, A::Primary, R::NotValid, K::Empty, 0x07, 4, 0, 1, 1008, "", 0, 0},
        {1, A::Primary, R::NotValid, K::Fat, FatType, 6, 0, 1, 1008, "", 0, 0},
        {1, A::Primary, R::BootSectorRead, K::Other, LinuxType, 8, 0, 1, 1008, "UNKNOWN_00", 0, 1008ull * 512},
    });
    EXPECT_EQ(TheDiskTable.count, 1);
    EXPECT_EQ(ReturnCode, 4);
}

// Below the master boot record a missing signature is no warning: stderr stays empty and
// ReturnCode 0. The extended slot is marked NotValid and the logical partition its record names is
// not listed, so UNKNOWN_00 goes to the slot at 10080.
TEST_F(WalkTest, ExtendedBootRecordWithoutSignatureContributesNothing) {
    const std::string d1 = machine.addDisk(G);
    fixture::writeSector(
        d1, 0,
        fixture::bootRecord({slotAt(G, ExtendedType, 2016, 2016, 5000), slotAt(G, LinuxType, 10080, 10080, 1000)}));
    fixture::writeSector(d1, 2016, fixture::bootRecord({slotAt(G, LinuxType, 2079, 63, 1000)}, false));
    std::string err;
    EXPECT_EQ(discover(&err), 0);
    EXPECT_EQ(err, "");
    expectEntries({
        {1, A::MasterBootRecord, R::MasterBootRecord, K::Extended, 0, 0, 0, 1, 0, "", 0, 0},
        {1, A::Undetermined, R::NotValid, K::Extended, ExtendedType, 2, 0, 1, 5000, "", 0, 0},
        {1, A::Primary, R::BootSectorRead, K::Other, LinuxType, 10, 0, 1, 1000, "UNKNOWN_00", 0, 512000},
    });
    EXPECT_EQ(ReturnCode, 0);
}

// The slot's 1000 sectors are multiplied by the size found in the partition's first sector: 1024
// gives 1024000 bytes. For 0, 300 and 8192 the size is taken as 512, giving 512000.
TEST_F(WalkTest, OtherSizeUsesTheBootSectorsOwnSectorSizeWhenPlausible) {
    struct Case {
        uint16_t field;
        uint64_t sizeBytes;
    };
    // A first sector of zeros (a Linux partition) says nothing of its size.
    const Case cases[] = {{0, 512000}, {512, 512000}, {1024, 1024000}, {4096, 4096000}, {300, 512000}, {8192, 512000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        harness::TempDir caseDir;
        MachineBuilder m(caseDir);
        const std::string d1 = m.addDisk(G);
        fixture::writeSector(d1, 0, fixture::bootRecord({slotAt(G, LinuxType, 63, 63, 1000)}));
        fixture::Sector first{};
        // The sector size is stored at offset 11 with its low byte first: 300, or 0x012C, becomes
        // 0x2C and then 0x01.
        first[11] = static_cast<uint8_t>(c.field);
        first[12] = static_cast<uint8_t>(c.field >> 8);
        fixture::writeSector(d1, 63, first);
        m.start();
        EXPECT_EQ(discoverPartitions(), 0);
        ASSERT_EQ(ThePartitionTable.count, 2);
        EXPECT_EQ(partitionEntry(2).sizeBytes, c.sizeBytes);
        disktest::stopMachine();
    }
}

// 10485760 sectors of 512 bytes are 5368709120 bytes, or 5 GiB. A product kept in 32 bits would
// come out as 1073741824, exactly 1 GiB.
TEST_F(WalkTest, SizesOfFourGibibytesAndMoreDoNotWrap) {
    // 1000 cylinders of 255 * 63 sectors make 16065000 sectors, so the partition lies within its
    // disk.
    const fixture::Geometry big{1000, 255, 63};
    const std::string d1 = machine.addDisk(big);
    fixture::writeSector(d1, 0, fixture::bootRecord({slotAt(big, LinuxType, 63, 63, 10485760)}));
    std::string err;
    EXPECT_EQ(discover(&err), 0);
    EXPECT_EQ(partitionEntry(2).sizeBytes, 10485760ull * 512);
}

// Reset has to undo all that discovery left: entries, disks, the name counter and the open
// handles. A second discovery without a restart of the machine then has to find the same table.
TEST_F(WalkTest, ResetReleasesEntriesAndHandles) {
    const std::string d1 = machine.addDisk(G);
    fixture::writeSector(d1, 0, fixture::bootRecord({slotAt(G, LinuxType, 63, 63, 1000)}));
    std::string err;
    EXPECT_EQ(discover(&err), 0);
    // Shows that a handle was really held before the reset; otherwise the refusal checked below
    // would prove nothing.
    const uint32_t handle = TheDiskTable.disks[0].ioctlHandle;
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(ThePartitionTable.generatedNames, 1);
    resetPartitionTable();
    EXPECT_EQ(ThePartitionTable.count, 0);
    EXPECT_EQ(TheDiskTable.count, 0);
    EXPECT_EQ(ThePartitionTable.generatedNames, 0);
    // The handle was given back: releasing it again is refused.
    const std::string again = stderrOf([&] { EXPECT_EQ(closeDisk(TheDiskTable.disks[0]), 4); });
    EXPECT_NE(again.find("when freeing IOCTL handle"), std::string::npos);
    // A second discovery on the same machine finds the same table.
    ReturnCode = 0;
    // Called directly and not through discover, which would start the machine anew and hide a
    // handle that was never given back.
    EXPECT_EQ(discoverPartitions(), 0);
    EXPECT_EQ(ThePartitionTable.count, 2);
    // Number 00 again, since the reset put the counter back to zero.
    EXPECT_STREQ(partitionEntry(2).name, "UNKNOWN_00");
    EXPECT_EQ(ReturnCode, 0);
}

}  // namespace
