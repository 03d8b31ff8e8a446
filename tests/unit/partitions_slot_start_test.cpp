// Where a slot's partition begins: the start bytes where they name the
// sector that the linear start field names, the linear field otherwise.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/disk_test_machine.h"

namespace {

using disktest::MachineBuilder;
using disktest::stderrOf;

// A boot sector whose other parameters are the defaults. They include 63 sectors per track, so the
// label is accepted under id 0x06 only on a disk with that geometry, as the tests that use it
// have.
fixture::Sector fatLabelled(const std::string& label) {
    fixture::FatParams p;
    p.label = label;
    return fixture::fatBootSector(p);
}

// Copies what the walk read for this entry. The pointer is not checked, so call it only for an
// entry whose first sector was read.
std::vector<uint8_t> bootRecordOf(unsigned number) {
    const PartitionEntry& e = partitionEntry(number);
    return {e.bootRecord, e.bootRecord + e.sectorSize};
}

class SlotStartTest : public testing::Test {
protected:
    void SetUp() override { ThePartitionTable.generatedNames = 0; }
    void TearDown() override { disktest::stopMachine(); }

    harness::TempDir dir;
    MachineBuilder machine{dir};
};

// Checks the two forms of a start that an entry keeps. They must describe the same sector: linear
// = (cylinder x heads + head) x sectors per track + sector - 1. The trace names the entry, since
// several calls in a test fail at the same lines.
void expectStart(unsigned number, uint16_t cylinder, uint16_t head, uint16_t sector, uint32_t linear) {
    SCOPED_TRACE(testing::Message() << "entry " << number);
    const PartitionEntry& e = partitionEntry(number);
    EXPECT_EQ(e.startCylinder, cylinder);
    EXPECT_EQ(e.startHead, head);
    EXPECT_EQ(e.startSector, sector);
    EXPECT_EQ(e.startLinear, linear);
}

TEST_F(SlotStartTest, TableWrittenBySfdiskOnA255HeadDisk) {
    REQUIRE_TOOL("sfdisk");
    const fixture::Geometry g{26, 255, 63};
    const std::string image = machine.addDisk(g);
    const harness::RunResult r = harness::runShell(
        "printf 'label: dos\\nstart=2048, size=100000, type=6\\nstart=204800, size=100000, type=83\\n' | "
        "sfdisk --no-reread --no-tell-kernel '" +
        image + "' >/dev/null 2>&1");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    fixture::writeSector(image, 2048, fatLabelled("SFDISKFAT"));
    // Gives the second partition's first sector known contents, so that the comparison below shows
    // that the sector at 204800 was the one read.
    fixture::fillPattern(image, 204800, 1, 3);
    // Today's tools write 8-bit heads: head 190 of the second slot read as
    // 6 bits would be head 62 of cylinder 2060.
    ASSERT_EQ(fixture::readBytes(image, 446 + 16 + 1, 1)[0], 190);

    machine.start();
    std::string err = stderrOf([] { EXPECT_EQ(discoverPartitions(), 0); });
    EXPECT_EQ(err, "");
    ASSERT_EQ(ThePartitionTable.count, 3);
    // With 255 x 63 = 16065 sectors a cylinder, 2048 is 32 x 63 + 32, so head 32, sector 33.
    // 204800 is 12 x 16065 + 190 x 63 + 50, so sector 51.
    expectStart(2, 0, 32, 33, 2048);
    expectStart(3, 12, 190, 51, 204800);
    EXPECT_STREQ(partitionEntry(2).name, "SFDISKFAT");
    EXPECT_EQ(bootRecordOf(3), fixture::readBytes(image, 204800ull * 512, 512));
    EXPECT_EQ(ReturnCode, 0);
}

TEST_F(SlotStartTest, PartitionBeyondCylinder1023OfA12GiBDisk) {
    const fixture::Geometry g{1566, 255, 63};
    const std::string image = machine.addDisk(g);
    const uint32_t start = 20000000;
    const fixture::Slot slot = fixture::slotAt(g, 0x06, start, start, 1000000);
    // Makes sure that the start bytes cannot name the real start. 1023/254/63 is sector 16450559,
    // not 20000000, so the linear field has to be used.
    ASSERT_EQ(slot.chsCylinder, 0xFF);  // saturated at 1023/254/63
    fixture::writeSector(image, 0, fixture::bootRecord({slot}));
    fixture::writeSector(image, start, fatLabelled("BEYOND1023"));
    machine.start();
    EXPECT_EQ(discoverPartitions(), 0);
    ASSERT_EQ(ThePartitionTable.count, 2);
    // 20000000 = 1244 x 16065 + 240 x 63 + 20. The cylinder kept in the entry may go past 1023,
    // the most that a slot's ten bits can hold.
    expectStart(2, 1244, 240, 21, start);
    EXPECT_STREQ(partitionEntry(2).name, "BEYOND1023");
    EXPECT_EQ(partitionEntry(2).sizeBytes, 1000000ull * 512);
    EXPECT_EQ(ReturnCode, 0);
}

// The raw bytes of a slot, then the start that must come of them. A `relativeStart` of 0 means
// that the slot has no linear start, which leaves the start bytes to decide alone.
struct DecodeCase {
    const char* what;
    uint8_t headByte, sectorByte, cylinderByte;
    uint32_t relativeStart;
    uint16_t cylinder, head, sector;
};

TEST_F(SlotStartTest, StartBytesAreTrustedOnlyWhereTheyAgree) {
    const fixture::Geometry g{2000, 16, 63};
    // The linear number of cylinder 1797, head 1, sector 1: 28753 x 63 = 1811439. The disk needs
    // its 2000 cylinders for this to be on it.
    const uint32_t agreeing = (1797u * 16 + 1) * 63;
    // The last three cases fall back to the linear field. 5000 = 4 x 1008 + 15 x 63 + 23 gives
    // 4/15/24, and 1008 is the start of cylinder 1. Head 0x3F is 63, on a disk with 16 heads.
    const DecodeCase cases[] = {
        // Head 0x41, sector 0xC1, cylinder 0x05: head 1, sector 1, cylinder 5 + 3 x 256 + 1 x 1024.
        {"no linear start", 0x41, 0xC1, 0x05, 0, 1797, 1, 1},
        {"linear start agrees", 0x41, 0xC1, 0x05, agreeing, 1797, 1, 1},
        {"linear start differs", 0x41, 0xC1, 0x05, 5000, 4, 15, 24},
        {"sector byte zero", 0x00, 0x00, 0x00, 63, 0, 1, 1},
        {"head off the disk", 0x3F, 0x01, 0x00, 1008, 1, 0, 1},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.what);
        harness::TempDir caseDir;
        MachineBuilder m(caseDir);
        const std::string image = m.addDisk(g);
        fixture::writeSector(image, 0,
                             fixture::bootRecord({fixture::slotChs(0x83, c.headByte, c.sectorByte, c.cylinderByte,
                                                                   c.relativeStart, 100)}));
        const uint64_t linear = fixture::linearOf(g, c.cylinder, c.head, c.sector);
        // The pattern goes where the expected start lies, so a start decoded wrongly fails on the
        // contents of the record as well as on its numbers.
        fixture::fillPattern(image, linear, 1, 9);
        m.start();
        EXPECT_EQ(discoverPartitions(), 0);
        ASSERT_EQ(ThePartitionTable.count, 2);
        expectStart(2, c.cylinder, c.head, c.sector, static_cast<uint32_t>(linear));
        EXPECT_EQ(bootRecordOf(2), fixture::readBytes(image, linear * 512, 512));
        EXPECT_EQ(ReturnCode, 0);
        disktest::stopMachine();
    }
}

