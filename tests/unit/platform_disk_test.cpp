// Track requests through DosPhysicalDisk and DosDevIOCtl on image files:
// where the bytes come from, what is refused, and when a disk is written.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "machine_state.h"
#include "platform/os2.h"
#include "tests/support/harness.h"

namespace {

// Bytes per sector in the images and in the track tables; buffer lengths and file offsets below
// are multiples of it.
constexpr uint32_t Sector = 512;

// Every byte of sector n is (n * 7 + offset) mod 251, so that a sector read
// from the wrong place, or shifted, is seen.
std::string patternedImage(uint32_t sectors) {
    // Sized in full first, with the product taken in size_t, so the loops only fill in bytes.
    std::string bytes(size_t{sectors} * Sector, '\0');
    for (uint32_t s = 0; s < sectors; ++s) {
        for (uint32_t i = 0; i < Sector; ++i) {
            // Sector 1 starts with 7 and sector 2 with 14. As 251 is prime, two sectors look alike
            // only when their numbers differ by a multiple of 251, more than the images whose
            // contents are compared hold.
            bytes[size_t{s} * Sector + i] = static_cast<char>((s * 7 + i) % 251);
        }
    }
    return bytes;
}

// Counts sectors from 0, as linear offsets do. It cuts the expected bytes out of the copy in
// memory, not out of the file under test.
std::string sectorsOf(const std::string& image, uint64_t first, uint32_t count) {
    return image.substr(first * Sector, size_t{count} * Sector);
}

// Describes one piece of a track. The first sector is given as an index into the table, from 0,
// while the table numbers sectors from 1, so sector 5 is index 4.
TRACKLAYOUT trackLayout(uint16_t cylinder, uint16_t head, uint16_t firstIndex, uint16_t count,
                        uint16_t sectorsPerTrack) {
    TRACKLAYOUT layout {};
    layout.usCylinder = cylinder;
    layout.usHead = head;
    layout.usFirstSector = firstIndex;
    layout.cSectors = count;
    // The table lists the whole track, not just the piece, and the second bound keeps a long track
    // from running past the array.
    for (uint16_t i = 0; i < sectorsPerTrack && i < TrackTableSize; ++i) {
        layout.TrackTable[i].usSectorNumber = static_cast<USHORT>(i + 1);
        layout.TrackTable[i].usSectorSize = Sector;
    }
    return layout;
}

// Asks for a handle with the text form of the disk number, such as "1:", and counts its closing
// zero in the length. If the request fails without setting one, the caller gets handle 0.
APIRET openHandle(unsigned disk, HFILE* handle) {
    const std::string parm = std::to_string(disk) + ":";
    USHORT h = 0;
    const APIRET rc = DosPhysicalDisk(INFO_GETIOCTLHANDLE, &h, sizeof h, parm.c_str(), parm.size() + 1);
    *handle = h;
    return rc;
}

// Handles are 16 bits wide in this call but an HFILE elsewhere, so the value is narrowed before
// its address is passed.
APIRET releaseHandle(HFILE handle) {
    const USHORT h = static_cast<USHORT>(handle);
    return DosPhysicalDisk(INFO_FREEIOCTLHANDLE, nullptr, 0, &h, sizeof h);
}

// Sends the packet at its full size. Tests that need a packet cut short call DosDevIOCtl
// themselves.
APIRET transfer(HFILE handle, ULONG function, TRACKLAYOUT& layout, void* data, ULONG dataLength) {
    return DosDevIOCtl(handle, IOCTL_PHYSICALDISK, function, &layout, sizeof layout, nullptr, data, dataLength, nullptr);
}

// Ask straight after the request in question: the class can depend on the request that failed
// last, not on the code alone.
ULONG classOf(APIRET rc) {
    ULONG errorClass = 0, action = 0, locus = 0;
    DosErrClass(rc, &errorClass, &action, &locus);
    return errorClass;
}

// The block starts as zeros, so after a failed request it says nothing about the disk; look at rc
// first.
DEVICEPARAMETERBLOCK geometryOf(HFILE handle, APIRET* rc) {
    DEVICEPARAMETERBLOCK block {};
    UCHAR parm = 0;
    *rc = DosDevIOCtl(handle, IOCTL_PHYSICALDISK, PDSK_GETPHYSDEVICEPARAMS, &parm, 1, nullptr, &block, sizeof block,
                      nullptr);
    return block;
}

// The read/write mode of the descriptors this process holds on a file.
std::vector<int> openModesOf(const std::string& path) {
    std::vector<int> modes;
    // The links under /proc/self/fd hold resolved paths, so the wanted path is resolved too before
    // they are compared. This throws if the file no longer exists.
    const auto target = std::filesystem::canonical(path);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto linked = std::filesystem::read_symlink(entry.path(), ec);
        // A descriptor whose link cannot be read is passed over, not counted as a failure.
        if (ec || linked != target) continue;
        const std::string info = harness::readFile("/proc/self/fdinfo/" + entry.path().filename().string());
        const size_t at = info.find("flags:");
        if (at == std::string::npos) continue;
        // The flags are printed in octal, hence base 8, and the 6 steps over the word before them.
        // The mask drops flags such as O_CLOEXEC and leaves only the access mode.
        modes.push_back(static_cast<int>(std::strtol(info.c_str() + at + 6, nullptr, 8)) & O_ACCMODE);
    }
    return modes;
}

