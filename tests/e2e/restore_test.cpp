// WRITE=n through the real executable: restores onto wiped partitions, the
// information block and warning box, the prompt, and refused streams.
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
using roundtrip::withKeys;

using roundtrip::AlphaOntoAlpha;
using texts::Aborted;
using texts::Complete;
using texts::Prompt;
using texts::WarningBox;
// The destination half of the information block for Alpha, Beta or Gamma.
std::string destinationHalf(const Partition& p) {
    struct Shown {
        const char* label;
        const char* description;
        const char* size;
    };
    const Shown shown = p.number == Alpha.number  ? Shown{"ALPHA", "FAT (16-Bit/Extended)", "322,560"}
                        : p.number == Beta.number ? Shown{"BETA", "FAT (16-Bit/Extended)", "322,560"}
                                                  : Shown{"UNKNOWN_00", "Linux Extended file system", "256,000"};
    return " Destination Partition Number ....... " + std::to_string(p.number) +
           "\n"
           "             Area ................... Primary\n"
           "             Label .................. " +
           shown.label +
           "\n"
           "             Description ............ " +
           shown.description +
           "\n"
           "             Sectors per Track ...... 63\n"
           "             Size ................... " +
           shown.size + " bytes\n";
}

std::string alphaOriginHalf() {
    return AlphaOntoAlpha.substr(0, AlphaOntoAlpha.find(" Destination"));
}

// The partition's bytes are wiped, the stream written back; everything
// outside the partition must be the bytes it was.
TEST(Restore, WipedPartitionIsRestoredAndNothingElseChanges) {
    struct Case {
        Partition partition;
        const char* keys;
    };
    const Case cases[] = {{Alpha, "[80]"}, {Alpha, "[112]"}, {Gamma, "[80]"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.partition.number) + " " + c.keys);
        Machine m;
        const std::string original = roundtrip::imageBytes(m.image);
        const std::string stream = m.backup(c.partition);
        roundtrip::zeroSectors(m.image, c.partition.start, c.partition.sectors);
        // The first sector went with the wipe, so discovery no longer sees
        // a label; the destination half is checked in the tests below.
        withKeys(m, c.keys);

        const harness::RunResult r = m.run("WRITE=" + std::to_string(c.partition.number), stream);
        const std::string tail = Prompt + roundtrip::progressLines(c.partition.sectors) + Complete;
        ASSERT_GE(r.err.size(), tail.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_TRUE(roundtrip::imageBytes(m.image) == original) << "the image differs from the original";
    }
}

