// READ=n end to end: the stream on standard output, checked record by record
// against the disk image it was read from.
#include <cstdint>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/le_bytes.h"
#include "tests/support/harness.h"
#include "tests/support/image_builder.h"
#include "tests/support/kalvorn_texts.h"
#include "tests/support/machine_file.h"

namespace {

constexpr uint32_t Sector = 512;
constexpr uint32_t Track = 63;
// The length prefix counts the whole record, itself included: 4 bytes of length, 1 of id, 4 of
// first sector and 4 of sector count, then the data, so 13 + 63 * 512 = 32269.
constexpr uint32_t FullRecordLength = 13 + Track * Sector;  // 0x7E0D

// Neither this nor the two readers below check the offset against the size, so the caller must
// know that the bytes are there.
uint32_t at32(const std::string& bytes, size_t offset) {
    return get32le(reinterpret_cast<const uint8_t*>(bytes.data() + offset));
}
uint16_t at16(const std::string& bytes, size_t offset) {
    return get16le(reinterpret_cast<const uint8_t*>(bytes.data() + offset));
}
// The cast keeps a byte such as 0x80 at 128; a signed char would compare as -128.
uint8_t at8(const std::string& bytes, size_t offset) { return static_cast<uint8_t>(bytes[offset]); }

// A text field: its text up to the zero; every byte after the zero must be
// zero too, and the field must hold one.
std::string textField(const std::string& header, size_t offset, size_t width) {
    const std::string field = header.substr(offset, width);
    const size_t zero = field.find('\0');
    // EXPECT, not ASSERT, because gtest allows ASSERT only in functions that return void; the next
    // line therefore has to leave by hand.
    EXPECT_NE(zero, std::string::npos) << "text field at " << offset << " lacks its zero";
    if (zero == std::string::npos) return field;
    // For "BIGFAT-16 " in a field of 11 the zero is at 10, so one zero byte must remain. The right
    // side is built from the width asked for, so a header that ends inside the field fails here
    // too.
    EXPECT_EQ(field.substr(zero), std::string(width - zero, '\0')) << "bytes after the text at " << offset;
    return field.substr(0, zero);
}

// One data record as its own head describes it. The sector bytes are not copied: they start 13
// bytes after `offset` in the string that was parsed. `firstSector` counts from the start of the
// partition, not of the disk.
struct Record {
    size_t offset;  // in the stream
    uint32_t length;
    uint8_t id;
    uint32_t firstSector;
    uint32_t sectors;
};

// An empty header means the stream was shorter than 115 bytes. `endOffset` is the start of the end
// record, or the place where the framing failed; `ended` tells the two apart.
struct Stream {
    std::string header;
    std::vector<Record> records;  // data records only
    bool ended = false;           // an end record was found
    size_t endOffset = 0;
};

// Splits a stream by its length prefixes; stops at the end record or where
// the framing gives out.
Stream parseStream(const std::string& bytes) {
    Stream s;
    if (bytes.size() < 115) return s;
    s.header = bytes.substr(0, 115);
    size_t pos = 115;
    // Five bytes are enough for a length and an id, which is all an end record has; asking for 13
    // here would miss it.
    while (pos + 5 <= bytes.size()) {
        const uint32_t length = at32(bytes, pos);
        const uint8_t id = at8(bytes, pos + 4);
        // Tested before the length check below, which would turn away an end record for being
        // shorter than 13.
        if (id == 0x30) {
            s.ended = length == 5;
            s.endOffset = pos;
            return s;
        }
        // Anything under 13 has no room for the two fields read next, and a length of 0 would keep
        // the loop in place for ever. A record cut short by the end of the stream is not added to
        // the list.
        if (length < 13 || pos + length > bytes.size()) break;
        s.records.push_back({pos, length, id, at32(bytes, pos + 5), at32(bytes, pos + 9)});
        pos += length;
    }
    s.endOffset = pos;
    return s;
}

// Every record holds the image's sectors at the partition's start plus its
// first sector; records come in ascending order, a whole track each except a
// last shorter piece, and exactly the pieces not in `missing` are there.
void expectStreamMatchesImage(const std::string& bytes, const std::string& image, uint64_t startLba,
                              uint32_t sectorCount, const std::set<uint32_t>& missing = {}) {
    // The ASSERTs below leave only this function; the calling test runs on after a failure here.
    const Stream s = parseStream(bytes);
    ASSERT_EQ(s.header.size(), 115u);
    ASSERT_TRUE(s.ended) << "no end record";
    EXPECT_EQ(s.endOffset + 5, bytes.size()) << "bytes after the end record";

    // `missing` holds first sectors, not track numbers: leaving out the third track takes 126. For
    // 1000 sectors the loop yields 0, 63, and so on up to 945, which is 16 records.
    std::vector<uint32_t> expectedFirsts;
    for (uint64_t first = 0; first < sectorCount; first += Track) {
        if (missing.count(static_cast<uint32_t>(first)) == 0) expectedFirsts.push_back(static_cast<uint32_t>(first));
    }
    // Must stop here on a mismatch, since the loop indexes `expectedFirsts` by the record's
    // position.
    ASSERT_EQ(s.records.size(), expectedFirsts.size());
    for (size_t i = 0; i < s.records.size(); ++i) {
        const Record& r = s.records[i];
        // The last of 1000 sectors' records starts at 945 and so holds min(63, 55) = 55.
        const uint32_t sectors = std::min<uint32_t>(Track, sectorCount - expectedFirsts[i]);
        SCOPED_TRACE("record " + std::to_string(i) + " first sector " + std::to_string(r.firstSector));
        EXPECT_EQ(r.id, 0x20);
        EXPECT_EQ(r.firstSector, expectedFirsts[i]);
        EXPECT_EQ(r.sectors, sectors);
        // This guards the memcmp below: parseStream has already checked that `length` bytes lie
        // within the stream, so with the expected length the comparison cannot run past its end.
        ASSERT_EQ(r.length, 13 + sectors * Sector);
        // Reads from the sector the record claims, not from the one expected, so a wrong number
        // and wrong data show up as separate failures.
        const std::vector<uint8_t> expected =
            fixture::readBytes(image, (startLba + r.firstSector) * Sector, uint64_t{sectors} * Sector);
        EXPECT_EQ(std::memcmp(bytes.data() + r.offset + 13, expected.data(), expected.size()), 0)
            << "sector data differ from the image";
    }
}

harness::RunResult runKalvorn(const std::string& machine, const std::vector<std::string>& args,
                              const std::string& stdoutFile = "") {
    harness::RunOptions options = harness::onMachine(machine, args);
    options.stdoutFile = stdoutFile;
    return harness::run(options);
}

std::string announcement(uint32_t sectors, const std::string& name) {
    return "KALVORN Writing " + std::to_string(sectors) + " sectors from " + name + " to stdout\n";
}

// ---------------------------------------------------------------------------
// A disk partitioned by sfdisk and formatted by mkfs.fat: the independent
// makers of the image.

TEST(ReadStream, FatPrimaryExtendedAndLogicalMatchTheImage) {
    REQUIRE_TOOL("sfdisk");
    REQUIRE_TOOL("mkfs.fat");
    harness::TempDir dir;
    const std::string image = dir.file("disk.img");
    fixture::createImage(image, 81920);
    // The primary covers sectors 2048 to 22527 and the extended partition 22528 to 63487. The
    // logical one lies inside the latter, from 24576 to 34575, leaving room before it for the
    // extended boot record at 22528.
    harness::writeFile(dir.file("layout"),
                       "label: dos\n"
                       "start=2048, size=20480, type=6, bootable\n"
                       "start=22528, size=40960, type=5\n"
                       "start=24576, size=10000, type=83\n");
    ASSERT_EQ(harness::runShell("sfdisk -q '" + image + "' < '" + dir.file("layout") + "'").exitCode, 0);
    // mkfs.fat counts its size in blocks of 1024 bytes, so 10240 blocks fill the 20480 sectors,
    // while the offset of 2048 is in sectors.
    ASSERT_EQ(harness::runShell("mkfs.fat -F 16 -g 255/63 -h 2048 --offset=2048 -n KALVTEST '" + image + "' 10240").exitCode, 0);
    // Data that differs per sector, past the file system's own structures
    // and around the extended boot record.
    fixture::fillPattern(image, 2048 + 200, 20480 - 200, 1);
    // Starts one sector late to keep the extended boot record sfdisk wrote at 22528; without it
    // the logical partition could not be found. This fill and the next two cover the rest of the
    // extended partition, each with its own seed so that data from the wrong area does not match.
    fixture::fillPattern(image, 22529, 24576 - 22529, 2);
    fixture::fillPattern(image, 24576, 10000, 3);
    fixture::fillPattern(image, 34576, 63488 - 34576, 4);

    const std::string machine = dir.file("machine.json");
    machinefile::Machine fixed;
    fixed.disks.push_back(machinefile::diskOf("disk.img"));
    // The header carries the date and time of the run, so the checks at offsets 100 and 109 need a
    // clock that stands still.
    harness::writeFile(machine, machinefile::machineText(machinefile::withFixedClock(fixed, 1)));

    // 1 MBR, 2 FAT primary, 3 extended boot record, 4 logical.
    struct Case {
        unsigned number;
        uint64_t startLba;
        uint32_t sectors;
    };
    for (const Case& c : {Case{2, 2048, 20480}, Case{3, 22528, 40960}, Case{4, 24576, 10000}}) {
        SCOPED_TRACE("READ=" + std::to_string(c.number));
        const std::string out = dir.file("part.kvn");
        const harness::RunResult r = runKalvorn(machine, {"READ=" + std::to_string(c.number)}, out);
        EXPECT_EQ(r.exitCode, 0);
        const std::string stream = harness::readFile(out);
        ASSERT_GE(stream.size(), 115u);
        // The name is taken from the header and then looked for in the message, so this checks
        // that the two agree; the FAT entry's actual name is checked further down.
        const std::string name = textField(stream, 86, 12);
        EXPECT_EQ(r.err, announcement(c.sectors, name) + "KALVORN Completed\n");
        expectStreamMatchesImage(stream, image, c.startLba, c.sectors);

        // The disk's fields and the entry's start, on 255 heads x 63 sectors.
        const std::string h = stream.substr(0, 115);
        // The explicit count of 9 is needed because the literal contains zeros. The bytes are the
        // header's length 0x73 = 115, its id 0x10, and the full record length 0x7E0D.
        EXPECT_EQ(std::string(h, 0, 9), std::string("\x73\x00\x00\x00\x10\x0D\x7E\x00\x00", 9));
        EXPECT_EQ(at8(h, 9), c.number);
        EXPECT_EQ(at32(h, 18), Track * Sector);
        EXPECT_EQ(at32(h, 22), Track);
        EXPECT_EQ(at32(h, 26), c.sectors);
        // Sector 22528 is on track 357, which is cylinder 1, head 102; 37 sectors into that track
        // gives sector 38, as sectors count from 1.
        EXPECT_EQ(at16(h, 12), c.startLba / (255 * 63));
        EXPECT_EQ(at16(h, 14), c.startLba / 63 % 255);
        EXPECT_EQ(at16(h, 16), c.startLba % 63 + 1);
        EXPECT_EQ(at8(h, 99), 0) << "no drive letter on this machine";
        EXPECT_EQ(textField(h, 100, 9), "21/12/94");
        EXPECT_EQ(textField(h, 109, 6), "09:05");
        // Called only for the checks on the closing zero and the padding; the texts differ between
        // the three entries and are not compared here.
        textField(h, 35, 11);
        textField(h, 46, 40);
    }

    // The FAT entry's fields as discovery sees them.
    ASSERT_EQ(runKalvorn(machine, {"READ=2"}, dir.file("part.kvn")).exitCode, 0);
    const std::string h = harness::readFile(dir.file("part.kvn")).substr(0, 115);
    EXPECT_EQ(at8(h, 10), 1) << "area Primary";
    EXPECT_EQ(at8(h, 11), 1) << "boot sector read";
    EXPECT_EQ(at32(h, 30), 20480u * 512) << "sizeBytes";
    EXPECT_EQ(at8(h, 34), 0x06);
    EXPECT_EQ(textField(h, 35, 11), "BIGFAT-16 ");
    EXPECT_EQ(textField(h, 46, 40), "FAT (16-Bit/Extended)");
    EXPECT_EQ(textField(h, 86, 12), "KALVTEST");
    EXPECT_EQ(at8(h, 98), 0x80) << "the active partition";
}

// ---------------------------------------------------------------------------
// A disk made by the project's own builder: 40 cylinders, 16 heads, 63
// sectors, four partitions each starting at sector 1 of a track.

class ReadBuiltDisk : public testing::Test {
protected:
    // Has to agree with the geometry given in machine(), as the boot record's slots are computed
    // from this one.
    static constexpr fixture::Geometry Geometry{40, 16, 63};
    static constexpr uint64_t DiskSectors = 40ull * 16 * 63;