// A simulated disk of 4 heads and 8 sectors per track whose image ends five
// sectors into cylinder 3.
class ImageDisk : public testing::Test {
protected:
    // A cylinder has 4 * 8 = 32 sectors and the image 3 * 32 + 5 = 101, so the last sector is
    // number 100, counted from 0. The uneven end separates the geometry, which rounds up, from the
    // sectors that exist.
    static constexpr uint16_t Heads = 4;
    static constexpr uint16_t SectorsPerTrack = 8;
    static constexpr uint32_t ImageSectors = 3 * Heads * SectorsPerTrack + 5;

    void SetUp() override {
        image = patternedImage(ImageSectors);
        harness::writeFile(dir.file("disk.img"), image);
        // Three faults that the tests rely on: one with its own class, one that leaves code and
        // class to the defaults, and one that hits reads and writes alike. Sectors are numbered
        // from 1 here.
        startMachine(R"([{"op": "read", "cylinder": 1, "head": 2, "sector": 5, "rc": 23, "errorClass": 5},
                         {"op": "write", "cylinder": 2, "head": 0, "sector": 8},
                         {"op": "both", "cylinder": 0, "head": 3, "sector": 1, "rc": 121}])",
                     "");
    }

    // The extra keys go inside the disk's object right behind the faults, so they must begin with
    // a comma. The environment is set before platformStart, which reads the machine from it.
    void startMachine(const std::string& faults, const std::string& extraDiskKeys) {
        harness::writeFile(dir.file("machine.json"), R"({"disks": [{"image": "disk.img", "heads": 4,
            "sectorsPerTrack": 8, "faults": )" + faults + extraDiskKeys + "}]}");
        setenv("KALVORN_MACHINE", dir.file("machine.json").c_str(), 1);
        platformStart();
        // An assertion that fails here leaves only this function; the test body would go on with
        // whatever handle it has.
        ASSERT_EQ(openHandle(1, &handle), NO_ERROR);
        ASSERT_NE(handle, 0u);
    }

    // The environment belongs to the whole process, and a later test would otherwise be given this
    // machine.
    void TearDown() override { unsetenv("KALVORN_MACHINE"); }

    // The place in the image that a track piece should map to, worked out apart from the code
    // under test. Cylinder 3, head 0, index 4 gives (3 * 4 + 0) * 8 + 4 = 100, the last sector.
    uint64_t linear(uint16_t cylinder, uint16_t head, uint16_t firstIndex) const {
        return (uint64_t{cylinder} * Heads + head) * SectorsPerTrack + firstIndex;
    }

    harness::TempDir dir;
    std::string image;
    HFILE handle = 0;
};

// The machine file names no cylinders. 101 sectors at 32 a cylinder need 4, the last of them only
// partly filled.
TEST_F(ImageDisk, GeometryDefaultsCylindersToCoverTheImage) {
    // Starts as a failure code, so a request that never answers is not taken for success.
    APIRET rc = 1;
    const DEVICEPARAMETERBLOCK block = geometryOf(handle, &rc);
    EXPECT_EQ(rc, NO_ERROR);
    EXPECT_EQ(block.cCylinders, 4);
    EXPECT_EQ(block.cHeads, Heads);
    EXPECT_EQ(block.cSectorsPerTrack, SectorsPerTrack);
}

// The cylinders round the disk up; its sector count is the true end.
TEST_F(ImageDisk, SectorCountIsTheImagesOwnWhateverTheCylinders) {
    uint64_t sectors = 0;
    EXPECT_EQ(DosQueryPhysicalDiskSectors(handle, &sectors), NO_ERROR);
    EXPECT_EQ(sectors, ImageSectors);
    // A handle that was never given out is refused, and a missing place for the result is answered
    // with the same code.
    EXPECT_EQ(DosQueryPhysicalDiskSectors(handle + 100, &sectors), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosQueryPhysicalDiskSectors(handle, nullptr), ERROR_INVALID_HANDLE);
}

TEST_F(ImageDisk, ReadsTheSectorsAtTheLinearOffsetOfTheTrackPiece) {
    struct Piece {
        uint16_t cylinder, head, firstIndex, count;
    };
    // The pieces cover a full track, the middle of one, its last sector alone and the tail of the
    // image: cylinder 1, head 3, index 7 is linear sector 63, and the last piece is 96 to 100.
    for (const Piece p : {Piece{0, 0, 0, 8}, Piece{0, 1, 3, 2}, Piece{1, 3, 7, 1}, Piece{2, 2, 0, 8},
                          Piece{3, 0, 0, 5}}) {
        SCOPED_TRACE(testing::Message() << "cyl " << p.cylinder << " head " << p.head << " index " << p.firstIndex);
        TRACKLAYOUT layout = trackLayout(p.cylinder, p.head, p.firstIndex, p.count, SectorsPerTrack);
        std::string buffer(size_t{p.count} * Sector, 'x');
        ASSERT_EQ(transfer(handle, PDSK_READPHYSTRACK, layout, buffer.data(), buffer.size()), NO_ERROR);
        EXPECT_EQ(buffer, sectorsOf(image, linear(p.cylinder, p.head, p.firstIndex), p.count));
    }
}

