// A declared pass-through area: track reads into it may leave their bytes in
// a pipe until the write that sends them, whatever order the reads and
// writes come in. Each case runs in a freshly started child with a pipe on
// standard output, drained by a thread, and compares what came out.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/os2.h"
#include "tests/support/harness.h"
#include "tests/unit/child_check.h"

namespace {

constexpr uint32_t Sector = 512;
constexpr uint16_t Heads = 4;
constexpr uint16_t SectorsPerTrack = 8;
constexpr uint32_t TrackBytes = SectorsPerTrack * Sector;
constexpr uint32_t ImageSectors = 3 * Heads * SectorsPerTrack;
// Far more than the cases read, so that no read falls in the last
// pipe-full, which goes by copy.
constexpr uint64_t DeclaredBytes = uint64_t{1} << 30;

std::string patternedImage() {
    std::string bytes(size_t{ImageSectors} * Sector, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i / Sector * 7 + i % Sector) % 251);
    return bytes;
}

APIRET readTrack(HFILE handle, uint16_t cylinder, uint16_t head, void* into) {
    TRACKLAYOUT layout {};
    layout.usCylinder = cylinder;
    layout.usHead = head;
    layout.cSectors = SectorsPerTrack;
    for (uint16_t i = 0; i < SectorsPerTrack; ++i) {
        layout.TrackTable[i].usSectorNumber = static_cast<USHORT>(i + 1);
        layout.TrackTable[i].usSectorSize = Sector;
    }
    return DosDevIOCtl(handle, IOCTL_PHYSICALDISK, PDSK_READPHYSTRACK, &layout, sizeof layout, nullptr, into,
                       TrackBytes, nullptr);
}

std::string track(const std::string& image, uint16_t cylinder, uint16_t head) {
    return image.substr((size_t{cylinder} * Heads + head) * TrackBytes, TrackBytes);
}

void send(const void* bytes, size_t length) {
    ULONG written = 0;
    CHILD_CHECK(DosWrite(StdoutHandle, bytes, static_cast<ULONG>(length), &written) == NO_ERROR);
    CHILD_CHECK(written == length);
}

// What a case does with the disk, the record buffer and standard output;
// it returns the bytes that must come out.
using Case = std::string (*)(HFILE disk, const std::string& image, char* record, char* area);

// In the child: the machine, a pipe on standard output and its reader, the
// declared area behind a 4-byte head, the case, then everything sent.
void runCase(const std::string& machine, Case body) {
    setenv("KALVORN_MACHINE", machine.c_str(), 1);
    platformStart();
    const std::string parm = "1:";
    USHORT disk = 0;
    CHILD_CHECK(DosPhysicalDisk(INFO_GETIOCTLHANDLE, &disk, sizeof disk, parm.c_str(), parm.size() + 1) == NO_ERROR);
    std::fflush(stdout);  // what the test runner printed is not part of it
    int fds[2];
    CHILD_CHECK(pipe(fds) == 0);
    CHILD_CHECK(dup2(fds[1], STDOUT_FILENO) == STDOUT_FILENO);
    close(fds[1]);
    std::string received;
    std::thread reader([&] {
        char chunk[65536];
        for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) received.append(chunk, static_cast<size_t>(n));
    });

    static char record[4 + 2 * TrackBytes];
    char* const area = record + 4;
    CHILD_CHECK(DosSetPassThroughArea(area, 2 * TrackBytes, DeclaredBytes) == NO_ERROR);
    const std::string expected = body(disk, patternedImage(), record, area);
    CHILD_CHECK(DosResetBuffer(StdoutHandle) == NO_ERROR);
    CHILD_CHECK(DosClose(StdoutHandle) == NO_ERROR);
    reader.join();
    if (received != expected) {
        std::fprintf(stderr, "received %zu bytes, expected %zu\n", received.size(), expected.size());
        _exit(3);
    }
    _exit(0);
}

std::string bothPiecesAsRead(HFILE disk, const std::string& image, char* record, char* area) {
    std::memcpy(record, "HEAD", 4);
    CHILD_CHECK(readTrack(disk, 0, 0, area) == NO_ERROR);
    CHILD_CHECK(readTrack(disk, 0, 1, area + TrackBytes) == NO_ERROR);
    send(record, 4 + 2 * TrackBytes);
    return "HEAD" + track(image, 0, 0) + track(image, 0, 1);
}

std::string pieceReadTwiceGivesTheSecond(HFILE disk, const std::string& image, char* record, char* area) {
    std::memcpy(record, "HEAD", 4);
    CHILD_CHECK(readTrack(disk, 0, 0, area) == NO_ERROR);
    CHILD_CHECK(readTrack(disk, 2, 3, area) == NO_ERROR);
    send(record, 4 + TrackBytes);
    return "HEAD" + track(image, 2, 3);
}