    struct Part {
        uint64_t startLba;
        uint32_t sectors;
    };
    // Entries 2 to 5: a whole number of tracks, a partial last track, less
    // than one track, and 110 tracks for the fault cases.
    static constexpr Part Parts[] = {{63, 1008}, {1071, 1000}, {2079, 10}, {2142, 110 * 63}};

    void SetUp() override {
        image = dir.file("disk.img");
        fixture::createImage(image, DiskSectors);
        std::vector<fixture::Slot> slots;
        // Each partition's start is also its pattern's seed, so sectors read from a neighbour do
        // not pass for its own.
        for (const Part& p : Parts) {
            slots.push_back(fixture::slotAt(Geometry, 0x83, static_cast<uint32_t>(p.startLba),
                                            static_cast<uint32_t>(p.startLba), p.sectors));
            // The first sector stays zero, so it names no sector size.
            fixture::fillPattern(image, p.startLba + 1, p.sectors - 1, static_cast<uint32_t>(p.startLba));
        }
        fixture::writeSector(image, 0, fixture::bootRecord(slots));
    }

    // `faults` is a comma-separated list of JSON objects, or empty for none. Every call overwrites
    // the same machine.json, so a path obtained earlier then describes the newer machine.
    std::string machine(const std::string& faults = "") {
        machinefile::Machine m;
        m.disks.push_back(machinefile::diskOf("disk.img").geometry(40, 16, 63));
        machinefile::withFixedClock(m, 1);
        nlohmann::json json = machinefile::toJson(m);
        json["disks"][0]["faults"] = nlohmann::json::parse("[" + faults + "]");
        const std::string path = dir.file("machine.json");
        harness::writeFile(path, json.dump());
        return path;
    }