TEST_F(ImageDisk, SectorsPastTheEndOfTheImageAreNotFoundAndCounted) {
    // Cylinder 3 holds five sectors of its first track; sectors 5..7 of it are past the end.
    TRACKLAYOUT layout = trackLayout(3, 0, 3, 4, SectorsPerTrack);
    // Indexes 3 to 6 are linear sectors 99 to 102, of which 99 and 100 exist. The request fails as
    // a whole, and not even the sectors that exist reach the buffer.
    std::string buffer(4 * Sector, 'x');
    const APIRET rc = transfer(handle, PDSK_READPHYSTRACK, layout, buffer.data(), buffer.size());
    EXPECT_EQ(rc, ERROR_SECTOR_NOT_FOUND);
    EXPECT_EQ(classOf(rc), ERRCLASS_MEDIA);
    EXPECT_EQ(buffer, std::string(4 * Sector, 'x'));

    // Head 1 of cylinder 3 starts at linear sector 104, past the end. The write must be refused
    // and must not make the file longer.
    layout = trackLayout(3, 1, 0, 1, SectorsPerTrack);
    std::string data = sectorsOf(image, 0, 1);
    EXPECT_EQ(transfer(handle, PDSK_WRITEPHYSTRACK, layout, data.data(), Sector), ERROR_SECTOR_NOT_FOUND);
    EXPECT_EQ(harness::readFile(dir.file("disk.img")), image);
}

TEST_F(ImageDisk, FaultFailsEveryPieceThatHoldsItsSectorWithItsClass) {
    // A track piece, the request made on it and the answer due. The class matters only when rc is
    // not zero.
    struct Case {
        uint16_t cylinder, head, firstIndex, count;
        ULONG function;
        APIRET rc;
        ULONG errorClass;
    };
    const Case cases[] = {
        {1, 2, 2, 5, PDSK_READPHYSTRACK, 23, ERRCLASS_HRDFAIL},   // sectors 3..7 hold sector 5
        {1, 2, 4, 1, PDSK_READPHYSTRACK, 23, ERRCLASS_HRDFAIL},   // sector 5 alone
        {1, 2, 0, 4, PDSK_READPHYSTRACK, 0, 0},                   // sectors 1..4
        {1, 2, 5, 3, PDSK_READPHYSTRACK, 0, 0},                   // sectors 6..8
        {1, 1, 4, 1, PDSK_READPHYSTRACK, 0, 0},                   // same sector, other head
        {1, 2, 4, 1, PDSK_WRITEPHYSTRACK, 0, 0},                  // a read fault does not stop writes
        {2, 0, 0, 8, PDSK_WRITEPHYSTRACK, ERROR_WRITE_FAULT, ERRCLASS_MEDIA},  // rc and class default
        {2, 0, 0, 8, PDSK_READPHYSTRACK, 0, 0},
        {0, 3, 0, 2, PDSK_READPHYSTRACK, ERROR_SEM_TIMEOUT, ERRCLASS_TIME},
        {0, 3, 0, 2, PDSK_WRITEPHYSTRACK, ERROR_SEM_TIMEOUT, ERRCLASS_TIME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "cyl " << c.cylinder << " head " << c.head << " index " << c.firstIndex
                                        << " function " << c.function);
        TRACKLAYOUT layout = trackLayout(c.cylinder, c.head, c.firstIndex, c.count, SectorsPerTrack);
        // The buffer starts with the image's own bytes, so the writes that succeed put back what
        // was there and the file can be compared as a whole at the end.
        std::string buffer = sectorsOf(image, linear(c.cylinder, c.head, c.firstIndex), c.count);
        const APIRET rc = transfer(handle, c.function, layout, buffer.data(), buffer.size());
        EXPECT_EQ(rc, c.rc);
        if (rc != NO_ERROR) {
            EXPECT_EQ(classOf(rc), c.errorClass);
        }
    }
    // The fault's own class is given only for the request it failed; the
    // same code from elsewhere has the table's class.
    TRACKLAYOUT layout = trackLayout(0, 0, 0, 1, SectorsPerTrack);
    std::string buffer(Sector, '\0');
    ASSERT_EQ(transfer(handle, PDSK_READPHYSTRACK, layout, buffer.data(), buffer.size()), NO_ERROR);
    // While the fault was being answered, 23 had the class from the machine file,
    // ERRCLASS_HRDFAIL. After a request that succeeded it has the class of the table.
    EXPECT_EQ(classOf(23), ERRCLASS_MEDIA);
    EXPECT_EQ(harness::readFile(dir.file("disk.img")), image);
}