// Sectors count from 1, so sector 0 names nothing, and a linear field of 0 offers no other start.
// The slot is still listed, as not valid, and the walk goes on to the next one.
TEST_F(SlotStartTest, StartSectorZeroWithoutLinearStartIsNotRead) {
    const fixture::Geometry g{20, 16, 63};
    const std::string image = machine.addDisk(g);
    fixture::writeSector(image, 0,
                         fixture::bootRecord({fixture::slotChs(0x83, 0x01, 0x00, 0x00, 0, 100),
                                              fixture::slotAt(g, 0x83, 1008, 1008, 100)}));
    machine.start();
    const std::string err = stderrOf([] { EXPECT_EQ(discoverPartitions(), 0); });
    // The message has no rc, and the disk's error count below stays at 0: the start is turned down
    // before a read is tried.
    EXPECT_EQ(err.substr(0, err.find('\n') + 1), "KALVORN Read error, Disk(1) Cyl(0), Head(1), Sector(0-0)\n");
    ASSERT_EQ(ThePartitionTable.count, 3);
    EXPECT_EQ(partitionEntry(2).recordState, RecordState::NotValid);
    EXPECT_STREQ(partitionEntry(2).name, "");
    EXPECT_EQ(partitionEntry(3).recordState, RecordState::BootSectorRead);
    EXPECT_EQ(TheDiskTable.disks[0].errorCount, 0u);
    EXPECT_EQ(ReturnCode, 4);
}