std::string pieceWrittenInTwoParts(HFILE disk, const std::string& image, char* record, char* area) {
    std::memcpy(record, "HEAD", 4);
    CHILD_CHECK(readTrack(disk, 1, 1, area) == NO_ERROR);
    send(record, 4 + 3 * Sector);
    send(area + 3 * Sector, TrackBytes - 3 * Sector);
    return "HEAD" + track(image, 1, 1);
}

std::string piecesReadLastFirst(HFILE disk, const std::string& image, char* record, char* area) {
    std::memcpy(record, "HEAD", 4);
    CHILD_CHECK(readTrack(disk, 0, 3, area + TrackBytes) == NO_ERROR);
    CHILD_CHECK(readTrack(disk, 0, 2, area) == NO_ERROR);
    send(record, 4 + 2 * TrackBytes);
    return "HEAD" + track(image, 0, 2) + track(image, 0, 3);
}

std::string otherWriteBetweenReadAndRecord(HFILE disk, const std::string& image, char* record, char* area) {
    std::memcpy(record, "HEAD", 4);
    CHILD_CHECK(readTrack(disk, 1, 0, area) == NO_ERROR);
    send("other", 5);
    send(record, 4 + TrackBytes);
    return "other" + std::string("HEAD") + track(image, 1, 0);
}

// Past a batch of records, with the heads changing between them.
std::string manyRecords(HFILE disk, const std::string& image, char* record, char* area) {
    std::string expected;
    for (unsigned r = 0; r < 40; ++r) {
        const uint16_t cylinder = static_cast<uint16_t>(r % 2 * 2);  // clear of the fault on cylinder 1
        const uint16_t head = static_cast<uint16_t>(r % Heads);
        const uint16_t next = static_cast<uint16_t>((r + 1) % Heads);
        CHILD_CHECK(readTrack(disk, cylinder, head, area) == NO_ERROR);
        CHILD_CHECK(readTrack(disk, cylinder, next, area + TrackBytes) == NO_ERROR);
        const char head4[4] = {'R', static_cast<char>('0' + r / 10), static_cast<char>('0' + r % 10), '\n'};
        std::memcpy(record, head4, 4);
        send(record, 4 + 2 * TrackBytes);
        expected += std::string(head4, 4) + track(image, cylinder, head) + track(image, cylinder, next);
    }
    return expected;
}

// The machine's fault on cylinder 1, head 2: the piece before it stays read.
std::string failedPieceKeepsTheOneBefore(HFILE disk, const std::string& image, char* record, char* area) {
    std::memcpy(record, "HEAD", 4);
    CHILD_CHECK(readTrack(disk, 0, 1, area) == NO_ERROR);
    CHILD_CHECK(readTrack(disk, 1, 2, area + TrackBytes) == ERROR_READ_FAULT);
    send(record, 4 + TrackBytes);
    return "HEAD" + track(image, 0, 1);
}

// A splice from the disk brings the bytes after its piece too; reads that
// do not go on where the last one ended, or that follow a failed piece,
// must not be given those.
std::string readSkippingATrack(HFILE disk, const std::string& image, char* record, char* area) {
    std::memcpy(record, "HEAD", 4);
    CHILD_CHECK(readTrack(disk, 0, 0, area) == NO_ERROR);
    CHILD_CHECK(readTrack(disk, 0, 2, area + TrackBytes) == NO_ERROR);
    send(record, 4 + 2 * TrackBytes);
    return "HEAD" + track(image, 0, 0) + track(image, 0, 2);
}

std::string readAfterAFailedPiece(HFILE disk, const std::string& image, char* record, char* area) {
    std::memcpy(record, "HEAD", 4);
    CHILD_CHECK(readTrack(disk, 1, 1, area) == NO_ERROR);
    send(record, 4 + TrackBytes);
    CHILD_CHECK(readTrack(disk, 1, 2, area) == ERROR_READ_FAULT);
    CHILD_CHECK(readTrack(disk, 1, 3, area) == NO_ERROR);
    send(record, 4 + TrackBytes);
    return "HEAD" + track(image, 1, 1) + "HEAD" + track(image, 1, 3);
}

std::string readsGoingOnAcrossANewArea(HFILE disk, const std::string& image, char* record, char* area) {
    std::memcpy(record, "HEAD", 4);
    CHILD_CHECK(readTrack(disk, 2, 0, area) == NO_ERROR);
    send(record, 4 + TrackBytes);
    CHILD_CHECK(DosSetPassThroughArea(area + TrackBytes, TrackBytes, DeclaredBytes) == NO_ERROR);
    CHILD_CHECK(readTrack(disk, 2, 1, area + TrackBytes) == NO_ERROR);
    CHILD_CHECK(readTrack(disk, 2, 2, area) == NO_ERROR);  // outside the area: read into memory
    send(record, 4 + 2 * TrackBytes);
    return "HEAD" + track(image, 2, 0) + "HEAD" + track(image, 2, 2) + track(image, 2, 1);
}