TEST_F(ImageDisk, PacketThatDoesNotDescribeOneTrackIsRefusedUntouched) {
    // One packet with a single thing wrong, and the two lengths passed along with it.
    struct Case {
        const char* what;
        TRACKLAYOUT layout;
        ULONG dataLength;
        ULONG parmLength;
    };
    TRACKLAYOUT badTable = trackLayout(0, 0, 0, 4, SectorsPerTrack);
    // Entry 2 should hold sector 3. Like the entry resized below, it lies within the four sectors
    // asked for.
    badTable.TrackTable[2].usSectorNumber = 7;
    TRACKLAYOUT badSize = trackLayout(0, 0, 0, 4, SectorsPerTrack);
    badSize.TrackTable[3].usSectorSize = 1024;
    // The limits are each passed by the least amount: index 8 on a track of 0 to 7, head 4 of 0 to
    // 3, cylinder 4 of 0 to 3, one data byte too few. The short packet has 9 bytes of header and
    // room for three table entries where four are needed.
    const Case cases[] = {
        {"runs past the track", trackLayout(0, 0, 6, 3, SectorsPerTrack), 3 * Sector, sizeof(TRACKLAYOUT)},
        {"first index past the track", trackLayout(0, 0, 8, 1, SectorsPerTrack), Sector, sizeof(TRACKLAYOUT)},
        {"no sectors", trackLayout(0, 0, 0, 0, SectorsPerTrack), Sector, sizeof(TRACKLAYOUT)},
        {"head beyond the heads", trackLayout(0, Heads, 0, 1, SectorsPerTrack), Sector, sizeof(TRACKLAYOUT)},
        {"cylinder beyond the disk", trackLayout(4, 0, 0, 1, SectorsPerTrack), Sector, sizeof(TRACKLAYOUT)},
        {"track table entry renumbered", badTable, 4 * Sector, sizeof(TRACKLAYOUT)},
        {"track table entry resized", badSize, 4 * Sector, sizeof(TRACKLAYOUT)},
        {"data area too short", trackLayout(0, 0, 0, 4, SectorsPerTrack), 4 * Sector - 1, sizeof(TRACKLAYOUT)},
        {"packet too short", trackLayout(0, 0, 0, 4, SectorsPerTrack), 4 * Sector, 9 + 3 * 4},
    };
    for (const ULONG function : {PDSK_READPHYSTRACK, PDSK_WRITEPHYSTRACK}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << ", function " << function);
            TRACKLAYOUT layout = c.layout;
            // Larger than any case asks for, so bytes put beyond the stated length are noticed as
            // well.
            std::string buffer(8 * Sector, 'x');
            const APIRET rc = DosDevIOCtl(handle, IOCTL_PHYSICALDISK, function, &layout, c.parmLength, nullptr,
                                          buffer.data(), c.dataLength, nullptr);
            EXPECT_EQ(rc, ERROR_INVALID_PARAMETER);
            EXPECT_EQ(classOf(rc), ERRCLASS_APPERR);
            EXPECT_EQ(buffer, std::string(8 * Sector, 'x'));
        }
    }
    EXPECT_EQ(harness::readFile(dir.file("disk.img")), image);
}

// A disk is opened read-only and stays so through reads and flushes; the first write reopens it.
// One descriptor is there at each stage, so the old one is not left open beside the new.
TEST_F(ImageDisk, WritesOnlyTheNamedSectorsAndReopensForWritingOnlyThen) {
    const std::string path = dir.file("disk.img");
    EXPECT_EQ(openModesOf(path), std::vector<int>{O_RDONLY});

    // Starts at linear sector (2 * 4 + 3) * 8 + 2 = 90, so the write changes sectors 90 to 92 and
    // the comparison of the whole file covers their neighbours.
    TRACKLAYOUT layout = trackLayout(2, 3, 2, 3, SectorsPerTrack);
    std::string buffer(3 * Sector, '\0');
    ASSERT_EQ(transfer(handle, PDSK_READPHYSTRACK, layout, buffer.data(), buffer.size()), NO_ERROR);
    EXPECT_EQ(openModesOf(path), std::vector<int>{O_RDONLY});
    EXPECT_EQ(DosFlushPhysicalDisk(handle), NO_ERROR);

    const std::string data(3 * Sector, '\xA5');
    buffer = data;
    ASSERT_EQ(transfer(handle, PDSK_WRITEPHYSTRACK, layout, buffer.data(), buffer.size()), NO_ERROR);
    EXPECT_EQ(openModesOf(path), std::vector<int>{O_RDWR});
    EXPECT_EQ(DosFlushPhysicalDisk(handle), NO_ERROR);

    std::string expected = image;
    expected.replace(linear(2, 3, 2) * Sector, data.size(), data);
    EXPECT_EQ(harness::readFile(path), expected);

    EXPECT_EQ(releaseHandle(handle), NO_ERROR);
    EXPECT_TRUE(openModesOf(path).empty());
    // Releasing gives up the number along with the descriptor, so a second release finds nothing.
    EXPECT_EQ(releaseHandle(handle), ERROR_INVALID_HANDLE);
}

