/*
 * Checks the steps that bring a disk into use: counting the disks, requesting a handle, reading
 * the geometry and releasing the handle. Each test writes a machine file, in which keys such as
 * openRc make one platform call fail, and then looks at the result, the message, ReturnCode and
 * what is left in the DiskInfo. The geometry is read through the handle, so openDisk comes first.
 * Tests that skip openWithGeometry set disk.number themselves, since the calls and messages depend
 * on it.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/unit/disk_test_machine.h"

namespace {

using disktest::startMachine;
using disktest::stderrOf;

const std::string& AccessBlock = texts::DiskLockedReasons;

class DiskTableTest : public testing::Test {
protected:
    void TearDown() override { disktest::stopMachine(); }

    // A machine of `count` small disks; `diskKeys` go into disk `special`.
    std::string machine(unsigned count, unsigned special = 0, const std::string& diskKeys = "",
                        const std::string& topKeys = "") {
        machinefile::Machine m;
        for (unsigned n = 1; n <= count; ++n) {
            const std::string image = "d" + std::to_string(n) + ".img";
            // 16 * 63 * 4 sectors match the geometry reported below.
            fixture::createImage(dir.file(image), 16 * 63 * 4);
            m.disks.push_back(machinefile::diskOf(image).geometry(4, 16, 63));
        }
        nlohmann::json json = machinefile::toJson(m);
        // Disks count from 1 and the JSON array from 0. The default special of 0 selects no disk,
        // and the test keeps the index inside the array.
        if (special >= 1 && special <= count) machinefile::mergeKeys(json["disks"][special - 1], diskKeys);
        machinefile::mergeKeys(json, topKeys);
        return json.dump();
    }

    harness::TempDir dir;
};

TEST_F(DiskTableTest, CountsTheMachinesDisks) {
    startMachine(dir, machine(3));
    // A value the machine cannot produce, so a count that was not written would show.
    uint16_t count = 99;
    EXPECT_EQ(countPhysicalDisks(&count), 0);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(ReturnCode, 0);
}

TEST_F(DiskTableTest, FailedCountIsFatalAndLeavesZero) {
    startMachine(dir, machine(2, 0, "", "\"diskCountRc\": 8"));
    uint16_t count = 99;
    // The caller gets the platform's own code 8, while ReturnCode rises to 12, above the 4 that a
    // failure on a single disk leaves.
    const std::string err = stderrOf([&] { EXPECT_EQ(countPhysicalDisks(&count), 8); });
    EXPECT_EQ(err, "KALVORN Unable to get number of disks installed, DosPhysicalDisk failed with 8\n");
    EXPECT_EQ(count, 0);
    EXPECT_EQ(ReturnCode, 12);
}

TEST_F(DiskTableTest, HandleRequestNamesTwoDigitDisks) {
    // The platform answers only a parameter "12:" with its zero byte for disk 12.
    startMachine(dir, machine(12));
    DiskInfo& disk = TheDiskTable.disks[11];
    // The slot is index 11. The number is what goes into the request.
    disk.number = 12;
    EXPECT_EQ(openDisk(disk), 0);
    EXPECT_NE(disk.ioctlHandle, 0u);
    EXPECT_EQ(ReturnCode, 0);
}

TEST_F(DiskTableTest, FailedHandleRequestKeepsTheFormerHandle) {
    // The override sits on disk 2 alone, and the request has to name that disk to meet it.
    startMachine(dir, machine(3, 2, "\"openRc\": 108"));
    DiskInfo& disk = TheDiskTable.disks[1];
    disk.number = 2;
    disk.ioctlHandle = 0;
    const std::string err = stderrOf([&] { EXPECT_EQ(openDisk(disk), 4); });
    EXPECT_EQ(err, std::string("KALVORN Unable to access Disk 2, DosPhysicalDisk failed with 108\n") + AccessBlock);
    EXPECT_EQ(disk.ioctlHandle, 0u);
    EXPECT_EQ(ReturnCode, 4);
}

TEST_F(DiskTableTest, GeometryFillsTheTrackTableOnce) {
    startMachine(dir, machine(1));
    DiskInfo& disk = TheDiskTable.disks[0];
    disk.number = 1;
    // A stale count, to show that a successful read of the geometry starts the errors from 0.
    disk.errorCount = 7;
    ASSERT_EQ(openDisk(disk), 0);
    ASSERT_EQ(readDiskGeometry(disk), 0);
    EXPECT_EQ(disk.geometry.cylinders, 4);
    EXPECT_EQ(disk.geometry.heads, 16);
    EXPECT_EQ(disk.geometry.sectorsPerTrack, 63);
    EXPECT_EQ(disk.bytesPerSector, 512);
    EXPECT_EQ(disk.errorCount, 0u);
    for (unsigned i = 0; i < 63; ++i) {
        // Entry i describes sector i + 1, because sectors of a track count from 1.
        EXPECT_EQ(unsigned{disk.trackLayout.TrackTable[i].usSectorNumber}, i + 1) << i;
        EXPECT_EQ(unsigned{disk.trackLayout.TrackTable[i].usSectorSize}, 512) << i;
    }
    // The table is filled only as far as the track goes, so the 64th entry stays empty on a disk
    // of 63 sectors.
    EXPECT_EQ(unsigned{disk.trackLayout.TrackTable[63].usSectorNumber}, 0);
    EXPECT_EQ(ReturnCode, 0);
}

TEST_F(DiskTableTest, FailedGeometryKeepsTheFormerValues) {
    startMachine(dir, machine(1, 1, "\"geometryRc\": 21"));
    DiskInfo& disk = TheDiskTable.disks[0];
    disk.number = 1;
    ASSERT_EQ(openDisk(disk), 0);
    // Recognisable values that must survive, since a failed request may not leave a half-replaced
    // geometry behind.
    disk.geometry = {7, 3, 5};
    disk.errorCount = 9;
    const std::string err = stderrOf([&] { EXPECT_EQ(readDiskGeometry(disk), 4); });
    EXPECT_EQ(err, std::string("KALVORN Unable to access Hard Disk 1, DosDevIOCtl failed with 21\n") + AccessBlock);
    EXPECT_EQ(disk.geometry.cylinders, 7);
    EXPECT_EQ(disk.geometry.heads, 3);
    EXPECT_EQ(disk.geometry.sectorsPerTrack, 5);
    EXPECT_EQ(disk.errorCount, 9u);
    EXPECT_EQ(unsigned{disk.trackLayout.TrackTable[0].usSectorNumber}, 0);
    EXPECT_EQ(ReturnCode, 4);
}

struct UnaddressableCase {
    unsigned heads;
    unsigned sectorsPerTrack;
};

// The track table has room for 64 sectors, so 65 and 255 do not fit, and a disk with no heads or
// no sectors has nothing to address. The platform call itself succeeds here; the reported values
// are what is refused.
TEST_F(DiskTableTest, RefusesGeometriesTheTrackPacketCannotAddress) {
    const UnaddressableCase cases[] = {{16, 65}, {16, 0}, {0, 63}, {255, 255}};
    for (const UnaddressableCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.heads << " heads, " << c.sectorsPerTrack << " sectors");
        fixture::createImage(dir.file("odd.img"), 20000);
        // Starting anew each round empties the table and clears ReturnCode, so both checks at the
        // end belong to this round.
        startMachine(dir, disktest::oneDiskMachine("odd.img", 4, c.heads, c.sectorsPerTrack));
        DiskInfo& disk = TheDiskTable.disks[0];
        disk.number = 1;
        ASSERT_EQ(openDisk(disk), 0);
        const std::string err = stderrOf([&] { EXPECT_EQ(readDiskGeometry(disk), 4); });
        EXPECT_EQ(err, "KALVORN Unable to use Hard Disk 1, it reports " + std::to_string(c.heads) + " heads and " +
                           std::to_string(c.sectorsPerTrack) + " sectors per track\n" + texts::GeometryReasons);
        // The refused geometry is not stored, not even in part.
        EXPECT_EQ(disk.geometry.sectorsPerTrack, 0);
        EXPECT_EQ(ReturnCode, 4);
    }
}

TEST_F(DiskTableTest, SixtyFourSectorsPerTrackStillFitThePacket) {
    fixture::createImage(dir.file("wide.img"), 16 * 64 * 2);
    startMachine(dir, disktest::oneDiskMachine("wide.img", 2, 16, 64));
    DiskInfo& disk = disktest::openWithGeometry(1);
    // 64 is the largest track accepted, and its last sector takes index 63.
    EXPECT_EQ(unsigned{disk.trackLayout.TrackTable[63].usSectorNumber}, 64);
}

TEST_F(DiskTableTest, FailedReleaseOnlyWarns) {
    startMachine(dir, machine(1, 1, "\"closeRc\": 6"));
    DiskInfo& disk = disktest::openWithGeometry(1);
    const uint32_t handle = disk.ioctlHandle;
    const std::string err = stderrOf([&] { EXPECT_EQ(closeDisk(disk), 4); });
    EXPECT_EQ(err, "KALVORN Warning, return code 6 from DosPhysicalDisk when freeing IOCTL handle\n");
    // After a failed release the handle is kept as it was, and the run goes on with a warning.
    EXPECT_EQ(disk.ioctlHandle, handle);
    EXPECT_EQ(ReturnCode, 4);
}

TEST_F(DiskTableTest, ReleasedHandleNoLongerReads) {
    startMachine(dir, machine(1));
    DiskInfo& disk = disktest::openWithGeometry(1);
    EXPECT_EQ(closeDisk(disk), 0);
    EXPECT_EQ(ReturnCode, 0);
    // The same handle now names nothing: a second release fails.
    const std::string err = stderrOf([&] { EXPECT_EQ(closeDisk(disk), 4); });
    // Looks for the wording alone, because the platform's code for an unknown handle is not the
    // point here.
    EXPECT_NE(err.find("when freeing IOCTL handle"), std::string::npos);
}

}  // namespace
