/*
 * Builds streams byte by byte as strings, puts them on descriptor 0 from a file or a pipe, and
 * checks what readStreamHeader and readStreamRecord take from them. The header has to be read
 * first, because each record read is given that header and is held to its record length limit.
 * File positions show how far the reader went: it stops at the end of what it returns, except that
 * it looks at five bytes behind a saturated header. The fixture saves descriptor 0 and puts it
 * back. Streams that end the run are read in child processes, where the exit code and the whole of
 * standard error are compared.
 */
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/le_bytes.h"
#include "stream/records.h"
#include "stream/stream_input.h"
#include "tests/support/harness.h"

namespace {

constexpr uint32_t TestTrackSectors = 2;
// Two sectors to a track make the longest valid record 13 + 2 * 512 = 1037 bytes, so 1038 is the
// first length refused as too long.
constexpr uint32_t TestRecordLength = 13 + TestTrackSectors * 512;

std::string le32(uint32_t v) {
    uint8_t b[4];
    put32le(b, v);
    return std::string(reinterpret_cast<char*>(b), 4);
}

// The defaults make a valid header; failure cases change a single field. The length argument
// changes only what the first four bytes claim, since the string is 115 bytes long whatever they
// say. The sector count at offset 26 stays zero, so this header is not saturated.
std::string header(uint32_t length = 115, uint8_t id = 0x10, uint32_t dataRecordLength = TestRecordLength) {
    std::string h(115, '\0');
    h.replace(0, 4, le32(length));
    h[4] = static_cast<char>(id);
    h.replace(5, 4, le32(dataRecordLength));
    h[9] = 7;
    std::memcpy(&h[86], "PAYLOAD", 7);
    return h;
}

// The length field may claim less than a head. The body is then left out and the string still has
// five bytes: record(4, 0x30) and record(0, 0x30) both do.
std::string record(uint32_t length, uint8_t id, char fill = 'x') {
    std::string r = le32(length);
    r += static_cast<char>(id);
    if (length > 5) r += std::string(length - 5, fill);
    return r;
}

std::string dataRecord(uint32_t firstSector, uint32_t sectors, char fill) {
    std::string r = le32(13 + sectors * 512);
    r += static_cast<char>(0x20);
    r += le32(firstSector) + le32(sectors);
    r += std::string(sectors * 512, fill);
    return r;
}

// The length of 5 is given because the bytes contain nulls. Built from the bare literal, the
// string would end after its first byte.
const std::string EndRecordBytes = std::string("\x05\x00\x00\x00\x30", 5);

// A header whose sector count saturates, as a wide stream's does and as a
// narrow one of exactly 2^32 - 1 sectors does too.
std::string saturatedHeader() {
    std::string h = header();
    h.replace(26, 4, le32(0xFFFFFFFF));
    return h;
}

// The low half of the count comes first: 0x100000005 gives 5 and then 1. The length argument
// changes only the claim in the head, so a record can say 14 bytes while it carries 13.
std::string sizeRecord(uint64_t sectors, uint32_t length = 13) {
    return le32(length) + "\x11" + le32(static_cast<uint32_t>(sectors)) + le32(static_cast<uint32_t>(sectors >> 32));
}

// Standard input of this process comes from a file for the length of a test.
class StreamRecordInput : public testing::Test {
protected:
    void SetUp() override { savedStdin = dup(0); }
    void TearDown() override {
        dup2(savedStdin, 0);
        close(savedStdin);
    }

    void feed(const std::string& bytes) {
        const std::string path = dir.file("stream.kvn");
        harness::writeFile(path, bytes);
        const int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        // After dup2 descriptor 0 refers to the same open file, so closing fd does not end the
        // stream. A second feed in one test replaces the first, and positions count from 0 again.
        dup2(fd, 0);
        close(fd);
    }

    // Standard input from a pipe written in pieces with pauses between them.
    void feedInPieces(std::vector<std::string> pieces) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        dup2(fds[0], 0);
        close(fds[0]);
        // The writing runs in its own thread so that the reader is already waiting when a piece
        // arrives. The thread owns the write end and closes it when done, which is how the reader
        // comes to the end of the stream.
        writer = std::thread([fd = fds[1], pieces = std::move(pieces)] {
            for (const std::string& piece : pieces) {
                // The pause gives the reader time to take one piece before the next is written, so
                // its reads come back short.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) break;
            }
            close(fd);
        });
    }