// Another open file of the image stands for another program: a lock on
// it refuses the open for writing, and once it is gone the disk's own
// exclusive lock is taken, kept through the open after the key, and
// released with the handle.
TEST_F(ImageDisk, OpenForWritingLocksTheDiskUntilTheHandleIsReleased) {
    const std::string path = dir.file("disk.img");
    // A lock by flock belongs to the open file, not to the process, so this separate open can
    // conflict with the disk's own although both are in one program.
    const int other = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_SH | LOCK_NB), 0);
    EXPECT_EQ(DosOpenPhysicalDiskForWriting(handle), ERROR_DRIVE_LOCKED);
    EXPECT_EQ(classOf(ERROR_DRIVE_LOCKED), ERRCLASS_LOCKED);
    TRACKLAYOUT layout = trackLayout(0, 0, 0, 1, SectorsPerTrack);
    std::string buffer(Sector, '\x5A');
    // A write without an open beforehand takes the same path and meets the same refusal. The disk
    // stays read-only, and nothing reaches the file.
    EXPECT_EQ(transfer(handle, PDSK_WRITEPHYSTRACK, layout, buffer.data(), buffer.size()), ERROR_DRIVE_LOCKED);
    EXPECT_EQ(openModesOf(path), (std::vector<int>{O_RDONLY, O_RDONLY}));
    EXPECT_EQ(harness::readFile(path), image);

    ASSERT_EQ(flock(other, LOCK_UN), 0);
    EXPECT_EQ(DosOpenPhysicalDiskForWriting(handle), NO_ERROR);
    // Even a shared lock is refused now, which shows that the disk holds an exclusive one. LOCK_NB
    // makes the attempt answer at once instead of waiting for ever.
    EXPECT_EQ(flock(other, LOCK_SH | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_EQ(DosOpenPhysicalDiskForWriting(handle), NO_ERROR);
    EXPECT_EQ(flock(other, LOCK_SH | LOCK_NB), -1) << "the open after the key let the lock go";
    ASSERT_EQ(transfer(handle, PDSK_WRITEPHYSTRACK, layout, buffer.data(), buffer.size()), NO_ERROR);
    EXPECT_EQ(openModesOf(path), (std::vector<int>{O_RDONLY, O_RDWR}));
    EXPECT_EQ(harness::readFile(path).substr(0, Sector), buffer);

    EXPECT_EQ(releaseHandle(handle), NO_ERROR);
    // An exclusive lock can be had only when nobody else holds one, so this shows that the release
    // let the disk's lock go.
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    close(other);
}

// An unlinked file stays readable through a descriptor that is already open, so the read still
// works. Reopening goes by the path, finds nothing, and its code becomes the answer to the write.
TEST_F(ImageDisk, WriteAnswersTheCodeOfAFailedReopen) {
    // The image vanishes while open read-only: the reopen for writing fails.
    ASSERT_EQ(unlink(dir.file("disk.img").c_str()), 0);
    TRACKLAYOUT layout = trackLayout(0, 0, 0, 1, SectorsPerTrack);
    std::string buffer(Sector, '\0');
    EXPECT_EQ(transfer(handle, PDSK_READPHYSTRACK, layout, buffer.data(), buffer.size()), NO_ERROR);
    const APIRET rc = transfer(handle, PDSK_WRITEPHYSTRACK, layout, buffer.data(), buffer.size());
    EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(classOf(rc), ERRCLASS_NOTFND);
}

TEST_F(ImageDisk, FlushAnswersTheMachinesFlushCodeOnlyAfterAWrite) {
    // SetUp has already opened a disk on its own machine. That handle is given back before the
    // member is overwritten by the second start.
    releaseHandle(handle);
    startMachine("[]", R"(, "flushRc": 29)");
    // Nothing has been written yet, so the machine's flush code is not used. After the write below
    // the same call answers 29, which is ERROR_WRITE_FAULT.
    EXPECT_EQ(DosFlushPhysicalDisk(handle), NO_ERROR);
    TRACKLAYOUT layout = trackLayout(0, 0, 0, 1, SectorsPerTrack);
    std::string buffer = sectorsOf(image, 0, 1);
    ASSERT_EQ(transfer(handle, PDSK_WRITEPHYSTRACK, layout, buffer.data(), buffer.size()), NO_ERROR);
    EXPECT_EQ(DosFlushPhysicalDisk(handle), ERROR_WRITE_FAULT);
    EXPECT_EQ(DosFlushPhysicalDisk(handle + 100), ERROR_INVALID_HANDLE);
}

TEST_F(ImageDisk, UnknownHandleOrRequestIsRefused) {
    TRACKLAYOUT layout = trackLayout(0, 0, 0, 1, SectorsPerTrack);
    std::string buffer(Sector, '\0');
    EXPECT_EQ(transfer(handle + 1, PDSK_READPHYSTRACK, layout, buffer.data(), buffer.size()), ERROR_INVALID_HANDLE);
    // A known function under another category is refused, and so is an unknown function under the
    // right one. Both are errors of the parameters, unlike the unknown handle.
    EXPECT_EQ(DosDevIOCtl(handle, 8, PDSK_READPHYSTRACK, &layout, sizeof layout, nullptr, buffer.data(), Sector,
                          nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transfer(handle, 0x65, layout, buffer.data(), buffer.size()), ERROR_INVALID_PARAMETER);
}

// ---- Disks named by KALVORN_DISKS, and the machine's answers to handle requests

class DiskList : public testing::Test {
protected:
    // Tests here name their disks in either variable, so both are cleared to keep them from the
    // next test.
    void TearDown() override {
        unsetenv("KALVORN_DISKS");
        unsetenv("KALVORN_MACHINE");
    }
    harness::TempDir dir;
};

// The count starts at a value no test expects, which shows up if the request fails to set it.
USHORT diskCount(APIRET* rc) {
    USHORT count = 0xEEEE;
    *rc = DosPhysicalDisk(INFO_COUNT_PARTITIONABLE_DISKS, &count, sizeof count, nullptr, 0);
    return count;
}

TEST_F(DiskList, ImageFilesAreDisksInOrderWithHostGeometry) {
    // A cylinder of 255 heads and 63 sectors holds 16065 sectors. The sizes are two full
    // cylinders, one sector more, which needs a third, and 100 sectors, which still need one.
    const uint32_t sizes[] = {255 * 63 * 2, 255 * 63 * 2 + 1, 100};
    std::string list;
    for (size_t i = 0; i < 3; ++i) {
        const std::string path = dir.file("d" + std::to_string(i) + ".img");
        harness::writeFile(path, patternedImage(sizes[i]));
        // Paths are joined by colons, and their order gives the disk numbers, starting at 1.
        list += (i ? ":" : "") + path;
    }
    setenv("KALVORN_DISKS", list.c_str(), 1);
    unsetenv("KALVORN_MACHINE");
    platformStart();
    APIRET rc = 1;
    EXPECT_EQ(diskCount(&rc), 3);
    EXPECT_EQ(rc, NO_ERROR);
    const uint16_t expectedCylinders[] = {2, 3, 1};
    for (unsigned n = 1; n <= 3; ++n) {
        HFILE handle = 0;
        ASSERT_EQ(openHandle(n, &handle), NO_ERROR);
        const DEVICEPARAMETERBLOCK block = geometryOf(handle, &rc);
        EXPECT_EQ(rc, NO_ERROR);
        EXPECT_EQ(block.cCylinders, expectedCylinders[n - 1]);
        EXPECT_EQ(block.cHeads, 255);
        EXPECT_EQ(block.cSectorsPerTrack, 63);
    }
    // The third disk holds 100 sectors: sector 101 of its first track is past the end.
    HFILE third = 0;
    ASSERT_EQ(openHandle(3, &third), NO_ERROR);
    // Head 1, index 36 is linear sector 63 + 36 = 99, the last one; the second sector asked for is
    // missing. One index lower, the piece is 98 and 99 and reads in full.
    TRACKLAYOUT layout = trackLayout(0, 1, 36, 2, 63);
    std::string buffer(2 * Sector, '\0');
    EXPECT_EQ(transfer(third, PDSK_READPHYSTRACK, layout, buffer.data(), buffer.size()), ERROR_SECTOR_NOT_FOUND);
    layout = trackLayout(0, 1, 35, 2, 63);
    EXPECT_EQ(transfer(third, PDSK_READPHYSTRACK, layout, buffer.data(), buffer.size()), NO_ERROR);
    EXPECT_EQ(buffer, sectorsOf(patternedImage(100), 98, 2));
}

// Heads grow with the disk so that 65535 cylinders of 63-sector tracks
// reach its last sector; at least 255, at most 65535 (about 128 TiB).
TEST(HostDiskShape, EnoughHeadsForEverySector) {
    // The sectors one head reaches over all the cylinders a 16-bit number can count, 4128705. A
    // disk needs its size divided by this, rounded up, in heads, and no fewer than 255.
    constexpr uint64_t PerHead = uint64_t{65535} * 63;
    struct Case {
        uint64_t sectors;
        uint32_t heads;
        uint32_t cylinders;
    };
    // For 1 TiB, 2147483648 / 4128705 is a little over 520, so 521 heads; at 521 * 63 = 32823
    // sectors a cylinder that takes 65427 cylinders, again rounded up.
    const Case cases[] = {
        {100, 255, 1},
        {PerHead * 255, 255, 65535},          // the old reach, exactly
        {PerHead * 255 + 1, 256, 65280},      // one sector more takes a head more
        {uint64_t{1} << 31, 521, 65427},      // 1 TiB
        {uint64_t{3} << 31, 1561, 65511},     // 3 TiB
        {uint64_t{1} << 35, 8323, 65529},     // 16 TiB
        {PerHead * 65535, 65535, 65535},      // the farthest reach
        {PerHead * 65535 + 1, 65535, 65535},  // past it the cylinders stop
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sectors);
        const platform::DiskShape shape = platform::hostDiskShape(c.sectors);
        EXPECT_EQ(shape.sectorsPerTrack, 63u);
        EXPECT_EQ(shape.heads, c.heads);
        EXPECT_EQ(shape.cylinders, c.cylinders);
        // The farthest reach is checked for a tight fit like the rest. Beyond it no shape can
        // cover the disk, and only the capped numbers above apply.
        if (c.sectors <= PerHead * 65535) {
            const uint64_t perCylinder = uint64_t{shape.heads} * 63;
            EXPECT_GE(uint64_t{shape.cylinders} * perCylinder, c.sectors) << "the last sector is out of reach";
            // One cylinder fewer must not be enough, or the shape would name a cylinder without a
            // single sector.
            EXPECT_LT(uint64_t{shape.cylinders - 1} * perCylinder, c.sectors) << "a whole cylinder lies past the end";
        }
    }
}

// A sparse image of `bytes` bytes; false when the folder cannot hold one.
bool sparseImage(const std::string& path, off_t bytes) {
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) return false;
    // Setting the length writes no data, so a huge image takes next to no room. A file system with
    // a lower size limit refuses, and that is the false the caller sees.
    const bool made = ftruncate(fd, bytes) == 0;
    close(fd);
    return made;
}

