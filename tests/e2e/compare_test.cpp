// COMPARE=n through the real executable: a stream from READ against the
// partition it came from, changed partitions, crafted streams.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/roundtrip_fixture.h"

namespace {

using roundtrip::Alpha;
using roundtrip::Beta;
using roundtrip::Gamma;
using roundtrip::Machine;
using roundtrip::Partition;

using roundtrip::ComparingAlpha;
using texts::CompareInvalidSectors;
using texts::NotSamePartition;

std::string completeWith(unsigned differences) { return texts::comparisonComplete(differences); }

std::string failureAt(uint32_t sector) { return texts::comparisonFailureAt(sector); }

TEST(Compare, UnchangedPartitionsHaveNoDifferences) {
    Machine m;
    struct Case {
        Partition partition;
        std::string announcement;
    };
    // Gamma's last record is shorter than a track.
    const Case cases[] = {
        {Alpha, ComparingAlpha},
        {Gamma, "KALVORN Comparing 500 sectors in UNKNOWN_00 from stdin\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.partition.number);
        const std::string stream = m.backup(c.partition);
        const harness::RunResult r = m.run("COMPARE=" + std::to_string(c.partition.number), stream);
        EXPECT_EQ(r.err, c.announcement + completeWith(0));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.exitCode, 0);
    }
}

TEST(Compare, ChangedTracksGiveOneLineEachAndExitFour) {
    struct Case {
        std::vector<uint32_t> changedSectors;  // partition-relative
        std::vector<uint32_t> failureLines;    // first sector of each differing record
    };
    // Two changes in one track are one difference; the last sector of the
    // partition belongs to the last record.
    const Case cases[] = {
        {{200}, {189}},
        {{6, 62, 300, 629}, {0, 252, 567}},
    };
    for (const Case& c : cases) {
        Machine m;
        const std::string stream = m.backup(Alpha);
        for (uint32_t sector : c.changedSectors) {
            fixture::writeBytes(m.image, (uint64_t{Alpha.start} + sector) * fixture::SectorSize + 17, {0x5A, 0xA5});
        }
        std::string expected = ComparingAlpha;
        for (uint32_t first : c.failureLines) expected += failureAt(first);
        expected += completeWith(static_cast<unsigned>(c.failureLines.size()));

        const harness::RunResult r = m.run("COMPARE=2", stream);
        EXPECT_EQ(r.err, expected);
        EXPECT_EQ(r.exitCode, 4);
    }
}

// A stream that names the same sector again and again: equal records in
// between are not counted, the 201st differing record ends the run.
TEST(Compare, TwoHundredDifferencesAreReportedTheNextOneStops) {
    Machine m;
    const std::string stream = m.backup(Alpha);
    const std::string header = stream.substr(0, StreamHeaderLength);
    const std::string equalRecord = stream.substr(StreamHeaderLength, roundtrip::DataRecordLength);
    const std::string differingRecord = roundtrip::dataRecord(63, 63, roundtrip::pattern(63, '\xEE'));

    for (unsigned differing : {200u, 201u}) {
        SCOPED_TRACE(differing);
        std::string crafted = header;
        for (unsigned i = 0; i < differing; ++i) crafted += differingRecord + equalRecord;
        crafted += roundtrip::endRecord();

        std::string expected = ComparingAlpha;
        for (unsigned i = 0; i < 200; ++i) expected += failureAt(63);
        // Only the first two tracks were in the stream.
        expected += differing == 200 ? texts::notCompared(126, 630) + completeWith(200)
                                     : "KALVORN Too many comparison errors to continue\n";

        const harness::RunResult r = m.run("COMPARE=2", crafted);
        EXPECT_EQ(r.err, expected);
        EXPECT_EQ(r.exitCode, differing == 200 ? 4 : 12);
    }
}

TEST(Compare, CriticalCharacteristicsAreCheckedBeforeTheAnnouncement) {
    Machine m;
    const std::string stream = m.backup(Alpha);
    struct Case {
        const char* what;
        void (*change)(StreamHeader&);
        std::string expected;
    };
    const Case cases[] = {
        {"type", [](StreamHeader& h) { h.typeId = 0x07; }, NotSamePartition},
        {"sectors per track", [](StreamHeader& h) { h.sectorsPerTrack = 32; }, NotSamePartition},
        {"sector count", [](StreamHeader& h) { h.sectorCount = 631; }, NotSamePartition},
        // Shown but never compared: the stream verifies all the same.
        {"size in bytes", [](StreamHeader& h) { h.sizeBytes = 12345; }, ComparingAlpha + completeWith(0)},
        {"name", [](StreamHeader& h) { std::memcpy(h.name, "OTHER", 6); },
         "KALVORN Comparing 630 sectors in OTHER from stdin\n" + completeWith(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StreamHeader header = roundtrip::headerOf(stream);
        c.change(header);
        const std::string crafted = roundtrip::headerBytes(header) + stream.substr(StreamHeaderLength);
        const harness::RunResult r = m.run("COMPARE=2", crafted);
        EXPECT_EQ(r.err, c.expected);
        EXPECT_EQ(r.exitCode, c.expected == NotSamePartition ? 12 : 0);
    }
}

// Another partition with the same type, track and size passes the check,
// and every one of its records differs.
TEST(Compare, SamePartitionTypeElsewhereDiffersInEveryRecord) {
    Machine m;
    const harness::RunResult r = m.run("COMPARE=3", m.backup(Alpha));
    std::string expected = ComparingAlpha;
    for (uint32_t first = 0; first < 630; first += 63) expected += failureAt(first);
    EXPECT_EQ(r.err, expected + completeWith(10));
    EXPECT_EQ(r.exitCode, 4);

    const harness::RunResult other = m.run("COMPARE=4", m.backup(Alpha));
    EXPECT_EQ(other.err, NotSamePartition);
    EXPECT_EQ(other.exitCode, 12);
}

TEST(Compare, UnreadableTrackIsSkippedAndGivesFour) {
    Machine m;
    const std::string stream = m.backup(Alpha);
    // Partition sector 126 starts at cylinder 0, head 3; a change there is
    // not seen, since the record cannot be compared.
    fixture::writeBytes(m.image, (uint64_t{Alpha.start} + 130) * fixture::SectorSize, {0x01});
    roundtrip::MachineOptions faulty;
    faulty.faults = R"([{"op":"read","cylinder":0,"head":3,"sector":5,"rc":23,"errorClass":11}])";
    roundtrip::writeMachine(m.machineFile, faulty);
    const harness::RunResult r = m.run("COMPARE=2", stream);
    EXPECT_EQ(r.err, ComparingAlpha + "KALVORN Read error, Disk(1) Cyl(0), Head(3), Sector(1-63), rc=23\n" +
                         completeWith(0));
    EXPECT_EQ(r.exitCode, 4);
}

// A header whose record length cannot hold its track is refused before any
// record is read into an area of that length.
TEST(Compare, HeaderWithRecordsTooShortForItsTrack) {
    Machine m;
    const std::string stream = m.backup(Alpha);
    for (uint32_t dataRecordLength : {0u, 4u, 13u, 13u + 62 * 512, 13u + 63 * 512 - 1}) {
        SCOPED_TRACE(dataRecordLength);
        StreamHeader header = roundtrip::headerOf(stream);
        header.dataRecordLength = dataRecordLength;
        const harness::RunResult r =
            m.run("COMPARE=2", roundtrip::headerBytes(header) + roundtrip::dataRecord(0, 1, std::string(512, 'x')) +
                                   roundtrip::endRecord());
        EXPECT_EQ(r.err, CompareInvalidSectors);
        EXPECT_EQ(r.exitCode, 12);
    }
}

}  // namespace