    // A test that feeds in pieces calls this before it ends, since destroying a std::thread that
    // is still joinable terminates the process. Without a writer it does nothing.
    void joinWriter() {
        if (writer.joinable()) writer.join();
    }

    // Moving by zero reports the offset without changing it. A pipe has no offset, so only tests
    // fed from a file ask for it.
    static off_t position() { return lseek(0, 0, SEEK_CUR); }

    harness::TempDir dir;
    int savedStdin = -1;
    std::thread writer;
};

TEST(AreaName, WordsOfEveryCode) {
    const std::pair<uint8_t, const char*> cases[] = {
        {0, "Unknown"}, {1, "Primary"}, {2, "Extended "}, {3, "Logical"}, {4, "Master Boot Record"},
        {5, "GPT"}, {6, "Unknown"}, {7, "Unknown"}, {255, "Unknown"},
    };
    // The area is turned into an int for the message, because a uint8_t would be printed as a
    // character.
    for (const auto& [area, word] : cases) EXPECT_STREQ(areaName(area), word) << int(area);
}

TEST_F(StreamRecordInput, HeaderAndEndRecordWithoutReadingAhead) {
    feed(header() + EndRecordBytes + "trailing bytes the reader must not take");
    StreamHeader h;
    readStreamHeader(h);
    EXPECT_EQ(std::memcmp(&h, header().data(), 115), 0);
    EXPECT_EQ(get32le(reinterpret_cast<const uint8_t*>(&h) + 5), TestRecordLength);
    EXPECT_EQ(position(), 115);

    // The fill shows how much is written: after a five-byte record, byte 5 must still be 0xEE.
    std::vector<uint8_t> area(TestRecordLength, 0xEE);
    readStreamRecord(h, area.data());
    EXPECT_EQ(get32le(area.data()), 5u);
    EXPECT_EQ(area[4], 0x30);
    EXPECT_EQ(area[5], 0xEE);
    EXPECT_EQ(position(), 120);
}

TEST_F(StreamRecordInput, RecordsOfEveryValidLengthAndAnyIdComeBackWhole) {
    const std::string full = dataRecord(0, TestTrackSectors, 'a');
    const std::string shorter = dataRecord(2, 1, 'b');
    // No id is judged at this level. A record of 40 bytes with id 0x44 comes back like the others
    // because its length lies between 5 and 1037.
    const std::string strange = record(40, 0x44, 'c');
    feed(header() + full + shorter + strange + EndRecordBytes);

    StreamHeader h;
    readStreamHeader(h);
    std::vector<uint8_t> area(TestRecordLength);
    for (const std::string* expected : {&full, &shorter, &strange, &EndRecordBytes}) {
        readStreamRecord(h, area.data());
        EXPECT_EQ(std::string(reinterpret_cast<char*>(area.data()), expected->size()), *expected);
    }
    EXPECT_EQ(position(), static_cast<off_t>(115 + full.size() + shorter.size() + strange.size() + 5));
}

TEST_F(StreamRecordInput, HeaderAndRecordsArrivingInPiecesAreJoined) {
    const std::string h = header();
    const std::string data = dataRecord(0, TestTrackSectors, 'z');
    // The cuts fall at the awkward places: after one byte of the header, inside the record's
    // length field (2 bytes), right behind its five-byte head, and 100 bytes into what follows.
    feedInPieces({h.substr(0, 1), h.substr(1, 60), h.substr(61), data.substr(0, 2), data.substr(2, 3),
                  data.substr(5, 100), data.substr(105), EndRecordBytes});
    StreamHeader got;
    readStreamHeader(got);
    EXPECT_EQ(std::memcmp(&got, h.data(), 115), 0);
    std::vector<uint8_t> area(TestRecordLength);
    readStreamRecord(got, area.data());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(area.data()), data.size()), data);
    readStreamRecord(got, area.data());
    EXPECT_EQ(area[4], 0x30);
    joinWriter();
}