TEST_F(DiskList, LastSectorOfATebibyteImageIsReachable) {
    const std::string path = dir.file("huge.img");
    // 2^31 sectors of 512 bytes are 2^40 bytes, the 1 TiB case of the shape table above.
    const uint64_t sectors = uint64_t{1} << 31;
    // A folder that cannot hold the file says nothing about the code under test, so the test is
    // skipped instead of failed.
    if (!sparseImage(path, static_cast<off_t>(sectors * Sector))) {
        GTEST_SKIP() << "the temporary folder cannot hold a sparse file of 1 TiB";
    }
    const std::string last(Sector, 'L');
    {
        const int fd = open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // Only the last sector is given contents. The rest of the image reads as zeros, so a read
        // from any other place cannot match.
        ASSERT_EQ(pwrite(fd, last.data(), Sector, static_cast<off_t>((sectors - 1) * Sector)), ssize_t{Sector});
        close(fd);
    }
    setenv("KALVORN_DISKS", path.c_str(), 1);
    platformStart();
    HFILE handle = 0;
    ASSERT_EQ(openHandle(1, &handle), NO_ERROR);
    APIRET rc = 1;
    const DEVICEPARAMETERBLOCK block = geometryOf(handle, &rc);
    ASSERT_EQ(rc, NO_ERROR);
    EXPECT_EQ(block.cHeads, 521);
    EXPECT_EQ(block.cSectorsPerTrack, 63);
    EXPECT_EQ(block.cCylinders, 65427);
    ULONG logical = 0;
    EXPECT_EQ(DosQueryLogicalSectorSize(handle, &logical), NO_ERROR);
    EXPECT_EQ(logical, 512u);

    // Sector 2^31 - 1 is sector 2 of head 96 of the last cylinder, 65426.
    const uint64_t lastSector = sectors - 1;
    const uint64_t perCylinder = uint64_t{521} * 63;
    // 65426 still fits in 16 bits. With fewer heads the cylinder number would not, and the sector
    // could not be addressed.
    const auto cylinder = static_cast<uint16_t>(lastSector / perCylinder);
    // Worked from left to right: the remainder in the cylinder is 6049, and 6049 / 63 gives head
    // 96 with 1 left over, the index below.
    const auto head = static_cast<uint16_t>(lastSector % perCylinder / 63);
    const auto index = static_cast<uint16_t>(lastSector % 63);
    EXPECT_EQ(cylinder, 65426);
    EXPECT_EQ(head, 96);
    EXPECT_EQ(index, 1);
    std::string buffer(Sector, '\0');
    TRACKLAYOUT layout = trackLayout(cylinder, head, index, 1, 63);
    EXPECT_EQ(transfer(handle, PDSK_READPHYSTRACK, layout, buffer.data(), buffer.size()), NO_ERROR);
    EXPECT_EQ(buffer, last);
    // The next index on the same track is still within the geometry but past the end of the image,
    // so the true size has to decide, not the shape.
    if (index + 1 < 63) {
        layout = trackLayout(cylinder, head, static_cast<uint16_t>(index + 1), 1, 63);
        EXPECT_EQ(transfer(handle, PDSK_READPHYSTRACK, layout, buffer.data(), buffer.size()), ERROR_SECTOR_NOT_FOUND);
    }
}

