// READDIFF and the chain of a full stream and its differential on the small
// simulated machine, where every byte of the streams is known: the
// partitions hold no file system that KALVORN maps, so every track is in
// use, and a READ stream is the base.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/le_bytes.h"
#include "stream/differential.h"
#include "stream/records.h"
#include "tests/e2e/roundtrip_fixture.h"
#include "tests/support/harness.h"
#include "tests/support/kalvorn_texts.h"
#include "tests/support/machine_file.h"

namespace {

using roundtrip::Alpha;
using roundtrip::Machine;

constexpr size_t TrackRecord = roundtrip::DataRecordLength;

// Alpha's FAT has no map that KALVORN takes, so every track is in use.
const std::string NoMapLine =
    "KALVORN Partition 2 holds FAT12, which has a map that fails its own checks: the tracks that differ from the "
    "backup on stdin are streamed\n";

std::string summary(unsigned changed, unsigned freed) {
    return "KALVORN " + std::to_string(changed) + " tracks differ from the backup of 21/12/94 at 09:05, " +
           std::to_string(freed) + " it held are no longer in use\nKALVORN Completed\n";
}

// The ids and first sectors of a stream's records after its header, the
// end record included; a record that runs past the bytes ends the list.
std::vector<std::pair<uint8_t, uint32_t>> recordIds(const std::string& stream) {
    std::vector<std::pair<uint8_t, uint32_t>> ids;
    const auto* bytes = reinterpret_cast<const uint8_t*>(stream.data());
    for (size_t at = StreamHeaderLength; at + RecordHeadLength <= stream.size();) {
        const uint32_t length = get32le(bytes + at);
        if (length < RecordHeadLength || at + length > stream.size()) break;
        const uint8_t id = bytes[at + 4];
        const bool ranged = (id == DataRecordId || id == FreeRangeRecordId) && length >= DataRecordHeadLength;
        ids.push_back({id, ranged ? get32le(bytes + at + 5) : 0});
        at += length;
    }
    return ids;
}

// A track of Alpha changed on the disk: two bytes of its sector 5.
void changeTrack(const Machine& m, uint32_t track) {
    fixture::writeBytes(m.image, (uint64_t{Alpha.start} + track * 63 + 5) * fixture::SectorSize + 9, {0x11, 0x22});
}

harness::RunResult readDiff(const Machine& m, const std::string& base) { return m.run("READDIFF=2", base); }

TEST(Differential, HoldsOnlyTheChangedTracksAndRestoresAsAChain) {
    Machine m;
    const std::string full = m.backup(Alpha);

    const harness::RunResult same = readDiff(m, full);
    EXPECT_EQ(same.err, NoMapLine + summary(0, 0));
    EXPECT_EQ(same.exitCode, 0);
    const std::vector<std::pair<uint8_t, uint32_t>> nothing = {
        {BaseRecordId, 0}, {BaseCheckRecordId, 0}, {EndRecordId, 0}};
    EXPECT_EQ(recordIds(same.out), nothing);
    // The header is READ's; the base record names the full stream's.
    EXPECT_EQ(same.out.substr(0, StreamHeaderLength), full.substr(0, StreamHeaderLength));
    const std::string base = same.out.substr(StreamHeaderLength, BaseRecordLength);
    EXPECT_EQ(base.substr(5, 15), std::string("21/12/94\0" "09:05\0", 15));
    EXPECT_EQ(get32le(reinterpret_cast<const uint8_t*>(base.data()) + 20), 630u);
    EXPECT_EQ(get32le(reinterpret_cast<const uint8_t*>(base.data()) + 28), 63u);

    changeTrack(m, 3);
    changeTrack(m, 9);  // the last, shorter track
    const std::string changed = roundtrip::partitionBytes(m.image, Alpha);
    const harness::RunResult diff = readDiff(m, full);
    EXPECT_EQ(diff.err, NoMapLine + summary(2, 0));
    EXPECT_EQ(diff.exitCode, 0);
    const std::vector<std::pair<uint8_t, uint32_t>> two = {
        {BaseRecordId, 0}, {DataRecordId, 189}, {DataRecordId, 567}, {BaseCheckRecordId, 0}, {EndRecordId, 0}};
    EXPECT_EQ(recordIds(diff.out), two);
    EXPECT_EQ(diff.out.size(), StreamHeaderLength + BaseRecordLength + TrackRecord + DataRecordHeadLength +
                                   63 * 512 + BaseCheckRecordLength + EndRecordLength);

    const harness::RunResult identified = m.run("IDENTIFY", diff.out);
    EXPECT_TRUE(harness::endsWith(identified.err, "   Backed up on............ 21/12/94 at 09:05\n"
                                                  "   Differential of ........ the backup of 21/12/94 at 09:05\n"))
        << identified.err;
    EXPECT_EQ(identified.exitCode, 0);
    EXPECT_EQ(m.run("IDENTIFY", full).err.find("Differential"), std::string::npos);

    // The chain verifies; the full stream alone no longer does.
    EXPECT_EQ(m.run("COMPARE=2", full + diff.out).err,
              roundtrip::ComparingAlpha +
                  "KALVORN Comparing the differential of 21/12/94 at 09:05 over the full backup\n" +
                  texts::comparisonComplete(0));
    EXPECT_EQ(m.run("COMPARE=2", full).err, roundtrip::ComparingAlpha + texts::comparisonFailureAt(189) +
                                                texts::comparisonFailureAt(567) + texts::comparisonComplete(2));
    changeTrack(m, 6);
    const harness::RunResult off = m.run("COMPARE=2", full + diff.out);
    EXPECT_TRUE(harness::endsWith(off.err, texts::comparisonFailureAt(378) + texts::comparisonComplete(1))) << off.err;
    EXPECT_EQ(off.exitCode, 4);

    // Restored over zeros, padded as a block tool pads its last block.
    roundtrip::withKeys(m, "[80]");
    roundtrip::zeroSectors(m.image, Alpha.start, Alpha.sectors);
    const harness::RunResult written = m.run("WRITE=2", full + std::string(300, '\0') + diff.out);
    // The zeros left the destination without its label: the block is
    // shown from the prompt on.
    EXPECT_TRUE(harness::endsWith(written.err, texts::Prompt + roundtrip::progressLines(630) +
                               "\nKALVORN Full backup of 21/12/94 at 09:05 restored, now its differential of 21/12/94 "
                               "at 09:05\n" +
                               "KALVORN writing sectors 189 to 251\rKALVORN writing sectors 567 to 629\r" +
                               texts::Complete))
        << written.err;
    EXPECT_EQ(written.exitCode, 0);
    EXPECT_TRUE(roundtrip::partitionBytes(m.image, Alpha) == changed);
}

// A track the base held that is no longer in use becomes a free range: a
// base of READUSED's form, crafted with free ranges, shows it.
TEST(Differential, TracksTheBaseLackedAreSentAndFreeOnesStayFree) {
    Machine m;
    const std::string full = m.backup(Alpha);
    // Tracks 2 to 4 were free in the base: now they are in use (no map),
    // so they go out whatever they hold.
    const std::string crafted = full.substr(0, StreamHeaderLength + 2 * TrackRecord) +
                                roundtrip::freeRangeRecord(126, 189) + full.substr(StreamHeaderLength + 5 * TrackRecord);
    const harness::RunResult r = readDiff(m, crafted);
    EXPECT_EQ(r.err, NoMapLine + summary(3, 0));
    const std::vector<std::pair<uint8_t, uint32_t>> expected = {{BaseRecordId, 0},      {DataRecordId, 126},
                                                                {DataRecordId, 189},    {DataRecordId, 252},
                                                                {BaseCheckRecordId, 0}, {EndRecordId, 0}};
    EXPECT_EQ(recordIds(r.out), expected);
}

// Each refused before anything goes to stdout, with one line and 12.
TEST(Differential, BasesThatCannotServeAreRefusedBeforeAnyOutput) {
    Machine m;
    const std::string full = m.backup(Alpha);
    const std::string diff = readDiff(m, full).out;
    const std::string gamma = m.backup(roundtrip::Gamma);
    StreamHeader otherTrack = roundtrip::headerOf(full);
    otherTrack.sectorsPerTrack = 32;
    struct Case {
        const char* what;
        std::string input;
        std::string line;
    };
    const Case cases[] = {
        {"another partition's size", gamma,
         "KALVORN The backup on stdin is of a partition of 500 sectors, 63 a track; partition 2 has 630, 63 a "
         "track\n"},
        {"another track", roundtrip::headerBytes(otherTrack) + full.substr(StreamHeaderLength),
         "KALVORN The backup on stdin is of a partition of 630 sectors, 32 a track; partition 2 has 630, 63 a "
         "track\n"},
        {"a differential", diff,
         "KALVORN The backup on stdin is a differential; READDIFF takes a full backup, unable to continue\n"},
        {"no stream", "", texts::HeaderNotFound},
        {"not a stream", std::string(200, 'x'), texts::HeaderNotValid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const harness::RunResult r = readDiff(m, c.input);
        EXPECT_EQ(r.err, c.line);
        EXPECT_EQ(r.exitCode, 12);
        EXPECT_EQ(r.out, "");
    }

    machinefile::Machine mounted = roundtrip::machineOf();
    machinefile::Mount mount;
    mount.start = Alpha.start;
    mount.sectors = Alpha.sectors;
    mount.mountPoint = "/srv/alpha";
    mount.readWrite = true;
    mounted.mounts.push_back(mount);
    harness::writeFile(m.machineFile, machinefile::machineText(mounted));
    const harness::RunResult r = readDiff(m, full);
    EXPECT_EQ(r.err, "KALVORN Partition 2 is mounted read-write on /srv/alpha; unmount it or mount it read-only, "
                     "since its map of sectors in use changes while it is read\n");
    EXPECT_EQ(r.exitCode, 12);
    EXPECT_EQ(r.out, "");
}

// A base that breaks is found where it breaks: what went out has no end
// record, so no reader takes it for a whole differential.
TEST(Differential, BaseThatBreaksEndsTheRunWithoutAnEndRecord) {
    Machine m;
    const std::string full = m.backup(Alpha);
    changeTrack(m, 1);
    struct Case {
        const char* what;
        std::string input;
        std::string line;
    };
    const Case cases[] = {
        {"cut inside a record", full.substr(0, StreamHeaderLength + 4 * TrackRecord + 100), texts::StdinBroken},
        {"no end record", full.substr(0, StreamHeaderLength + 4 * TrackRecord), texts::StdinBroken},
        {"out of order",
         full.substr(0, StreamHeaderLength) + full.substr(StreamHeaderLength + TrackRecord, TrackRecord) +
             full.substr(StreamHeaderLength, TrackRecord) + full.substr(StreamHeaderLength + 2 * TrackRecord),
         "KALVORN The backup on stdin holds records out of order or not of whole tracks, unable to continue\n"},
        {"not whole tracks", full.substr(0, StreamHeaderLength) + roundtrip::dataRecord(10, 63, roundtrip::pattern(63, 'a')),
         "KALVORN The backup on stdin holds records out of order or not of whole tracks, unable to continue\n"},
        {"an unknown record", full.substr(0, StreamHeaderLength + TrackRecord) + roundtrip::rawRecord(13, 0x7F, 0, 0, ""),
         "KALVORN The backup on stdin holds an invalid record (ID=7F, Size=13), unable to continue\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const harness::RunResult r = readDiff(m, c.input);
        // A base that breaks at its first record is found before the header.
        EXPECT_EQ(r.err, (r.out.empty() ? "" : NoMapLine) + c.line);
        EXPECT_EQ(r.exitCode, 12);
        const auto ids = recordIds(r.out);
        if (!r.out.empty()) {
            EXPECT_EQ(ids.front().first, BaseRecordId);
        }
        for (const auto& [id, first] : ids) {
            EXPECT_NE(id, EndRecordId);
            EXPECT_NE(id, BaseCheckRecordId);
        }
    }
}

// The chain's refusals: a differential alone writes nothing; one of another
// full backup, or more after the one, leaves the partition as the line says.
TEST(Differential, ChainsThatAreNotAFullBackupAndItsDifferentialAreRefused) {
    Machine m;
    const std::string original = roundtrip::partitionBytes(m.image, Alpha);
    const std::string full = m.backup(Alpha);
    // Another full backup of the same date and time: a header of its own,
    // or the same header and a free range where this one holds a track.
    StreamHeader renamed = roundtrip::headerOf(full);
    renamed.name[4] = 'B';
    const std::string otherHeader = roundtrip::headerBytes(renamed) + full.substr(StreamHeaderLength);
    const std::string otherHeads = full.substr(0, StreamHeaderLength + 7 * TrackRecord) +
                                   roundtrip::freeRangeRecord(441, 63) +
                                   full.substr(StreamHeaderLength + 8 * TrackRecord);
    changeTrack(m, 2);
    const std::string diff = readDiff(m, full).out;
    const std::string ofOtherHeader = readDiff(m, otherHeader).out;
    const std::string ofOtherHeads = readDiff(m, otherHeads).out;
    roundtrip::withKeys(m, "[80]");

    const std::string restoredFull = texts::Prompt + roundtrip::progressLines(630);
    struct Case {
        const char* what;
        std::string input;
        std::string ending;
        std::string compareLine;
        bool fullOnDisk;  // else the partition is left as it was
    };
    const Case cases[] = {
        {"a differential alone", diff,
         texts::Prompt +
             "\nKALVORN Processing terminated, the stream on stdin is a differential: its full backup must come "
             "first, nothing was written\n",
         "KALVORN Comparison failed, the stream on stdin is a differential: its full backup must come first\n", false},
        {"another header", full + ofOtherHeader,
         restoredFull + "\nKALVORN Processing terminated, the differential on stdin is of a backup of 21/12/94 at "
                        "09:05, not of the one before it; the partition holds that full backup of 21/12/94 at 09:05\n",
         "KALVORN Comparison failed, the differential on stdin is of a backup of 21/12/94 at 09:05, not of the one "
         "before it\n",
         true},
        {"a full stream after the full one", full + full,
         restoredFull + "\nKALVORN Processing terminated, what follows the stream on stdin is not a differential of "
                        "it; the partition holds the full backup of 21/12/94 at 09:05\n",
         "KALVORN Comparison failed, what follows the stream on stdin is not a differential of it\n", true},
        {"bytes after the full one", full + "zstd-compressed bytes",
         restoredFull + "\nKALVORN Processing terminated, what follows the stream on stdin is not a differential of "
                        "it; the partition holds the full backup of 21/12/94 at 09:05\n",
         "KALVORN Comparison failed, what follows the stream on stdin is not a differential of it\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        roundtrip::zeroSectors(m.image, Alpha.start, Alpha.sectors);
        const std::string zeros = roundtrip::partitionBytes(m.image, Alpha);
        const harness::RunResult w = m.run("WRITE=2", c.input);
        EXPECT_TRUE(harness::endsWith(w.err, c.ending)) << w.err;
        EXPECT_EQ(w.exitCode, 12);
        EXPECT_TRUE(roundtrip::partitionBytes(m.image, Alpha) == (c.fullOnDisk ? original : zeros));
        const harness::RunResult compared = m.run("COMPARE=2", c.input);
        EXPECT_TRUE(harness::endsWith(compared.err, c.compareLine)) << compared.err;
        EXPECT_EQ(compared.exitCode, 12);
    }

    // Found only at the differential's end: the partition holds neither.
    const harness::RunResult heads = m.run("WRITE=2", full + ofOtherHeads);
    EXPECT_TRUE(harness::endsWith(heads.err, "\nKALVORN Processing terminated, the differential was made from another "
                                             "full backup of the same date and time; the partition holds neither, "
                                             "restore the full backup again\n"))
        << heads.err;
    EXPECT_EQ(heads.exitCode, 12);

    // A chain holds one differential.
    const harness::RunResult twice = m.run("WRITE=2", full + diff + diff);
    EXPECT_TRUE(harness::endsWith(twice.err, "\nKALVORN Processing terminated, stdin holds more after the "
                                             "differential; a chain is a full backup and one differential of it, and "
                                             "the partition holds those two\n"))
        << twice.err;
    EXPECT_EQ(twice.exitCode, 12);
    EXPECT_EQ(m.run("COMPARE=2", full + diff + diff).exitCode, 12);
}

// An interrupt while the restore waits on stdin after a stream's end record
// (the writer of the pipe has not closed it): the line says what the
// partition holds, never that stdin failed. COMPARE holds no interrupts; the
// signal ends it where it stands, with nothing said.
TEST(Differential, InterruptWhileTheChainWaitsSaysWhatThePartitionHolds) {
    REQUIRE_TOOL("python3");
    Machine m;
    const std::string original = roundtrip::partitionBytes(m.image, Alpha);
    const std::string full = m.backup(Alpha);
    changeTrack(m, 4);
    const std::string changed = roundtrip::partitionBytes(m.image, Alpha);
    const std::string diff = readDiff(m, full).out;
    roundtrip::withKeys(m, "[80]");

    const std::string restoredFull = texts::Prompt + roundtrip::progressLines(630);
    const std::string onlyFull = "\nKALVORN Interrupted, the partition holds the full backup of 21/12/94 at 09:05, "
                                 "restored completely; no differential was applied\n";
    struct Case {
        const char* what;
        std::string input;
        std::string ending;
        const std::string* partition;
    };
    const Case cases[] = {
        {"after the full stream", full, restoredFull + onlyFull, &original},
        {"inside the differential's header", full + diff.substr(0, 60), restoredFull + onlyFull, &original},
        {"after the differential", full + diff,
         restoredFull + "\nKALVORN Full backup of 21/12/94 at 09:05 restored, now its differential of 21/12/94 at "
                        "09:05\nKALVORN writing sectors 252 to 314\r\nKALVORN Interrupted, the partition holds the "
                        "full backup of 21/12/94 at 09:05 and its differential of 21/12/94 at 09:05, both restored "
                        "completely; stdin was not read to its end\n",
         &changed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        roundtrip::zeroSectors(m.image, Alpha.start, Alpha.sectors);
        const harness::RunResult w = roundtrip::feed(m, "WRITE=2", c.input, "", "SIGINT");
        EXPECT_TRUE(harness::endsWith(w.out, c.ending)) << w.out;
        EXPECT_EQ(w.exitCode, 12);
        EXPECT_TRUE(roundtrip::partitionBytes(m.image, Alpha) == *c.partition);

        const harness::RunResult compared = roundtrip::feed(m, "COMPARE=2", c.input, "", "SIGINT");
        EXPECT_EQ(compared.out, roundtrip::ComparingAlpha +
                                    (c.input.size() > full.size() + 60
                                         ? "KALVORN Comparing the differential of 21/12/94 at 09:05 over the full "
                                           "backup\n"
                                         : ""));
        EXPECT_EQ(compared.exitCode, 128 + 2);
    }
}

}  // namespace