// Behind a saturated header the reader looks for a size record: with one
// the stream is wide and its true count known; without, the bytes looked at
// begin the first record, which arrives whole. Any other header is not
// looked behind.
TEST_F(StreamRecordInput, SizeRecordMakesASaturatedHeaderWide) {
    const std::string data = dataRecord(7, TestTrackSectors, 'd');
    struct Case {
        const char* what;
        std::string stream;
        StreamForm form;
        uint64_t sectorCount;
        off_t afterHeader;
        std::string firstRecord;
    };
    // The position after the header tells what was consumed: 115 + 13 = 128 when a size record was
    // taken, 115 + 5 = 120 when the five bytes looked at belong to the first record, and 115 when
    // nothing was looked at. In the last case the count is 0, the value the plain header carries,
    // and the size record is handed out as an ordinary record.
    const Case cases[] = {
        {"a size record", saturatedHeader() + sizeRecord(0x100000005) + EndRecordBytes, StreamForm::Wide,
         0x100000005, 128, EndRecordBytes},
        {"a size record of 2^32 sectors", saturatedHeader() + sizeRecord(0x100000000) + data, StreamForm::Wide,
         0x100000000, 128, data},
        {"a data record", saturatedHeader() + data, StreamForm::Narrow, 0xFFFFFFFF, 120, data},
        {"the end record", saturatedHeader() + EndRecordBytes, StreamForm::Narrow, 0xFFFFFFFF, 120, EndRecordBytes},
        {"a size record behind a count that fits", header() + sizeRecord(0x100000005), StreamForm::Narrow, 0, 115,
         sizeRecord(0x100000005)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        feed(c.stream);
        StreamHeader h;
        const StreamLayout layout = readStreamHeader(h);
        EXPECT_EQ(layout.form, c.form);
        EXPECT_EQ(layout.sectorCount, c.sectorCount);
        EXPECT_EQ(position(), c.afterHeader);
        std::vector<uint8_t> area(TestRecordLength, 0xEE);
        // Where the position was 120, the first five bytes of this record have already left the
        // file and must still come out in front of the rest.
        readStreamRecord(h, area.data());
        EXPECT_EQ(std::string(reinterpret_cast<char*>(area.data()), c.firstRecord.size()), c.firstRecord);
        // Each stream holds one record behind its header and size record, so reading it must end
        // exactly at the stream's size.
        EXPECT_EQ(position(), static_cast<off_t>(c.stream.size()));
    }
}

// The head looked at may arrive in pieces, and the record still whole.
TEST_F(StreamRecordInput, FirstRecordLookedAtInPiecesArrivesWhole) {
    const std::string h = saturatedHeader();
    const std::string data = dataRecord(0, TestTrackSectors, 'p');
    // The first piece behind the header is shorter than the five bytes looked at and the second
    // goes one byte past them, so the look takes more than one read and stops inside a piece.
    feedInPieces({h, data.substr(0, 2), data.substr(2, 4), data.substr(6), EndRecordBytes});
    StreamHeader got;
    EXPECT_EQ(readStreamHeader(got).form, StreamForm::Narrow);
    std::vector<uint8_t> area(TestRecordLength);
    readStreamRecord(got, area.data());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(area.data()), data.size()), data);
    readStreamRecord(got, area.data());
    EXPECT_EQ(area[4], 0x30);
    joinWriter();
}

struct FailureCase {
    const char* what;
    std::string stream;
    const char* message;  // the whole of standard error
};

class StreamRecordInputDeathTest : public StreamRecordInput, public testing::WithParamInterface<FailureCase> {};

TEST_P(StreamRecordInputDeathTest, EndsTheRunWith12) {
    const FailureCase& c = GetParam();
    feed(c.stream);
    // The statement runs in a child process. Its loop has no end of its own, so only the reader's
    // exit with 12 can finish it. The area is sized from the header after readStreamHeader has
    // returned, so a refused header never gets that far.
    EXPECT_EXIT(
        {
            StreamHeader h;
            readStreamHeader(h);
            std::vector<uint8_t> area(h.dataRecordLength);
            for (;;) readStreamRecord(h, area.data());
        },
        testing::ExitedWithCode(12), std::string("^") + c.message + "$")
        << c.what;
}

