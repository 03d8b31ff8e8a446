/*
 * Checks how a sector counted from a partition's start becomes a cylinder, head and sector, and
 * that transfers land there. The first group calls mapPartitionSector on entries built by hand,
 * with no machine behind them. The second reads and writes through a simulated disk and compares
 * the buffers with the image file. ReturnCode is process-wide, so a test or loop that provokes a
 * refusal must clear it before the next check of it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "partitions/partition_sectors.h"
#include "tests/unit/disk_test_machine.h"

namespace {

using disktest::stderrOf;

const std::string& NoFurtherAccess = texts::NoFurtherAccess;

// A partition entry on a disk of the given geometry, without a machine.
struct Placed {
    DiskInfo disk{};
    PartitionEntry entry{};
    // A sectorCount of 0 switches the size check off, so the translation cases can ask for sectors
    // at will.
    Placed(uint16_t heads, uint16_t sectorsPerTrack, uint16_t cylinder, uint16_t head, uint16_t sector,
           uint32_t sectorCount = 0) {
        disk.number = 1;
        // The 1000 cylinders do not bound the translation: a case below starts at cylinder 1023
        // and is accepted.
        disk.geometry = {1000, heads, sectorsPerTrack};
        disk.bytesPerSector = 512;
        entry.number = 3;
        // Points into this same object. A copied Placed would still point at the disk of the
        // original.
        entry.disk = &disk;
        entry.startCylinder = cylinder;
        entry.startHead = head;
        entry.startSector = sector;
        entry.sectorCount = sectorCount;
    }
};

class PartitionSectorsTest : public testing::Test {
protected:
    void SetUp() override { ReturnCode = 0; }
    void TearDown() override { ReturnCode = 0; }
};

struct MapCase {
    uint16_t heads;
    uint16_t startCylinder, startHead, startSector;
    uint32_t relative;
    uint16_t cylinder, head, sector;
};

// Works from the start address upwards: sector 945 from 0/1/1 on 16 heads is 15 full tracks, so
// head 1 + 15 = 16 carries to cylinder 1, head 0, sector 1. From 5/3/10, sector 53 is the last of
// the track (63) and 54 moves to head 4.
TEST_F(PartitionSectorsTest, TranslatesWithOneCarryPerField) {
    const MapCase cases[] = {
        {16, 0, 1, 1, 0, 0, 1, 1},     {16, 0, 1, 1, 62, 0, 1, 63},    {16, 0, 1, 1, 63, 0, 2, 1},
        {16, 0, 1, 1, 944, 0, 15, 63}, {16, 0, 1, 1, 945, 1, 0, 1},    {16, 5, 3, 10, 53, 5, 3, 63},
        {16, 5, 3, 10, 54, 5, 4, 1},   {255, 7, 254, 1, 63, 8, 0, 1},  {255, 7, 254, 63, 0, 7, 254, 63},
        {255, 7, 254, 63, 1, 8, 0, 1}, {255, 0, 0, 1, 16065, 1, 0, 1}, {255, 1023, 0, 1, 0, 1023, 0, 1},
    };
    for (const MapCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "start " << c.startCylinder << "/" << c.startHead << "/" << c.startSector
                                        << " on " << c.heads << " heads, sector " << c.relative);
        Placed p(c.heads, 63, c.startCylinder, c.startHead, c.startSector);
        DiskAddress a{};
        EXPECT_EQ(mapPartitionSector(p.entry, c.relative, 1, &a), 0);
        EXPECT_EQ(a.cylinder, c.cylinder);
        EXPECT_EQ(a.head, c.head);
        EXPECT_EQ(a.sector, c.sector);
    }
    EXPECT_EQ(ReturnCode, 0);
}

TEST_F(PartitionSectorsTest, BoundsCheckNamesTheFirstSectorOfTheRequest) {
    Placed p(255, 63, 0, 1, 1, 1000);
    DiskAddress a{};
    // 937 + 63 = 1000 just fits the partition.
    EXPECT_EQ(mapPartitionSector(p.entry, 937, 63, &a), 0);
    // A request for no sectors may begin right at the end, because 1000 + 0 does not exceed 1000.
    EXPECT_EQ(mapPartitionSector(p.entry, 1000, 0, &a), 0);
    EXPECT_EQ(ReturnCode, 0);
    // 938 + 63 = 1001 is one too many. The message gives 938, where the request begins, and not
    // the sector that falls outside.
    const std::string err = stderrOf([&] { EXPECT_EQ(mapPartitionSector(p.entry, 938, 63, &a), 4); });
    EXPECT_EQ(err, std::string("KALVORN Trying to access sector 938 but partition 3 only has 1000 sectors\n") +
                       NoFurtherAccess);
    EXPECT_EQ(ReturnCode, 4);
    // The sum is taken whole: a request near 2^32 does not wrap into range.
    const std::string wrap = stderrOf([&] { EXPECT_EQ(mapPartitionSector(p.entry, 0xFFFFFFF0u, 0x20, &a), 4); });
    // Cut to 32 bits, 0xFFFFFFF0 + 0x20 would be 16 and pass the check.
    EXPECT_EQ(wrap.substr(0, wrap.find('\n') + 1),
              "KALVORN Trying to access sector 4294967280 but partition 3 only has 1000 sectors\n");
}

TEST_F(PartitionSectorsTest, EntryWithoutSizeAcceptsAnySector) {
    Placed p(255, 63, 0, 0, 1, 0);
    DiskAddress a{};
    EXPECT_EQ(mapPartitionSector(p.entry, 100000000, 0xFFFFFFFF, &a), 0);
    // 16065 is 255 heads of 63 sectors, so the result is cylinder 6224, far past the disk's 1000.
    // Without a size, the end of the disk is left to the transfer to find.
    EXPECT_EQ(a.cylinder, 100000000 / 16065);
    EXPECT_EQ(ReturnCode, 0);
}

// The cylinder is a 16-bit field, so 65536 would fold to 0 and address the start of the disk.
TEST_F(PartitionSectorsTest, CylinderPast65535IsRefusedNotFolded) {
    Placed p(16, 63, 60000, 0, 1, 0);
    // The nines show that a refusal leaves the caller's address as it was.
    DiskAddress a{9, 9, 9};
    // 5536 cylinders of 1008 sectors from cylinder 60000 reach 65536.
    const std::string err = stderrOf([&] { EXPECT_EQ(mapPartitionSector(p.entry, 5536u * 1008u, 1, &a), 4); });
    EXPECT_EQ(err,
              std::string("KALVORN Trying to access sector 5580288 of partition 3, which lies beyond cylinder 65535 "
                          "of Disk(1)\n") +
                  NoFurtherAccess);
    EXPECT_EQ(a.cylinder, 9);
    EXPECT_EQ(ReturnCode, 4);
    ReturnCode = 0;
    // One sector less is the last sector of cylinder 65535, the highest that the field can hold.
    EXPECT_EQ(mapPartitionSector(p.entry, 5536u * 1008u - 1, 1, &a), 0);
    EXPECT_EQ(a.cylinder, 65535);
}

TEST_F(PartitionSectorsTest, StartOffTheGeometryIsRefused) {
    struct Case {
        uint16_t head, sector;
    };
    // With 16 heads and 63 sectors, heads run from 0 to 15 and sectors from 1 to 63. Each pair
    // breaks just one of these ranges.
    const Case cases[] = {{0, 0}, {0, 64}, {16, 1}, {63, 63}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "head " << c.head << " sector " << c.sector);
        // Sector 0 lies well inside the 5000 sectors, so the size check cannot be what refuses.
        Placed p(16, 63, 4, c.head, c.sector, 5000);
        DiskAddress a{};
        const std::string err = stderrOf([&] { EXPECT_EQ(mapPartitionSector(p.entry, 0, 1, &a), 4); });
        EXPECT_EQ(err, "KALVORN Partition 3 starts at Cyl(4), Head(" + std::to_string(c.head) + "), Sector(" +
                           std::to_string(c.sector) + "), which is not on Disk(1)\n" + NoFurtherAccess);
        EXPECT_EQ(ReturnCode, 4);
        // Cleared so that the next round sees its own code and not this one's.
        ReturnCode = 0;
    }
}

// The same through a real disk: what is read and written is where the
// translation says, and refusals move nothing.
class PartitionTransferTest : public testing::Test {
protected:
    static constexpr unsigned Cylinders = 8, Heads = 16, SectorsPerTrack = 63;

    void SetUp() override {
        image = dir.file("disk.img");
        fixture::createImage(image, Cylinders * Heads * SectorsPerTrack);
        fixture::fillPattern(image, 0, Cylinders * Heads * SectorsPerTrack, 5);
        disktest::startMachine(dir, disktest::oneDiskMachine("disk.img", Cylinders, Heads, SectorsPerTrack));
        // Must follow startMachine, which empties the disk table before it starts the new machine.
        disk = &disktest::openWithGeometry(1);
        entry.number = 2;
        entry.disk = disk;
        entry.startCylinder = 5;
        entry.startHead = 3;
        entry.startSector = 10;
        entry.sectorCount = 200;
    }
    void TearDown() override { disktest::stopMachine(); }

    // Reads the image file directly, so the expected bytes do not pass through the code under
    // test.
    std::vector<uint8_t> onImage(uint64_t linear, unsigned count) {
        return fixture::readBytes(image, linear * 512, uint64_t{count} * 512);
    }

    harness::TempDir dir;
    std::string image;
    DiskInfo* disk = nullptr;
    PartitionEntry entry{};
    const fixture::Geometry geometry{Cylinders, Heads, SectorsPerTrack};
};

TEST_F(PartitionTransferTest, ReadsAndWritesAcrossTracksFromAMidTrackStart) {
    const uint64_t start = fixture::linearOf(geometry, 5, 3, 10);
    std::vector<uint8_t> buffer(120 * 512);
    // Sector 50 is 5/3/60, so the 120 sectors fall into 4 on head 3, 63 on head 4 and 53 on head
    // 5.
    EXPECT_EQ(readPartitionSectors(entry, 50, 120, buffer.data()), 0);
    EXPECT_EQ(buffer, onImage(start + 50, 120));

    std::vector<uint8_t> data(80 * 512);
    // 512 is no multiple of 251, so each sector starts 10 values further on and swapped sectors
    // would show.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 251);
    const std::vector<uint8_t> neighbours = onImage(start + 119, 1);
    // 120 + 80 = 200 ends exactly at the partition's last sector.
    EXPECT_EQ(writePartitionSectors(entry, 120, 80, data.data()), 0);
    EXPECT_EQ(onImage(start + 120, 80), data);
    EXPECT_EQ(onImage(start + 119, 1), neighbours);
    EXPECT_EQ(ReturnCode, 0);
}

TEST_F(PartitionTransferTest, RefusedRequestsTransferNothing) {
    const uint64_t start = fixture::linearOf(geometry, 5, 3, 10);
    // These ten sectors are inside the partition. They must stay unchanged too, because a request
    // that overruns is refused whole and not shortened.
    const std::vector<uint8_t> before = onImage(start + 190, 10);
    std::vector<uint8_t> data(20 * 512, 0x5A);
    const std::string err = stderrOf([&] { EXPECT_EQ(writePartitionSectors(entry, 190, 20, data.data()), 4); });
    EXPECT_EQ(err.substr(0, err.find('\n') + 1),
              "KALVORN Trying to access sector 190 but partition 2 only has 200 sectors\n");
    EXPECT_EQ(onImage(start + 190, 10), before);
    // The refusal comes before the disk is asked, so it does not use up the disk's error
    // allowance.
    EXPECT_EQ(disk->errorCount, 0u);
    EXPECT_EQ(ReturnCode, 4);
}

TEST_F(PartitionTransferTest, ZeroCountInsideThePartitionIsDone) {
    std::vector<uint8_t> buffer(512, 0xEE);
    // The buffer keeps its filling, which shows that no sector was moved.
    EXPECT_EQ(readPartitionSectors(entry, 199, 0, buffer.data()), 0);
    EXPECT_EQ(buffer, std::vector<uint8_t>(512, 0xEE));
    EXPECT_EQ(ReturnCode, 0);
}

TEST_F(PartitionTransferTest, SizelessEntryFailsBeyondTheDiskInTheTransfer) {
    // With no size to check, the translation succeeds and yields 8/3/10. The track layer then
    // refuses it, and counts it as a disk error.
    entry.sectorCount = 0;
    std::vector<uint8_t> buffer(512);
    // Cylinder 5 + 3 = 8 is the first cylinder past the disk.
    const std::string err =
        stderrOf([&] { EXPECT_EQ(readPartitionSectors(entry, 3 * Heads * SectorsPerTrack, 1, buffer.data()), 4); });
    EXPECT_EQ(err.substr(0, err.find('\n') + 1), "KALVORN Read error, Disk(1) Cyl(8), Head(3), Sector(10-10)\n");
    EXPECT_EQ(disk->errorCount, 1u);
}

}  // namespace
