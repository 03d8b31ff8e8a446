// Data records crafted by hand after a valid header, each given to COMPARE
// and to WRITE: where they point and how long they are against what they
// claim to hold. Both commands check a record the same way and answer in
// their own words; a restore keeps the records before a refused one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/roundtrip_fixture.h"

namespace {

using roundtrip::Alpha;
using roundtrip::dataRecord;
using roundtrip::Machine;
using roundtrip::rawRecord;

// What COMPARE=2 prints after its announcement, and its exit code.
struct CompareOutcome {
    std::string message;
    int exitCode;
};

// What WRITE=2 prints after the track at sector 0 that goes first, its
// exit code, and whether the partition's last track was written.
struct WriteOutcome {
    std::string progressAndMessage;
    int exitCode;
    bool lastTrackWritten;
};

using texts::invalidRecord;

// Two machines of Alpha: one to compare the crafted records with, one to
// write them to (its keyboard answers P), and Alpha's header and first track.
struct CraftedRecords : testing::Test {
    Machine compared;
    Machine written;
    std::string header;
    std::string original;
    std::string track0;

    void SetUp() override {
        roundtrip::withKeys(written, "[80]");
        header = compared.backup(Alpha).substr(0, StreamHeaderLength);
        original = roundtrip::partitionBytes(compared.image, Alpha);
        track0 = original.substr(0, roundtrip::TrackBytes);
    }
};

TEST_F(CraftedRecords, CompareAndWriteCheckEveryRecordAlike) {
    const std::string lastTrack = original.substr(567 * 512, roundtrip::TrackBytes);
    const std::string longRecord = rawRecord(roundtrip::DataRecordLength, 0x20, 0, 64, track0);

    using texts::Complete;
    using texts::CompareInvalidSectors;
    using texts::Incompatible;
    using texts::OutsidePartition;
    using texts::WriteInvalidSectors;
    const auto complete = texts::comparisonComplete;
    const auto notCompared = [](unsigned long held) { return texts::notCompared(held, 630); };
    const auto leftAlone = [](unsigned long held) { return texts::leftAsTheyWere(held, 630); };

    struct Case {
        const char* what;
        std::string records;
        CompareOutcome compare;
        WriteOutcome write;
    };
    const Case cases[] = {
        {"first sector at the end", dataRecord(630, 1, roundtrip::pattern(1, 'x')),
         {texts::sectorPastPartition(630, 2, 630) + notCompared(0) + complete(0), 4},
         {"KALVORN writing sectors 630 to 630\r" + OutsidePartition, 12, false}},
        {"first sector past the end", dataRecord(631, 0, ""), {Incompatible, 12}, {OutsidePartition, 12, false}},
        {"more sectors than a track", longRecord,
         {Incompatible, 12},
         {"KALVORN writing sectors 0 to 63\r" + WriteInvalidSectors, 12, false}},
        // A record without sectors shows no range of sectors written. A
        // stream that holds only some of the partition ends with a warning.
        {"no sectors", dataRecord(0, 0, ""), {notCompared(0) + complete(0), 4}, {leftAlone(63) + Complete, 4, false}},
        {"no sectors further in", dataRecord(100, 0, ""), {notCompared(0) + complete(0), 4},
         {leftAlone(63) + Complete, 4, false}},
        {"part of a track", dataRecord(0, 10, track0.substr(0, 10 * 512)),
         {notCompared(10) + complete(0), 4},
         {"KALVORN writing sectors 0 to 9\r" + leftAlone(63) + Complete, 4, false}},
        {"shorter than its head", rawRecord(12, 0x20, 0, 0, "").substr(0, 12),
         {CompareInvalidSectors, 12},
         {WriteInvalidSectors, 12, false}},
        {"shorter than its head, naming the last track", rawRecord(12, 0x20, 567, 63, "").substr(0, 12),
         {CompareInvalidSectors, 12},
         {WriteInvalidSectors, 12, false}},
        {"only a head", rawRecord(5, 0x20, 0, 0, "").substr(0, 5),
         {CompareInvalidSectors, 12},
         {WriteInvalidSectors, 12, false}},
        {"shorter than its sectors", rawRecord(13 + 512, 0x20, 0, 2, track0.substr(0, 512)),
         {CompareInvalidSectors, 12},
         {"KALVORN writing sectors 0 to 1\r" + WriteInvalidSectors, 12, false}},
        {"shorter than its sectors, last track", rawRecord(13 + 62 * 512, 0x20, 567, 63, lastTrack.substr(0, 62 * 512)),
         {CompareInvalidSectors, 12},
         {"KALVORN writing sectors 567 to 629\r" + WriteInvalidSectors, 12, false}},
        {"no data for a full track", rawRecord(13, 0x20, 0, 63, ""),
         {CompareInvalidSectors, 12},
         {"KALVORN writing sectors 0 to 62\r" + WriteInvalidSectors, 12, false}},
        {"unknown id", rawRecord(5, 0x7F, 0, 0, "").substr(0, 5),
         {invalidRecord("ID=7F, Size=5"), 12},
         {"\n" + invalidRecord("ID=7F, Size=5"), 12, false}},
        {"a second header", rawRecord(115, 0x10, 0, 0, std::string(102, '\0')),
         {invalidRecord("ID=10, Size=115"), 12},
         {"\n" + invalidRecord("ID=10, Size=115"), 12, false}},
        {"ends at the last sector", dataRecord(567, 63, lastTrack),
         {notCompared(63) + complete(0), 4},
         {"KALVORN writing sectors 567 to 629\r" + leftAlone(126) + Complete, 4, true}},
        // The verification leaves the record that runs past the end to the
        // sector access, which refuses it with a warning, and goes on.
        {"one sector past the end",
         dataRecord(567, 63, lastTrack) + dataRecord(568, 63, lastTrack) + dataRecord(63, 63, track0),
         {texts::sectorPastPartition(568, 2, 630) + texts::comparisonFailureAt(63) + notCompared(126) + complete(1), 4},
         {"KALVORN writing sectors 567 to 629\rKALVORN writing sectors 568 to 630\r" + OutsidePartition, 12, true}},
        {"more sectors than the stream's track", rawRecord(roundtrip::DataRecordLength, 0x20, 567, 64, lastTrack),
         {Incompatible, 12},
         {"KALVORN writing sectors 567 to 630\r" + OutsidePartition, 12, false}},
        {"more sectors than the stream's track, inside", rawRecord(roundtrip::DataRecordLength, 0x20, 100, 64, lastTrack),
         {Incompatible, 12},
         {"KALVORN writing sectors 100 to 163\r" + WriteInvalidSectors, 12, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            const harness::RunResult r = compared.run("COMPARE=2", header + c.records + roundtrip::endRecord());
            EXPECT_EQ(r.err, roundtrip::ComparingAlpha + c.compare.message);
            EXPECT_EQ(r.exitCode, c.compare.exitCode);
        }
        {
            roundtrip::zeroSectors(written.image, Alpha.start + 1, Alpha.sectors - 1);
            const harness::RunResult r =
                written.run("WRITE=2", header + dataRecord(0, 63, track0) + c.records + roundtrip::endRecord());
            EXPECT_EQ(r.err, roundtrip::AlphaOntoAlpha + texts::Prompt + "KALVORN writing sectors 0 to 62\r" +
                                 c.write.progressAndMessage);
            EXPECT_EQ(r.exitCode, c.write.exitCode);

            std::string expected(original.size(), '\0');
            expected.replace(0, track0.size(), track0);
            if (c.write.lastTrackWritten) expected.replace(567 * 512, lastTrack.size(), lastTrack);
            EXPECT_TRUE(roundtrip::partitionBytes(written.image, Alpha) == expected) << "unexpected partition contents";
        }
    }
}

// Free ranges after a valid header: COMPARE holds their sectors without
// comparing them, WRITE leaves them as the destination has them; sectors
// covered twice count once, and a range that runs past the partition is
// taken as a data record that does.
TEST_F(CraftedRecords, FreeRangesAreHeldAndLeftAsTheyAre) {
    const std::string first = dataRecord(0, 63, track0);
    using roundtrip::freeRangeRecord;
    using texts::Complete;
    const auto complete = texts::comparisonComplete;
    const std::string writingTrack0 = "KALVORN writing sectors 0 to 62\r";

    struct Case {
        const char* what;
        std::string records;  // after the first track's data record
        CompareOutcome compare;
        CompareOutcome write;  // WRITE's message after the first track's progress line, and its exit code
    };
    const std::vector<Case> cases = {
        {"the rest free", freeRangeRecord(63, 567), {complete(0), 0}, {Complete, 0}},
        {"free in pieces", freeRangeRecord(63, 63) + freeRangeRecord(126, 1) + freeRangeRecord(127, 503),
         {complete(0), 0}, {Complete, 0}},
        {"a gap before the last track", freeRangeRecord(63, 504),
         {texts::notCompared(567, 630) + complete(0), 4}, {texts::leftAsTheyWere(567, 630) + Complete, 4}},
        {"overlapping the data and each other", freeRangeRecord(0, 630) + freeRangeRecord(100, 50) + first,
         {complete(0), 0}, {writingTrack0 + Complete, 0}},
        {"running past the end", freeRangeRecord(63, 600),
         {texts::sectorPastPartition(63, 2, 630) + complete(0), 4}, {texts::OutsidePartition, 12}},
        {"at the end", freeRangeRecord(63, 567) + freeRangeRecord(630, 1),
         {texts::sectorPastPartition(630, 2, 630) + complete(0), 4}, {texts::OutsidePartition, 12}},
        {"past the end", freeRangeRecord(631, 1), {texts::Incompatible, 12}, {texts::OutsidePartition, 12}},
        {"no sectors", freeRangeRecord(63, 0), {texts::CompareInvalidSectors, 12}, {texts::WriteInvalidSectors, 12}},
        {"a byte too long", roundtrip::rawRecord(14, FreeRangeRecordId, 63, 567, "x"),
         {invalidRecord("ID=40, Size=14"), 12}, {"\n" + invalidRecord("ID=40, Size=14"), 12}},
        {"a byte short", roundtrip::rawRecord(12, FreeRangeRecordId, 63, 567, "").substr(0, 12),
         {invalidRecord("ID=40, Size=12"), 12}, {"\n" + invalidRecord("ID=40, Size=12"), 12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            const harness::RunResult r = compared.run("COMPARE=2", header + first + c.records + roundtrip::endRecord());
            EXPECT_EQ(r.err, roundtrip::ComparingAlpha + c.compare.message);
            EXPECT_EQ(r.exitCode, c.compare.exitCode);
        }
        {
            // What the destination holds outside the first track stays.
            fixture::fillPattern(written.image, Alpha.start + 63, Alpha.sectors - 63, 9);
            std::string expected = roundtrip::partitionBytes(written.image, Alpha);
            expected.replace(0, track0.size(), track0);
            const harness::RunResult r = written.run("WRITE=2", header + first + c.records + roundtrip::endRecord());
            EXPECT_EQ(r.err, roundtrip::AlphaOntoAlpha + texts::Prompt + writingTrack0 + c.write.message);
            EXPECT_EQ(r.exitCode, c.write.exitCode);
            EXPECT_TRUE(roundtrip::partitionBytes(written.image, Alpha) == expected) << "unexpected partition contents";
        }
    }
}

}  // namespace