// A full record of 1037 bytes. Cut at 115 it fills the header's place, at 3 it ends inside the
// head, and at 600 inside the body.
const std::string Body = dataRecord(0, TestTrackSectors, 'q');

// Messages are regular expressions, hence the escaped brackets around the size. Behind a saturated
// header the number of bytes decides the message: three are too few to tell the record's kind and
// count as a broken read, while nine show a size record that is incomplete and make the header
// invalid.
INSTANTIATE_TEST_SUITE_P(
    Failures, StreamRecordInputDeathTest,
    testing::Values(
        FailureCase{"empty", "", "KALVORN failed, Header not found in stdin\n"},
        FailureCase{"114 bytes", header().substr(0, 114), "KALVORN failed, Header not found in stdin\n"},
        FailureCase{"wrong id", header(115, 0x11), "KALVORN failed, Header from stdin is not valid\n"},
        FailureCase{"length 116", header(116), "KALVORN failed, Header from stdin is not valid\n"},
        FailureCase{"a data record where the header belongs", Body.substr(0, 115),
                    "KALVORN failed, Header from stdin is not valid\n"},
        FailureCase{"nothing after the header", header(), "KALVORN read fom stdin broken, terminating\n"},
        FailureCase{"end right after a data record", header() + Body, "KALVORN read fom stdin broken, terminating\n"},
        FailureCase{"end inside a head", header() + Body.substr(0, 3), "KALVORN read fom stdin broken, terminating\n"},
        FailureCase{"end inside a body", header() + Body.substr(0, 600),
                    "KALVORN read fom stdin broken, terminating\n"},
        FailureCase{"one byte longer than a track", header() + record(TestRecordLength + 1, 0x20),
                    "KALVORN invalid record \\(Size=1038\\) in stdin, unable to continue\n"},
        FailureCase{"length 4", header() + record(4, 0x30), "KALVORN invalid record \\(Size=4\\) in stdin, unable to continue\n"},
        FailureCase{"length 0", header() + record(0, 0x30) + "xxxx",
                    "KALVORN invalid record \\(Size=0\\) in stdin, unable to continue\n"},
        FailureCase{"huge length", header() + le32(0xFFFFFFFF) + "\x20",
                    "KALVORN invalid record \\(Size=4294967295\\) in stdin, unable to continue\n"},
        FailureCase{"a size record below 2^32", saturatedHeader() + sizeRecord(0xFFFFFFFF) + EndRecordBytes,
                    "KALVORN failed, Header from stdin is not valid\n"},
        FailureCase{"a size record of 14 bytes", saturatedHeader() + sizeRecord(0x100000000, 14) + "x" + EndRecordBytes,
                    "KALVORN failed, Header from stdin is not valid\n"},
        FailureCase{"a size record cut short", saturatedHeader() + sizeRecord(0x100000000).substr(0, 9),
                    "KALVORN failed, Header from stdin is not valid\n"},
        FailureCase{"three bytes behind a saturated header", saturatedHeader() + EndRecordBytes.substr(0, 3),
                    "KALVORN read fom stdin broken, terminating\n"}));

TEST_F(StreamRecordInput, ReadFailuresNameTheReturnCode) {
    // Both statements below run in child processes, so closing descriptor 0 there leaves it open
    // in the parent for the second one.
    feed(header() + EndRecordBytes);
    // A standard input that cannot be read at all: the handle is gone.
    EXPECT_EXIT(
        {
            close(0);
            StreamHeader h;
            readStreamHeader(h);
        },
        testing::ExitedWithCode(12), "^KALVORN Read from stdin failed, unable to continue, DosRead=6\n$");
    // The header is read before the descriptor is closed, so the failure falls on the record read,
    // whose message is worded differently.
    EXPECT_EXIT(
        {
            StreamHeader h;
            readStreamHeader(h);
            close(0);
            std::vector<uint8_t> area(h.dataRecordLength);
            readStreamRecord(h, area.data());
        },
        testing::ExitedWithCode(12), "^KALVORN read fom stdin failed, unable to continue, DosRead=6\n$");
}

}  // namespace