    // A fault on a sector of relative track `track` of entry 5.
    static std::string faultOnTrack(uint32_t track, unsigned rc, unsigned errorClass) {
        // Entry 5 starts at 2142 / 63 = 34 tracks into the disk, so its track 2 is disk track 36:
        // cylinder 2, head 4. Those are the numbers the media case's message must show.
        const uint64_t absoluteTrack = Parts[3].startLba / 63 + track;
        std::ostringstream f;
        f << R"({"op": "read", "cylinder": )" << absoluteTrack / 16 << R"(, "head": )" << absoluteTrack % 16
          << R"(, "sector": 10, "rc": )" << rc << R"(, "errorClass": )" << errorClass << "}";
        return f.str();
    }

    // Lets the tests build the expected announcement without fixing the name the program picks.
    // substr throws on a stream shorter than 86 bytes, so check the size first where a run may
    // fail.
    static std::string nameOf(const std::string& stream) { return textField(stream, 86, 12); }

    harness::TempDir dir;
    std::string image;
};

TEST_F(ReadBuiltDisk, MasterBootRecordEntryIsHeaderAndEndRecordOnly) {
    const harness::RunResult r = runKalvorn(machine(), {"READ=1"});
    EXPECT_EQ(r.exitCode, 0);
    // No name: two blanks stand between "from" and "to".
    EXPECT_EQ(r.err, "KALVORN Writing 0 sectors from  to stdout\nKALVORN Completed\n");
    // The 115 bytes of header and the 5 of the end record, with no data record between them.
    ASSERT_EQ(r.out.size(), 120u);
    const std::string h = r.out.substr(0, 115);
    EXPECT_EQ(std::string(h, 0, 9), std::string("\x73\x00\x00\x00\x10\x0D\x7E\x00\x00", 9));
    EXPECT_EQ(at8(h, 9), 1);
    EXPECT_EQ(at8(h, 10), 4) << "area MasterBootRecord";
    EXPECT_EQ(at8(h, 11), 2) << "record state MasterBootRecord";
    EXPECT_EQ(at16(h, 12), 0);
    EXPECT_EQ(at16(h, 14), 0);
    EXPECT_EQ(at16(h, 16), 1);
    EXPECT_EQ(at32(h, 18), Track * Sector);
    EXPECT_EQ(at32(h, 22), Track);
    EXPECT_EQ(at32(h, 26), 0u);
    EXPECT_EQ(at32(h, 30), 0u);
    EXPECT_EQ(at8(h, 34), 0);
    EXPECT_EQ(textField(h, 35, 11), "");
    EXPECT_EQ(textField(h, 46, 40), "");
    EXPECT_EQ(textField(h, 86, 12), "");
    EXPECT_EQ(at8(h, 98), 0);
    EXPECT_EQ(at8(h, 99), 0);
    EXPECT_EQ(textField(h, 100, 9), "21/12/94");
    EXPECT_EQ(textField(h, 109, 6), "09:05");
    EXPECT_EQ(r.out.substr(115), std::string("\x05\x00\x00\x00\x30", 5));
}

TEST_F(ReadBuiltDisk, WholeAndPartialLastTracksAreAllInTheStream) {
    const std::string m = machine();
    for (unsigned entry = 2; entry <= 4; ++entry) {
        // Entry 1 is the master boot record, so the partitions are numbered from 2.
        const Part& p = Parts[entry - 2];
        SCOPED_TRACE("READ=" + std::to_string(entry));
        const harness::RunResult r = runKalvorn(m, {"READ=" + std::to_string(entry)});
        EXPECT_EQ(r.exitCode, 0);
        ASSERT_GE(r.out.size(), 115u);
        EXPECT_EQ(r.err, announcement(p.sectors, nameOf(r.out)) + "KALVORN Completed\n");
        expectStreamMatchesImage(r.out, image, p.startLba, p.sectors);
        EXPECT_EQ(at8(r.out, 10), 1);
        // The header gives the length of a full record even where none follows: the 10 sectors of
        // entry 4 make a single record of 13 + 10 * 512 = 5133 bytes.
        EXPECT_EQ(at32(r.out, 5), FullRecordLength);
    }

    // The worked example: each full record begins 0D 7E 00 00 20, then its
    // first sector and 3F 00 00 00; the last piece of 1000 sectors is 55.
    const harness::RunResult r = runKalvorn(m, {"READ=3"});
    const Stream s = parseStream(r.out);
    ASSERT_EQ(s.records.size(), 16u);
    for (size_t i = 0; i < 15; ++i) {
        std::string head(9, '\0');
        std::memcpy(head.data(), "\x0D\x7E\x00\x00\x20", 5);
        put32le(reinterpret_cast<uint8_t*>(head.data() + 5), static_cast<uint32_t>(i * 63));
        EXPECT_EQ(r.out.substr(s.records[i].offset, 13), head + std::string("\x3F\x00\x00\x00", 4));
    }
    // 0x6E0D is 13 + 55 * 512 = 28173, 0x03B1 is first sector 945 and 0x37 is 55 sectors.
    EXPECT_EQ(r.out.substr(s.records[15].offset, 13),
              std::string("\x0D\x6E\x00\x00\x20\xB1\x03\x00\x00\x37\x00\x00\x00", 13));
    EXPECT_EQ(r.out.substr(r.out.size() - 5), std::string("\x05\x00\x00\x00\x30", 5));
}

// `what` becomes part of the test's name, so it must be unique and made of letters and digits.
// `message` is all that may stand between the announcement and the completion line.
struct FaultCase {
    const char* what;
    unsigned rc;
    unsigned errorClass;
    std::string message;
};

class ReadBuiltDiskFault : public ReadBuiltDisk, public testing::WithParamInterface<FaultCase> {};

TEST_P(ReadBuiltDiskFault, UnreadableTrackIsLeftOutAndTheRestKeepTheirPlace) {
    const FaultCase& c = GetParam();
    const harness::RunResult r = runKalvorn(machine(faultOnTrack(2, c.rc, c.errorClass)), {"READ=5"});
    EXPECT_EQ(r.exitCode, 4);
    ASSERT_GE(r.out.size(), 115u);
    EXPECT_EQ(r.err, announcement(110 * 63, nameOf(r.out)) + c.message + "KALVORN Completed\n");
    // One bad sector costs its whole track: 109 of 110 records remain, and the one after the gap
    // still says 189, not 126.
    expectStreamMatchesImage(r.out, image, Parts[3].startLba, Parts[3].sectors, {2 * 63});
}

INSTANTIATE_TEST_SUITE_P(
    Classes, ReadBuiltDiskFault,
    testing::Values(FaultCase{"media", 23, 11, "KALVORN Read error, Disk(1) Cyl(2), Head(4), Sector(1-63), rc=23\n"},
                    FaultCase{"locked", 108, 10,
                              "KALVORN Hard Disk 1 access system error, DosDevIOCtl failed with 108\n" +
                                  texts::SystemErrorReasons}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.what); });