TEST(Restore, InformationBlockAndWarningBox) {
    Machine m;
    withKeys(m, "[80]");
    const std::string alphaStream = m.backup(Alpha);
    const std::string endOnly = alphaStream.substr(0, StreamHeaderLength) + roundtrip::endRecord();
    struct Case {
        const char* what;
        unsigned destination;
        void (*change)(StreamHeader&);
        std::string originHalf;
        bool warning;
    };
    const auto same = [](StreamHeader&) {};
    const std::string origin = alphaOriginHalf();
    const auto replacedIn = [](std::string text, const std::string& from, const std::string& to) {
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const auto replaced = [&](const std::string& from, const std::string& to) { return replacedIn(origin, from, to); };
    const Case cases[] = {
        {"equal", Alpha.number, same, origin, false},
        {"same characteristics, other partition", Beta.number, same, origin, false},
        // A stream of a smaller partition onto a larger one is shown and
        // asked about; the other way round it is refused (hostile input).
        {"type, size and track differ", Alpha.number,
         [](StreamHeader& h) {
             h.typeId = 0x83;
             h.sectorsPerTrack = 32;
             h.sectorCount = 500;
         },
         replacedIn(replaced("Track ...... 63", "Track ...... 32"), "Partition.... 630", "Partition.... 500"), true},
        {"only the type", Alpha.number, [](StreamHeader& h) { h.typeId = 0x07; }, origin, true},
        {"only the track", Alpha.number, [](StreamHeader& h) { h.sectorsPerTrack = 32; },
         replaced("Track ...... 63", "Track ...... 32"), true},
        {"only the sector count", Alpha.number, [](StreamHeader& h) { h.sectorCount = 629; },
         replaced("Partition.... 630", "Partition.... 629"), true},
        {"only the size in bytes", Alpha.number, [](StreamHeader& h) { h.sizeBytes = 2147483648u; },
         replaced("322,560", "2,147,483,648"), false},
        // A saturated size field stands for the sector count's bytes, so
        // the size shown stays 630 x 512.
        {"saturated size field", Alpha.number, [](StreamHeader& h) { h.sizeBytes = 0xFFFFFFFF; }, origin, false},
        {"extended area", Alpha.number, [](StreamHeader& h) { h.area = 2; },
         replaced("Primary", "Extended "), false},
        {"undetermined area", Alpha.number, [](StreamHeader& h) { h.area = 0; }, replaced("Primary", "Unknown"),
         false},
        {"area from elsewhere", Alpha.number, [](StreamHeader& h) { h.area = 8; }, replaced("Primary", "Unknown"),
         false},
        {"master boot record area", Alpha.number, [](StreamHeader& h) { h.area = 4; },
         replaced("Primary", "Master Boot Record"), false},
        {"texts without their zero", Alpha.number,
         [](StreamHeader& h) {
             std::memset(h.name, 'N', sizeof h.name);
             std::memset(h.description, 'D', sizeof h.description);
             std::memset(h.backupDate, '8', sizeof h.backupDate);
             std::memset(h.backupTime, '7', sizeof h.backupTime);
         },
         replacedIn(replacedIn(replaced("ALPHA", std::string(12, 'N')), "FAT (16-Bit/Extended)", std::string(40, 'D')),
                    "21/12/94 at 09:05", std::string(9, '8') + " at " + std::string(6, '7')),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StreamHeader header = roundtrip::headerOf(endOnly);
        c.change(header);
        const Partition& destination =
            c.destination == Alpha.number ? Alpha : c.destination == Beta.number ? Beta : Gamma;
        const harness::RunResult r = m.run("WRITE=" + std::to_string(c.destination),
                                           roundtrip::headerBytes(header) + roundtrip::endRecord());
        // No record came: every sector was left as it was.
        EXPECT_EQ(r.err, c.originHalf + destinationHalf(destination) + (c.warning ? WarningBox : "") + Prompt +
                             texts::leftAsTheyWere(0, destination.sectors) + Complete);
        EXPECT_EQ(r.exitCode, 4);
    }
    EXPECT_EQ(origin + destinationHalf(Alpha), AlphaOntoAlpha);
}

TEST(Restore, SizeOfFourGibAndMoreComesFromTheSectorCount) {
    Machine m;
    withKeys(m, "[80]");
    StreamHeader header = roundtrip::headerOf(m.backup(Alpha));
    header.sizeBytes = 0xFFFFFFFF;
    header.sectorCount = 10485760;  // 5 GiB
    const harness::RunResult r = m.run("WRITE=2", roundtrip::headerBytes(header) + roundtrip::endRecord());
    EXPECT_NE(r.err.find("             Sectors in Partition.... 10485760\n"
                         "             Size ................... 5,368,709,120 bytes\n"),
              std::string::npos)
        << r.err;
    // Larger than the destination: refused after the block, before the prompt.
    EXPECT_NE(r.err.find("Size ................... 322,560 bytes\n"
                         "KALVORN Processing terminated, the stream holds 10,485,760 sectors and the destination only "
                         "630\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find(WarningBox), std::string::npos);
    EXPECT_EQ(r.exitCode, 12);
}

// Every answer but P and p aborts before a record is read; the shell's
// cat takes what is left of the shared standard input afterwards.
TEST(Restore, AnyOtherKeyAbortsWithNothingReadOrWritten) {
    Machine m;
    const std::string stream = m.backup(Alpha);
    harness::writeFile(m.dir.file("stream"), stream);
    roundtrip::zeroSectors(m.image, Alpha.start, Alpha.sectors);
    const std::string wiped = roundtrip::imageBytes(m.image);

    for (const char* keys : {"[13]", "[27]", "[0]", "[-1]", "[]", "", "[120, 80]"}) {
        SCOPED_TRACE(keys);
        withKeys(m, keys);
        const harness::RunResult r = harness::runShell(
            "(" + roundtrip::shellQuoted(harness::kalvornPath()) + " WRITE=2; echo $? > " +
                roundtrip::shellQuoted(m.dir.file("rc")) + "; cat > " + roundtrip::shellQuoted(m.dir.file("rest")) + ") < " +
                roundtrip::shellQuoted(m.dir.file("stream")),
            {{"KALVORN_MACHINE", m.machineFile}});
        EXPECT_EQ(r.exitCode, 0);
        ASSERT_GE(r.err.size(), Prompt.size() + Aborted.size());
        EXPECT_EQ(r.err.substr(r.err.size() - Prompt.size() - Aborted.size()), Prompt + Aborted);
        EXPECT_EQ(harness::readFile(m.dir.file("rc")), "12\n");
        EXPECT_TRUE(harness::readFile(m.dir.file("rest")) == stream.substr(StreamHeaderLength))
            << "the restore read past the header";
        EXPECT_TRUE(roundtrip::imageBytes(m.image) == wiped) << "the restore wrote to the disk";
    }
}

// A header whose record length cannot hold its track is refused after the
// partitions are shown and before the operator is asked.
TEST(Restore, HeaderWithRecordsTooShortForItsTrackIsRefusedBeforeThePrompt) {
    Machine m;
    withKeys(m, "[80]");
    const StreamHeader valid = roundtrip::headerOf(m.backup(Alpha));
    struct Case {
        uint32_t dataRecordLength;
        uint32_t sectorsPerTrack;
    };
    const Case cases[] = {
        {0, 63}, {4, 0}, {13 + 62 * 512, 63}, {13 + 63 * 512 - 1, 63}, {13 + 70000u * 512, 70000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dataRecordLength);
        StreamHeader header = valid;
        header.dataRecordLength = c.dataRecordLength;
        header.sectorsPerTrack = c.sectorsPerTrack;
        const harness::RunResult r =
            m.run("WRITE=2", roundtrip::headerBytes(header) + roundtrip::dataRecord(0, 1, std::string(512, 'x')) +
                                 roundtrip::endRecord());
        std::string shown = AlphaOntoAlpha;
        shown.replace(shown.find("Track ...... 63"), 15, "Track ...... " + std::to_string(c.sectorsPerTrack));
        EXPECT_EQ(r.err, shown + (c.sectorsPerTrack != 63 ? WarningBox : "") + texts::WriteInvalidSectors);
        EXPECT_EQ(r.exitCode, 12);
    }
}

// With a stream track longer than the destination's, full records pass the
// track check and are written across the destination's track ends.
TEST(Restore, LongerStreamTrackIsWrittenAcrossTrackEnds) {
    Machine m;
    withKeys(m, "[80]");
    StreamHeader header = roundtrip::headerOf(m.backup(Alpha));
    header.sectorsPerTrack = 100;
    header.dataRecordLength = 13 + 100 * 512;
    std::string data;
    for (int i = 0; i < 100; ++i) data += std::string(512, static_cast<char>('a' + i % 26));
    const harness::RunResult r =
        m.run("WRITE=2", roundtrip::headerBytes(header) + roundtrip::dataRecord(10, 100, data) + roundtrip::endRecord());
    // One record of the partition's 630 sectors: the rest was left alone.
    EXPECT_EQ(r.exitCode, 4) << r.err;
    EXPECT_NE(r.err.find(WarningBox + Prompt + "KALVORN writing sectors 10 to 109\r" + texts::leftAsTheyWere(100, 630) +
                         Complete),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(roundtrip::partitionBytes(m.image, Alpha).substr(10 * 512, data.size()) == data);
}

TEST(Restore, WriteFaultIsReportedAndTheRestoreGoesOn) {
    Machine m;
    const std::string original = roundtrip::imageBytes(m.image);
    const std::string stream = m.backup(Alpha);
    roundtrip::zeroSectors(m.image, Alpha.start + 1, Alpha.sectors - 1);
    roundtrip::MachineOptions faulty;
    // Partition sector 126 starts at cylinder 0, head 3.
    faulty.faults = R"([{"op":"write","cylinder":0,"head":3,"sector":5,"rc":29,"errorClass":11}])";
    withKeys(m, "[80]", faulty);

    const harness::RunResult r = m.run("WRITE=2", stream);
    std::string progress = roundtrip::progressLines(Alpha.sectors);
    const std::string faultyTrack = "KALVORN writing sectors 126 to 188\r";
    progress.insert(progress.find(faultyTrack) + faultyTrack.size(),
                    "KALVORN Write error, Disk(1) Cyl(0), Head(3), Sector(1-63), rc=29\n");
    EXPECT_EQ(r.err, AlphaOntoAlpha + Prompt + progress + Complete);
    EXPECT_EQ(r.exitCode, 4);

    std::string expected = original;
    expected.replace((uint64_t{Alpha.start} + 126) * 512, roundtrip::TrackBytes, std::string(roundtrip::TrackBytes, '\0'));
    EXPECT_TRUE(roundtrip::imageBytes(m.image) == expected) << "only the faulty track may stay wiped";
}

// Records that start inside a track, as every record of a partition that
// does not start on a track does: each is one write for its two pieces.
// Partition sectors 30 to 218 of Alpha are disk sectors 93 to 281, three
// records of two pieces each.
struct SplitRecords {
    std::string stream;
    std::string data;  // the sectors of the three records, in order
};

SplitRecords splitRecords(const Machine& m) {
    SplitRecords s;
    s.stream = m.backup(Alpha).substr(0, StreamHeaderLength);
    for (uint32_t first = 30; first < 219; first += 63) {
        std::string sectors;
        for (uint32_t i = 0; i < 63; ++i) sectors += std::string(512, static_cast<char>('A' + (first + i) % 50));
        s.stream += roundtrip::dataRecord(first, 63, sectors);
        s.data += sectors;
    }
    s.stream += roundtrip::endRecord();
    return s;
}

const std::string SplitProgress =
    "KALVORN writing sectors 30 to 92\rKALVORN writing sectors 93 to 155\rKALVORN writing sectors 156 to 218\r";

// A fault on the second piece of the middle record: that record's pieces go
// one by one, the first is written, the second fails with its own address
// and is counted, and the disk holds what the one write per record leaves
// everywhere else.
TEST(Restore, WriteFaultInsideARecordLandsOnItsPieceAndTheRestIsWrittenAlike) {
    Machine whole;
    const SplitRecords split = splitRecords(whole);
    withKeys(whole, "[80]");
    const harness::RunResult written = whole.run("WRITE=2", split.stream);
    EXPECT_EQ(written.err, AlphaOntoAlpha + Prompt + SplitProgress + texts::leftAsTheyWere(189, 630) + Complete);
    EXPECT_EQ(written.exitCode, 4);
    std::string expected = roundtrip::imageBytes(Machine().image);
    expected.replace((uint64_t{Alpha.start} + 30) * 512, split.data.size(), split.data);
    ASSERT_TRUE(roundtrip::imageBytes(whole.image) == expected) << "the records are not where they belong";

    Machine faulty;
    roundtrip::MachineOptions options;
    // Partition sectors 93 to 155 are disk sectors 156 to 218: head 2
    // sectors 31 to 63, and head 3 sectors 1 to 30.
    options.faults = R"([{"op":"write","cylinder":0,"head":3,"sector":5,"rc":29,"errorClass":11}])";
    withKeys(faulty, "[80]", options);
    const std::string before = roundtrip::imageBytes(faulty.image);
    const harness::RunResult r = faulty.run("WRITE=2", split.stream);
    std::string progress = SplitProgress;
    const std::string faultyRecord = "KALVORN writing sectors 93 to 155\r";
    progress.insert(progress.find(faultyRecord) + faultyRecord.size(),
                    "KALVORN Write error, Disk(1) Cyl(0), Head(3), Sector(1-30), rc=29\n");
    EXPECT_EQ(r.err, AlphaOntoAlpha + Prompt + progress + texts::leftAsTheyWere(189, 630) + Complete);
    EXPECT_EQ(r.exitCode, 4);
    expected.replace(189 * 512, 30 * 512, before.substr(189 * 512, 30 * 512));
    EXPECT_TRUE(roundtrip::imageBytes(faulty.image) == expected) << "only the faulty piece may be left as it was";
}

// The host's own refusal in the middle of a record: a file size limit
// (RLIMIT_FSIZE) that falls inside the second piece of the middle record.
// The one write of that record comes back short, its pieces are written
// again one by one, and the second piece meets the limit as it always has:
// every byte below the limit is written, none above it, and the failure is
// the system error that ends the restore.
TEST(Restore, HostRefusalInsideARecordEndsTheRestoreAtTheSameByte) {
    REQUIRE_TOOL("prlimit");
    Machine m;
    const SplitRecords split = splitRecords(m);
    withKeys(m, "[80]");
    const std::string streamFile = m.dir.file("split.kvn");
    harness::writeFile(streamFile, split.stream);
    const std::string before = roundtrip::imageBytes(m.image);
    const uint64_t limit = 200 * 512 + 100;  // disk sector 200, inside head 3's piece, not on a page
    // An ignored SIGXFSZ stays ignored through exec, so the write answers
    // EFBIG, which is told as a full disk.
    const harness::RunResult r = harness::runShell(
        "trap '' XFSZ; exec prlimit --fsize=" + std::to_string(limit) + " " +
            harness::shellQuoted(harness::kalvornPath()) + " WRITE=2 < " + harness::shellQuoted(streamFile),
        {{"KALVORN_MACHINE", m.machineFile}});
    EXPECT_EQ(r.err, AlphaOntoAlpha + Prompt +
                         "KALVORN writing sectors 30 to 92\rKALVORN writing sectors 93 to 155\r"
                         "KALVORN Hard Disk 1 access system error, DosDevIOCtl failed with 112\n" +
                         texts::SystemErrorReasons);
    EXPECT_EQ(r.exitCode, 12);
    std::string expected = before;
    const uint64_t from = (uint64_t{Alpha.start} + 30) * 512;
    expected.replace(from, limit - from, split.data.substr(0, limit - from));
    EXPECT_TRUE(roundtrip::imageBytes(m.image) == expected) << "not every byte below the limit, or one above it";
}

// A restore that ends at a broken record, without flushing, still leaves
// every record before it on the disk, to its last byte.
TEST(Restore, RunEndedByABrokenRecordLeavesTheRecordsBeforeItWhole) {
    Machine m;
    const SplitRecords split = splitRecords(m);
    withKeys(m, "[80]");
    const size_t twoRecords = StreamHeaderLength + 2 * roundtrip::DataRecordLength;
    const std::string broken = roundtrip::rawRecord(13, 0x99, 0, 0, "");
    const harness::RunResult r = m.run("WRITE=2", split.stream.substr(0, twoRecords) + broken);
    EXPECT_EQ(r.err, AlphaOntoAlpha + Prompt +
                         "KALVORN writing sectors 30 to 92\rKALVORN writing sectors 93 to 155\r"
                         "\nKALVORN invalid record (ID=99, Size=13) in stdin, unable to continue\n");
    EXPECT_EQ(r.exitCode, 12);
    std::string expected = roundtrip::imageBytes(Machine().image);
    expected.replace((uint64_t{Alpha.start} + 30) * 512, 126 * 512, split.data.substr(0, 126 * 512));
    EXPECT_TRUE(roundtrip::imageBytes(m.image) == expected) << "a record before the broken one is not whole";
}

// The restore is only complete once the data is on the device; data that
// may never have reached it is no complete restore.
TEST(Restore, FailedFlushEndsTheRestoreWithTwelve) {
    Machine m;
    const std::string stream = m.backup(Alpha);
    roundtrip::MachineOptions failing;
    failing.flushRc = 29;
    withKeys(m, "[80]", failing);

    const harness::RunResult r = m.run("WRITE=2", stream);
    EXPECT_EQ(r.err, AlphaOntoAlpha + Prompt + roundtrip::progressLines(Alpha.sectors) +
                         "\nKALVORN Unable to flush Disk 1 to the device, rc=29\n");
    EXPECT_EQ(r.exitCode, 12);

    // Nothing written, nothing to flush.
    const harness::RunResult empty =
        m.run("WRITE=2", stream.substr(0, StreamHeaderLength) + roundtrip::endRecord());
    EXPECT_EQ(empty.err, AlphaOntoAlpha + Prompt + texts::leftAsTheyWere(0, 630) + Complete);
    EXPECT_EQ(empty.exitCode, 4);
}

}  // namespace
