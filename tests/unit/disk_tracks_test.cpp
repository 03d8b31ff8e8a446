/*
 * Checks that readTracks and writeTracks cut a run of sectors into one request per track, and how
 * they report and count failures. The machine file plants faults at chosen sectors. Since a fault
 * fails the whole request it lies in, the message reveals where that request began and ended.
 * Counted errors add up in the disk's errorCount until the run is ended with code 12, while system
 * errors and malformed addresses leave the count alone. Expected data is read straight from the
 * image file.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "disk/tracks.h"
#include "tests/unit/disk_test_machine.h"

namespace {

using disktest::fault;
using disktest::startMachine;
using disktest::stderrOf;

// Valid cylinders are 0 to 9, so the tests use this constant itself as the first address beyond
// the disk.
constexpr unsigned Cylinders = 10;
constexpr unsigned Heads = 16;
constexpr unsigned SectorsPerTrack = 63;
constexpr uint32_t Seed = 77;

const fixture::Geometry Geometry{Cylinders, Heads, SectorsPerTrack};

const std::string& LimitBlock = texts::BeyondTheLimit;

// The text for failures that are not blamed on a sector. It names the disk and the return code but
// no address, unlike the read and write errors.
std::string systemErrorBlock(unsigned rc) {
    return "KALVORN Hard Disk 1 access system error, DosDevIOCtl failed with " + std::to_string(rc) + "\n" +
           texts::SystemErrorReasons;
}

// A patterned disk of 10 cylinders, 16 heads and 63 sectors per track.
class TracksTest : public testing::Test {
protected:
    // Prepares only the image. The machine is started by each test through start(), because the
    // faults have to be in the machine file beforehand.
    void SetUp() override {
        image = dir.file("disk.img");
        fixture::createImage(image, uint64_t{Cylinders} * Heads * SectorsPerTrack);
        fixture::fillPattern(image, 0, uint64_t{Cylinders} * Heads * SectorsPerTrack, Seed);
    }
    void TearDown() override { disktest::stopMachine(); }

    // May be called again within a test: it empties the tables and reads the geometry anew, so
    // errorCount begins at 0 each time.
    DiskInfo& start(const std::string& faults = "") {
        startMachine(dir, disktest::oneDiskMachine("disk.img", Cylinders, Heads, SectorsPerTrack,
                                                   faults.empty() ? "" : "\"faults\": [" + faults + "]"));
        return disktest::openWithGeometry(1);
    }

    std::vector<uint8_t> onImage(unsigned cylinder, unsigned head, unsigned sector, unsigned count) {
        return fixture::readBytes(image, fixture::linearOf(Geometry, cylinder, head, sector) * 512,
                                  uint64_t{count} * 512);
    }

    // Both numbers count sectors of the buffer from 0, not disk sectors from 1. A count of 0 gives
    // an empty vector.
    static std::vector<uint8_t> part(const std::vector<uint8_t>& buffer, unsigned fromSector, unsigned count) {
        return {buffer.begin() + fromSector * 512, buffer.begin() + (fromSector + count) * 512};
    }

    harness::TempDir dir;
    std::string image;
};

TEST_F(TracksTest, HundredSectorsSplitIntoTwoPiecesAtTheTrackEnd) {
    DiskInfo& disk = start();
    std::vector<uint8_t> buffer(100 * 512);
    EXPECT_EQ(readTracks(disk, 2, 3, 10, 100, buffer.data()), 0);
    // Sectors 10 to 63 of head 3 are 54. The remaining 46 start at sector 1 of head 4.
    EXPECT_EQ(part(buffer, 0, 54), onImage(2, 3, 10, 54));
    EXPECT_EQ(part(buffer, 54, 46), onImage(2, 4, 1, 46));
    EXPECT_EQ(ReturnCode, 0);
    EXPECT_EQ(disk.errorCount, 0u);
}

TEST_F(TracksTest, FailingPieceIsNamedByItsOwnAddress) {
    // A fault anywhere in a piece fails the whole piece, so the message
    // shows where each piece begins and ends.
    struct Case {
        unsigned head, sector;
        const char* line;
        // How many sectors the pieces ahead of the failing one have already delivered.
        unsigned sectorsBefore;
    };
    // The faults sit on the last sector of the first piece, then on the last and the first of the
    // second. The last two give the same line, which shows that the piece is reported and not the
    // faulty sector.
    const Case cases[] = {
        {3, 63, "KALVORN Read error, Disk(1) Cyl(2), Head(3), Sector(10-63), rc=23\n", 0},
        {4, 46, "KALVORN Read error, Disk(1) Cyl(2), Head(4), Sector(1-46), rc=23\n", 54},
        {4, 1, "KALVORN Read error, Disk(1) Cyl(2), Head(4), Sector(1-46), rc=23\n", 54},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        DiskInfo& disk = start(fault("read", 2, c.head, c.sector, 23, 11));
        std::vector<uint8_t> buffer(100 * 512, 0xEE);
        const std::string err = stderrOf([&] { EXPECT_EQ(readTracks(disk, 2, 3, 10, 100, buffer.data()), 4); });
        EXPECT_EQ(err, c.line);
        // What arrived before the failure stays in the buffer, and the failed piece leaves its
        // part untouched.
        EXPECT_EQ(part(buffer, 0, c.sectorsBefore), onImage(2, 3, 10, c.sectorsBefore));
        EXPECT_EQ(part(buffer, c.sectorsBefore, 1), std::vector<uint8_t>(512, 0xEE));
        EXPECT_EQ(disk.errorCount, 1u);
        EXPECT_EQ(ReturnCode, 4);
    }
}

TEST_F(TracksTest, WholeTrackIsOneRequest) {
    // The fault is on the last sector. If the track were read in smaller steps, the message would
    // not begin at sector 1.
    DiskInfo& disk = start(fault("read", 5, 7, 63, 23, 11));
    std::vector<uint8_t> buffer(63 * 512);
    const std::string err = stderrOf([&] { EXPECT_EQ(readTracks(disk, 5, 7, 1, 63, buffer.data()), 4); });
    EXPECT_EQ(err, "KALVORN Read error, Disk(1) Cyl(5), Head(7), Sector(1-63), rc=23\n");
    // The packet still holds the last request. Its first sector is an index into the track table,
    // so sector 1 is 0.
    EXPECT_EQ(unsigned{disk.trackLayout.usFirstSector}, 0);
    EXPECT_EQ(unsigned{disk.trackLayout.cSectors}, 63);
}

TEST_F(TracksTest, LastSectorOfACylinderLeadsToHeadZeroOfTheNext) {
    DiskInfo& disk = start(fault("read", 2, 0, 1, 23, 11));
    std::vector<uint8_t> buffer(64 * 512);
    // 63 sectors end on the last sector of cylinder 1, so the fault at the start of cylinder 2 is
    // not met. The 64th sector below runs into it.
    EXPECT_EQ(readTracks(disk, 1, 15, 1, 63, buffer.data()), 0);
    EXPECT_EQ(part(buffer, 0, 63), onImage(1, 15, 1, 63));
    const std::string err = stderrOf([&] { EXPECT_EQ(readTracks(disk, 1, 15, 1, 64, buffer.data()), 4); });
    EXPECT_EQ(err, "KALVORN Read error, Disk(1) Cyl(2), Head(0), Sector(1-1), rc=23\n");
}

TEST_F(TracksTest, LongRequestCrossesCylinders) {
    DiskInfo& disk = start();
    // 2021 sectors: 4 finish cylinder 3, 2016 fill cylinders 4 and 5, and the last one is 6/0/1.
    const unsigned count = 2 * Heads * SectorsPerTrack + 5;
    std::vector<uint8_t> buffer(count * 512);
    EXPECT_EQ(readTracks(disk, 3, 15, 60, static_cast<uint16_t>(count), buffer.data()), 0);
    EXPECT_EQ(buffer, onImage(3, 15, 60, count));
}

TEST_F(TracksTest, NothingIsIssuedForZeroSectors) {
    // The fault covers reads and writes of the very sector addressed, so a request that did go out
    // would fail.
    DiskInfo& disk = start(fault("both", 0, 0, 1, 23, 11));
    uint8_t buffer[512] = {};
    EXPECT_EQ(readTracks(disk, 0, 0, 1, 0, buffer), 0);
    EXPECT_EQ(writeTracks(disk, 0, 0, 1, 0, buffer), 0);
    // The count is looked at before the cylinder, so even an address past the disk succeeds when
    // there is nothing to move.
    EXPECT_EQ(readTracks(disk, Cylinders, 0, 1, 0, buffer), 0);
    EXPECT_EQ(disk.errorCount, 0u);
    EXPECT_EQ(ReturnCode, 0);
}

TEST_F(TracksTest, CylinderAtTheLimitIsACountedErrorWithoutRequest) {
    DiskInfo& disk = start();
    std::vector<uint8_t> buffer(3 * 512, 0xEE);
    const std::string readErr = stderrOf([&] { EXPECT_EQ(readTracks(disk, Cylinders, 2, 5, 3, buffer.data()), 4); });
    // The line has no rc, because the disk was not asked. The range is 5 to 5 + 3 - 1 = 7.
    EXPECT_EQ(readErr, std::string("KALVORN Read error, Disk(1) Cyl(10), Head(2), Sector(5-7)\n") + LimitBlock);
    EXPECT_EQ(buffer, std::vector<uint8_t>(3 * 512, 0xEE));
    const std::string writeErr = stderrOf([&] { EXPECT_EQ(writeTracks(disk, 65535, 0, 1, 1, buffer.data()), 4); });
    EXPECT_EQ(writeErr, std::string("KALVORN Write error, Disk(1) Cyl(65535), Head(0), Sector(1-1)\n") + LimitBlock);
    // Reads and writes share one count per disk.
    EXPECT_EQ(disk.errorCount, 2u);
    EXPECT_EQ(ReturnCode, 4);
}

TEST_F(TracksTest, RunPastTheLastCylinderTransfersWhatIsOnTheDisk) {
    DiskInfo& disk = start();
    std::vector<uint8_t> buffer(10 * 512, 0xEE);
    // Four sectors, 60 to 63, remain on the disk. The other six would be 10/0/1 to 10/0/6 and are
    // refused as a piece of their own, so the call answers 4 although part of the data was
    // delivered.
    const std::string err = stderrOf([&] { EXPECT_EQ(readTracks(disk, 9, 15, 60, 10, buffer.data()), 4); });
    EXPECT_EQ(err, std::string("KALVORN Read error, Disk(1) Cyl(10), Head(0), Sector(1-6)\n") + LimitBlock);
    EXPECT_EQ(part(buffer, 0, 4), onImage(9, 15, 60, 4));
    EXPECT_EQ(part(buffer, 4, 6), std::vector<uint8_t>(6 * 512, 0xEE));
    EXPECT_EQ(disk.errorCount, 1u);
}

TEST_F(TracksTest, FirstSectorOffTheTrackIsRefusedUncounted) {
    DiskInfo& disk = start();
    disk.errorCount = MaxDiskErrors;  // an uncounted refusal must not end the run
    std::vector<uint8_t> buffer(2 * 512, 0xEE);
    const std::string zero = stderrOf([&] { EXPECT_EQ(readTracks(disk, 1, 0, 0, 2, buffer.data()), 4); });
    EXPECT_EQ(zero,
              "KALVORN Read error, Disk(1) Cyl(1), Head(0), Sector(0-1)\n"
              "         - This is not a sector of a track, the disk has 63 sectors per track\n" +
                  texts::TableReasonsTerminated);
    // 63 is the last sector of the track. Sector 64 is refused and not carried over to sector 1 of
    // the next head.
    const std::string above = stderrOf([&] { EXPECT_EQ(writeTracks(disk, 1, 0, 64, 2, buffer.data()), 4); });
    EXPECT_EQ(above.substr(0, above.find('\n') + 1), "KALVORN Write error, Disk(1) Cyl(1), Head(0), Sector(64-65)\n");
    EXPECT_EQ(buffer, std::vector<uint8_t>(2 * 512, 0xEE));
    EXPECT_EQ(disk.errorCount, MaxDiskErrors);
    EXPECT_EQ(fixture::readBytes(image, fixture::linearOf(Geometry, 1, 1, 1) * 512, 512), onImage(1, 1, 1, 1));
    EXPECT_EQ(ReturnCode, 4);
}

// The error class that comes with a failure decides its treatment, not the return code, which is
// 31 throughout. Classes 4, 5, 9, 11 and 15 are charged to the sector and counted. The others in
// the table, with 0 and 99 from outside the range 1 to 15, give the system error text.
TEST_F(TracksTest, ErrorClassesDecideWhatIsCounted) {
    struct Case {
        int errorClass;
        bool counted;
    };
    const Case cases[] = {{1, false},  {2, false},  {3, false}, {4, true},   {5, true},  {6, false},
                          {7, false},  {8, false},  {9, true},  {10, false}, {11, true}, {12, false},
                          {13, false}, {14, false}, {15, true}, {0, false},  {99, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "class " << c.errorClass);
        DiskInfo& disk = start(fault("both", 4, 4, 4, 31, c.errorClass));
        uint8_t buffer[512] = {};
        // Two rounds of one read and one write make 4 errors, so the final count shows that both
        // directions are charged each time.
        for (int round = 0; round < 2; ++round) {
            const std::string readErr = stderrOf([&] { EXPECT_EQ(readTracks(disk, 4, 4, 4, 1, buffer), 4); });
            const std::string writeErr = stderrOf([&] { EXPECT_EQ(writeTracks(disk, 4, 4, 4, 1, buffer), 4); });
            if (c.counted) {
                EXPECT_EQ(readErr, "KALVORN Read error, Disk(1) Cyl(4), Head(4), Sector(4-4), rc=31\n");
                EXPECT_EQ(writeErr, "KALVORN Write error, Disk(1) Cyl(4), Head(4), Sector(4-4), rc=31\n");
            } else {
                EXPECT_EQ(readErr, systemErrorBlock(31));
                EXPECT_EQ(writeErr, systemErrorBlock(31));
            }
        }
        EXPECT_EQ(disk.errorCount, c.counted ? 4u : 0u);
        EXPECT_EQ(ReturnCode, 4);
    }
}

TEST_F(TracksTest, WritesLandWhereAddressedAndAreNotReadBack) {
    // A read fault on the very sectors written would show any read-back.
    DiskInfo& disk = start(fault("read", 6, 2, 62, 23, 11));
    std::vector<uint8_t> data(5 * 512);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    const std::vector<uint8_t> before = onImage(6, 2, 50, 30);
    // The five sectors are 62 and 63 of head 2 and 1 to 3 of head 3, so the write also crosses a
    // track end.
    EXPECT_EQ(writeTracks(disk, 6, 2, 62, 5, data.data()), 0);
    EXPECT_EQ(ReturnCode, 0);
    EXPECT_EQ(onImage(6, 2, 62, 5), data);
    // Neighbours on both sides are untouched.
    const std::vector<uint8_t> after = onImage(6, 2, 50, 30);
    // The 30 sectors from sector 50 divide into 12 before the write, 5 written and 13 after it.
    EXPECT_EQ(part(after, 0, 12), part(before, 0, 12));
    EXPECT_EQ(part(after, 17, 13), part(before, 17, 13));
}

// Past the last of 65535 cylinders no address reaches; a sector there that
// the disk still holds is never called beyond it, one the disk lacks is.
TEST(TracksPastTheLastCylinder, SectorsOnTheDiskAreNotCalledBeyondIt) {
    harness::TempDir dir;
    // One sector more than the geometry of 65535 * 1 * 1 covers. It would be cylinder 65535, while
    // the highest valid cylinder is 65534.
    fixture::createImage(dir.file("disk.img"), 65536);
    startMachine(dir, disktest::oneDiskMachine("disk.img", 65535, 1, 1));
    DiskInfo& disk = disktest::openWithGeometry(1);
    // The total includes the extra sector, and this is what lets the message tell "on the disk"
    // from "beyond the disk".
    EXPECT_EQ(disk.totalSectors, 65536u);
    EXPECT_EQ(disk.logicalSectorSize, 512u);
    uint8_t buffer[512] = {};
    std::string err = stderrOf([&] { EXPECT_EQ(readTracks(disk, 65535, 0, 1, 1, buffer), 4); });
    EXPECT_EQ(err,
              "KALVORN Read error, Disk(1) Cyl(65535), Head(0), Sector(1-1)\n"
              "         - This is on the disk but past the 65535 cylinders that KALVORN can address\n"
              "  Action\n"
              "    Processing terminated\n");
    // The sector exists, but the refusal is counted like any other address past the limit.
    EXPECT_EQ(disk.errorCount, 1u);

    // Now the image ends with the last cylinder, so the same address gets the usual text. The
    // machine is started again to take up the new size.
    fixture::createImage(dir.file("disk.img"), 65535);
    startMachine(dir, disktest::oneDiskMachine("disk.img", 65535, 1, 1));
    DiskInfo& whole = disktest::openWithGeometry(1);
    err = stderrOf([&] { EXPECT_EQ(writeTracks(whole, 65535, 0, 1, 1, buffer), 4); });
    EXPECT_EQ(err, std::string("KALVORN Write error, Disk(1) Cyl(65535), Head(0), Sector(1-1)\n") + LimitBlock);
    // There is no fixture here to do this after the test.
    disktest::stopMachine();
}

// Adds nothing but the name: GoogleTest runs suites whose names end in DeathTest ahead of the
// others.
class TracksDeathTest : public TracksTest {};

TEST_F(TracksDeathTest, HundredCountedErrorsAreTakenTheNextEndsTheRun) {
    DiskInfo& disk = start(fault("both", 1, 1, 1, 23, 11));
    uint8_t buffer[512] = {};
    testing::internal::CaptureStderr();
    // 50 rounds of two errors bring the count to exactly 100, and each of them still returns 4 to
    // the caller.
    for (unsigned i = 0; i < 50; ++i) {
        EXPECT_EQ(readTracks(disk, 1, 1, 1, 1, buffer), 4);
        EXPECT_EQ(writeTracks(disk, Cylinders, 0, 1, 1, buffer), 4);  // beyond the limit counts too
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(disk.errorCount, 100u);

    // EXPECT_EXIT runs the call in a child process, so the count here stays at 100 and each of the
    // three calls is the 101st error. The anchored pattern also demands that the stop line is the
    // only output, without the usual read or write error before it.
    EXPECT_EXIT(readTracks(disk, 1, 1, 1, 1, buffer), testing::ExitedWithCode(12),
                "^KALVORN Processing stopped for Disk\\(1\\), too many Read Errors\n$");
    EXPECT_EXIT(writeTracks(disk, 1, 1, 1, 1, buffer), testing::ExitedWithCode(12),
                "^KALVORN Processing stopped for Disk\\(1\\), too many Write Errors\n$");
    // An address beyond the limit ends the run as well, although no request goes to the disk.
    EXPECT_EXIT(readTracks(disk, Cylinders, 0, 1, 1, buffer), testing::ExitedWithCode(12),
                "^KALVORN Processing stopped for Disk\\(1\\), too many Read Errors\n$");
}

TEST_F(TracksDeathTest, SystemErrorsNeverEndTheRun) {
    DiskInfo& disk = start(fault("read", 1, 1, 1, 108, 10));
    // At this value one counted error would end the process, so getting through 150 failures
    // proves that class 10 is not counted.
    disk.errorCount = MaxDiskErrors;
    uint8_t buffer[512] = {};
    const std::string err = stderrOf([&] {
        for (int i = 0; i < 150; ++i) EXPECT_EQ(readTracks(disk, 1, 1, 1, 1, buffer), 4);
    });
    EXPECT_EQ(disk.errorCount, MaxDiskErrors);
    // Compares the first block only, as the captured text repeats it for each failure.
    EXPECT_EQ(err.substr(0, systemErrorBlock(108).size()), systemErrorBlock(108));
}

TEST_F(TracksTest, CountsAreKeptPerDisk) {
    fixture::createImage(dir.file("second.img"), uint64_t{Cylinders} * Heads * SectorsPerTrack);
    machinefile::Machine two;
    for (const char* image : {"disk.img", "second.img"}) {
        two.disks.push_back(machinefile::diskOf(image).geometry(Cylinders, Heads, SectorsPerTrack));
    }
    startMachine(dir, machinefile::machineText(two));
    // Both disks belong to one machine, so neither may be opened by starting another, which would
    // empty the table.
    DiskInfo& first = disktest::openWithGeometry(1);
    DiskInfo& second = disktest::openWithGeometry(2);
    uint8_t buffer[512] = {};
    const std::string err = stderrOf([&] { EXPECT_EQ(readTracks(second, Cylinders, 0, 1, 1, buffer), 4); });
    EXPECT_EQ(err.substr(0, err.find('\n') + 1), "KALVORN Read error, Disk(2) Cyl(10), Head(0), Sector(1-1)\n");
    EXPECT_EQ(second.errorCount, 1u);
    // The allowance is held per disk, so a failing disk does not use up that of its neighbour.
    EXPECT_EQ(first.errorCount, 0u);
}

}  // namespace