TEST_F(ReadBuiltDisk, HundredAndFirstReadErrorCutsTheStream) {
    std::string faults;
    std::string expectedErr;
    // Track 0 stays readable, so one record precedes the errors. Tracks 102 to 109 are readable
    // too, which shows that the run stops early and does not merely run out of partition.
    for (uint32_t track = 1; track <= 101; ++track) {
        if (!faults.empty()) faults += ",\n";
        faults += faultOnTrack(track, 23, 11);
        // The hundred-and-first error gets no line of its own; the message that processing stopped
        // takes its place.
        if (track <= 100) {
            const uint64_t absoluteTrack = Parts[3].startLba / 63 + track;
            expectedErr += "KALVORN Read error, Disk(1) Cyl(" + std::to_string(absoluteTrack / 16) + "), Head(" +
                           std::to_string(absoluteTrack % 16) + "), Sector(1-63), rc=23\n";
        }
    }
    const harness::RunResult r = runKalvorn(machine(faults), {"READ=5"});
    EXPECT_EQ(r.exitCode, 12);
    ASSERT_GE(r.out.size(), 115u);
    EXPECT_EQ(r.err, announcement(110 * 63, nameOf(r.out)) + expectedErr +
                         "KALVORN Processing stopped for Disk(1), too many Read Errors\n");
    // The header and the one good track, then nothing: no end record.
    ASSERT_EQ(r.out.size(), 115u + FullRecordLength);
    const Stream s = parseStream(r.out);
    ASSERT_EQ(s.records.size(), 1u);
    EXPECT_EQ(s.records[0].firstSector, 0u);
    EXPECT_FALSE(s.ended);
}