// Once the reads come within a pipe-full of the declared end they go into
// memory; one that lands on a piece still in the pipe replaces it.
std::string readIntoMemoryOverAPieceInThePipe(HFILE disk, const std::string& image, char* record, char* area) {
    fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);  // as wide as it may grow, so its size is known here
    const int pipeBytes = fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
    CHILD_CHECK(pipeBytes > 0);
    // The first read is the last one that may be spliced.
    CHILD_CHECK(DosSetPassThroughArea(area, 2 * TrackBytes, uint64_t(pipeBytes) + 3 * TrackBytes + 4096) == NO_ERROR);
    std::memcpy(record, "HEAD", 4);
    CHILD_CHECK(readTrack(disk, 0, 1, area) == NO_ERROR);
    CHILD_CHECK(readTrack(disk, 2, 2, area) == NO_ERROR);
    send(record, 4 + TrackBytes);
    return "HEAD" + track(image, 2, 2);
}

// A track written from the area gets the bytes the read brought into it.
std::string trackWrittenFromAPieceInThePipe(HFILE disk, const std::string& image, char* record, char* area) {
    CHILD_CHECK(readTrack(disk, 0, 3, area) == NO_ERROR);
    TRACKLAYOUT layout {};
    layout.usCylinder = 2;
    layout.cSectors = SectorsPerTrack;
    for (uint16_t i = 0; i < SectorsPerTrack; ++i) {
        layout.TrackTable[i].usSectorNumber = static_cast<USHORT>(i + 1);
        layout.TrackTable[i].usSectorSize = Sector;
    }
    CHILD_CHECK(DosDevIOCtl(disk, IOCTL_PHYSICALDISK, PDSK_WRITEPHYSTRACK, &layout, sizeof layout, nullptr, area,
                            TrackBytes, nullptr) == NO_ERROR);
    static char check[TrackBytes];
    CHILD_CHECK(readTrack(disk, 2, 0, check) == NO_ERROR);
    CHILD_CHECK(std::string(check, TrackBytes) == track(image, 0, 3));
    std::memcpy(record, "HEAD", 4);
    send(record, 4 + TrackBytes);
    return "HEAD" + track(image, 0, 3);
}

class PassThroughDeathTest : public testing::TestWithParam<std::pair<const char*, Case>> {
protected:
    void SetUp() override {
        style = GTEST_FLAG_GET(death_test_style);
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        harness::writeFile(dir.file("disk.img"), patternedImage());
        harness::writeFile(dir.file("machine.json"), R"({"disks": [{"image": "disk.img", "heads": 4,
            "sectorsPerTrack": 8, "faults": [{"op": "read", "cylinder": 1, "head": 2, "sector": 5}]}]})");
    }
    void TearDown() override { GTEST_FLAG_SET(death_test_style, style); }

    harness::TempDir dir;

private:
    std::string style;
};

TEST_P(PassThroughDeathTest, WritesSendTheBytesTheReadsBrought) {
    EXPECT_EXIT(runCase(dir.file("machine.json"), GetParam().second), testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Orders, PassThroughDeathTest,
                         testing::Values(std::pair{"BothPiecesAsRead", &bothPiecesAsRead},
                                         std::pair{"PieceReadTwiceGivesTheSecond", &pieceReadTwiceGivesTheSecond},
                                         std::pair{"PieceWrittenInTwoParts", &pieceWrittenInTwoParts},
                                         std::pair{"PiecesReadLastFirst", &piecesReadLastFirst},
                                         std::pair{"OtherWriteBetweenReadAndRecord", &otherWriteBetweenReadAndRecord},
                                         std::pair{"ManyRecords", &manyRecords},
                                         std::pair{"FailedPieceKeepsTheOneBefore", &failedPieceKeepsTheOneBefore},
                                         std::pair{"ReadSkippingATrack", &readSkippingATrack},
                                         std::pair{"ReadAfterAFailedPiece", &readAfterAFailedPiece},
                                         std::pair{"ReadsGoingOnAcrossANewArea", &readsGoingOnAcrossANewArea},
                                         std::pair{"ReadIntoMemoryOverAPieceInThePipe",
                                                   &readIntoMemoryOverAPieceInThePipe},
                                         std::pair{"TrackWrittenFromAPieceInThePipe",
                                                   &trackWrittenFromAPieceInThePipe}),
                         [](const testing::TestParamInfo<PassThroughDeathTest::ParamType>& info) {
                             return std::string(info.param.first);
                         });

}  // namespace