// A path in the list counts as a disk whether or not it can be opened; the failure comes out when
// its handle is asked for. A number beyond the list is an error of the parameter instead.
TEST_F(DiskList, DiskThatCannotBeOpenedAnswersTheHandleRequestWithItsCode) {
    setenv("KALVORN_DISKS", dir.file("absent.img").c_str(), 1);
    platformStart();
    APIRET rc = 1;
    EXPECT_EQ(diskCount(&rc), 1);
    HFILE handle = 0;
    EXPECT_EQ(openHandle(1, &handle), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(openHandle(2, &handle), ERROR_INVALID_PARAMETER);
}

TEST_F(DiskList, HandleRequestNeedsADiskNumberColonAndZero) {
    harness::writeFile(dir.file("d.img"), patternedImage(10));
    setenv("KALVORN_DISKS", dir.file("d.img").c_str(), 1);
    platformStart();
    USHORT handle = 0;
    // The length 3 takes in the digit, the colon and the closing zero.
    EXPECT_EQ(DosPhysicalDisk(INFO_GETIOCTLHANDLE, &handle, 2, "1:", 3), NO_ERROR);
    EXPECT_NE(handle, 0);
    // Each entry lacks one thing: the closing zero within the length, the colon, the number, a
    // disk number of at least 1, and the colon again with another character in its place.
    for (const auto& [parm, length] : std::vector<std::pair<const char*, ULONG>>{
             {"1:", 2}, {"1", 2}, {":", 2}, {"0:", 3}, {"1x", 3}}) {
        SCOPED_TRACE(parm);
        EXPECT_EQ(DosPhysicalDisk(INFO_GETIOCTLHANDLE, &handle, 2, parm, length), ERROR_INVALID_PARAMETER);
    }
}

TEST_F(DiskList, MachineAnswersCountOpenGeometryAndCloseWithItsCodes) {
    harness::writeFile(dir.file("a.img"), patternedImage(64));
    // The three disks share one image, so the different answers can come only from their keys in
    // the machine file.
    harness::writeFile(dir.file("machine.json"), R"({"disks": [
        {"image": "a.img", "openRc": 5},
        {"image": "a.img", "geometryRc": 21, "closeRc": 19},
        {"image": "a.img", "cylinders": 1023, "heads": 0, "sectorsPerTrack": 65, "sectorSize": 4096}]})");
    setenv("KALVORN_MACHINE", dir.file("machine.json").c_str(), 1);
    platformStart();
    APIRET rc = 1;
    EXPECT_EQ(diskCount(&rc), 3);
    HFILE handle = 0;
    EXPECT_EQ(openHandle(1, &handle), ERROR_ACCESS_DENIED);
    ASSERT_EQ(openHandle(2, &handle), NO_ERROR);
    geometryOf(handle, &rc);
    EXPECT_EQ(rc, ERROR_NOT_READY);
    // The code set for closing is what the release answers; opening this disk worked all the same.
    EXPECT_EQ(releaseHandle(handle), ERROR_WRITE_PROTECT);
    ASSERT_EQ(openHandle(3, &handle), NO_ERROR);
    const DEVICEPARAMETERBLOCK block = geometryOf(handle, &rc);
    EXPECT_EQ(rc, NO_ERROR);
    // The stated geometry is handed on as it stands, even with no heads or more than 63 sectors,
    // and with far more cylinders than 64 sectors fill. Code that uses it has to check the values
    // itself.
    EXPECT_EQ(block.cCylinders, 1023);
    EXPECT_EQ(block.cHeads, 0);
    EXPECT_EQ(block.cSectorsPerTrack, 65);
    // The machine file's sector size stands whatever the image is.
    ULONG logical = 0;
    EXPECT_EQ(DosQueryLogicalSectorSize(handle, &logical), NO_ERROR);
    EXPECT_EQ(logical, 4096u);
    EXPECT_EQ(DosQueryLogicalSectorSize(handle + 1, &logical), ERROR_INVALID_HANDLE);

    // Rewriting the file changes nothing until platformStart reads it again.
    harness::writeFile(dir.file("machine.json"), R"({"diskCountRc": 31, "disks": [{"image": "a.img"}]})");
    platformStart();
    diskCount(&rc);
    EXPECT_EQ(rc, ERROR_GEN_FAILURE);
}

// A restart closes the descriptors of the machine before it, and the old number is no longer
// accepted, although the same image is disk 1 again.
TEST_F(DiskList, RestartingDropsTheHandlesOfThePreviousMachine) {
    harness::writeFile(dir.file("a.img"), patternedImage(64));
    setenv("KALVORN_DISKS", dir.file("a.img").c_str(), 1);
    platformStart();
    HFILE handle = 0;
    ASSERT_EQ(openHandle(1, &handle), NO_ERROR);
    EXPECT_EQ(openModesOf(dir.file("a.img")).size(), 1u);
    platformStart();
    EXPECT_TRUE(openModesOf(dir.file("a.img")).empty());
    APIRET rc = 1;
    // Uses the number from before the restart; no new handle has been asked for since.
    geometryOf(handle, &rc);
    EXPECT_EQ(rc, ERROR_INVALID_HANDLE);
}

}  // namespace