TEST_F(SlotStartTest, ChainLinksCountFromTheOuterExtendedPartition) {
    // Start bytes of zero name no sector, so every start comes from the
    // linear fields: logical partitions count from their own boot record,
    // links from the extended partition of the master boot record.
    const fixture::Geometry g{200, 16, 63};
    const std::string image = machine.addDisk(g);
    auto raw = [](uint8_t type, uint32_t relative, uint32_t sectors) {
        return fixture::slotChs(type, 0, 0, 0, relative, sectors);
    };
    fixture::writeSector(image, 0, fixture::bootRecord({raw(0x05, 2016, 50000)}));
    fixture::writeSector(image, 2016, fixture::bootRecord({raw(0x06, 63, 5000), raw(0x05, 8064, 10000)}));
    // Were links counted from the record that holds them, this one would lead to 10080 + 16128 =
    // 26208. Counted from the outer partition it is 2016 + 16128 = 18144, where the third record
    // lies.
    fixture::writeSector(image, 10080, fixture::bootRecord({raw(0x06, 63, 5000), raw(0x05, 16128, 10000)}));
    fixture::writeSector(image, 18144, fixture::bootRecord({raw(0x06, 63, 5000)}));
    fixture::writeSector(image, 2079, fatLabelled("LOGICAL1"));
    fixture::writeSector(image, 10143, fatLabelled("LOGICAL2"));
    fixture::writeSector(image, 18207, fatLabelled("LOGICAL3"));
    machine.start();
    const std::string err = stderrOf([] { EXPECT_EQ(discoverPartitions(), 0); });
    EXPECT_EQ(err, "");
    ASSERT_EQ(ThePartitionTable.count, 7);
    // Each extended record is listed ahead of the logical partition it holds, so even entries are
    // records and odd ones volumes.
    expectStart(2, 2, 0, 1, 2016);
    expectStart(3, 2, 1, 1, 2079);
    expectStart(4, 10, 0, 1, 10080);
    expectStart(5, 10, 1, 1, 10143);
    expectStart(6, 18, 0, 1, 18144);
    expectStart(7, 18, 1, 1, 18207);
    EXPECT_STREQ(partitionEntry(3).name, "LOGICAL1");
    EXPECT_STREQ(partitionEntry(5).name, "LOGICAL2");
    EXPECT_STREQ(partitionEntry(7).name, "LOGICAL3");
    EXPECT_EQ(partitionEntry(6).area, PartitionArea::Extended);
    EXPECT_EQ(ReturnCode, 0);
}

TEST_F(SlotStartTest, LinearStartPastCylinder65535StaysOffTheDisk) {
    // A damaged slot can name a sector far past a small disk; it must not
    // be folded back onto one of its cylinders.
    const fixture::Geometry g{20, 1, 1};
    // With one head and one sector per track the cylinder equals the linear number. 70000 does not
    // fit the 16-bit field and would wrap to 70000 - 65536 = 4464, so the cylinder is held at
    // 65535 instead.
    const std::string image = machine.addDisk(g);
    fixture::writeSector(image, 0, fixture::bootRecord({fixture::slotChs(0x83, 0, 0, 0, 70000, 10)}));
    machine.start();
    const std::string err = stderrOf([] { EXPECT_EQ(discoverPartitions(), 0); });
    EXPECT_EQ(err.substr(0, err.find('\n') + 1), "KALVORN Read error, Disk(1) Cyl(65535), Head(0), Sector(1-1)\n");
    ASSERT_EQ(ThePartitionTable.count, 2);
    EXPECT_EQ(partitionEntry(2).startCylinder, 65535);
    EXPECT_EQ(partitionEntry(2).recordState, RecordState::NotValid);
    // The linear start keeps the slot's full value even though the cylinder had to be capped, so
    // here the two forms no longer name the same sector.
    EXPECT_EQ(partitionEntry(2).startLinear, 70000u);
}

}  // namespace