TEST_F(ReadBuiltDisk, ReaderGoingAwayEndsTheRunWithTheWriteMessage) {
    REQUIRE_TOOL("head");
    const std::string m = machine();
    // A complete run supplies the name and the bytes to compare with. Its stream of 3549710 bytes
    // is far more than head takes or a pipe holds by default, so the second run is still writing
    // when head leaves.
    const harness::RunResult full = runKalvorn(m, {"READ=5"});
    ASSERT_EQ(full.exitCode, 0);

    // The program's exit code goes to a file from inside the braces, because a pipeline's own
    // status is that of its last command.
    const harness::RunResult r = harness::runShell(
        "{ '" + harness::kalvornPath() + "' READ=5 2>'" + dir.file("err") + "'; echo $? >'" + dir.file("rc") +
            "'; } | head -c 1000 >'" + dir.file("out") + "'",
        {{"KALVORN_MACHINE", m}});
    EXPECT_EQ(r.exitCode, 0);
    // An exit code, not a death by SIGPIPE (which the shell shows as 141).
    EXPECT_EQ(harness::readFile(dir.file("rc")), "12\n");
    EXPECT_EQ(harness::readFile(dir.file("err")),
              announcement(110 * 63, nameOf(full.out)) +
                  "KALVORN Write to stdout failed, unable to continue, DosWrite=109\n");
    // The header and the first 885 bytes of the first record: what did get through before the
    // reader left is intact.
    EXPECT_EQ(harness::readFile(dir.file("out")), full.out.substr(0, 1000));
}

TEST_F(ReadBuiltDisk, FullDeviceEndsTheRunAtTheHeader) {
    const std::string m = machine();
    // The name has to come from a run that works, since the failing one leaves no stream to take
    // it from.
    const std::string name = nameOf(runKalvorn(m, {"READ=2"}).out);
    // Every write to /dev/full fails for lack of space, so the very first one, the header's, ends
    // the run. The announcement is still expected, as it comes before that write.
    const harness::RunResult r = runKalvorn(m, {"READ=2"}, "/dev/full");
    EXPECT_EQ(r.exitCode, 12);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.err, announcement(1008, name) + "KALVORN Write to stdout failed, unable to continue, DosWrite=112\n");
}

}  // namespace
