// Input from elsewhere: partition tables that loop, name themselves or run
// deeper than the table, disks whose geometry cannot be addressed, streams
// whose header claims records no track needs. Each ends with a KALVORN
// message and exit code 4 or 12, never with a signal, and a restore writes
// nothing but the sectors its records name inside its partition. The inputs
// the fuzzers found (fuzz/) are kept in tests/regressions and replayed here
// through the real executable.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/compare_write.h"
#include "fuzz/inputs.h"
#include "platform/le_bytes.h"
#include "tests/support/harness.h"
#include "tests/support/image_builder.h"
#include "tests/support/kalvorn_texts.h"
#include "tests/support/machine_file.h"

namespace {

using harness::RunResult;

const std::string TooManyEntries = "KALVORN Unable to process more than 150 partitions\n";

RunResult kalvorn(const std::string& machineJson, const std::string& argument, const std::string& input = "") {
    return harness::runOnMachine(machineJson, argument, input);
}

void expectOrderlyEnd(const RunResult& r) {
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 4 || r.exitCode == 12) << r.exitCode;
    if (r.exitCode != 0) {
        EXPECT_NE(r.err.find("KALVORN "), std::string::npos) << r.err;
    }
}

size_t lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

std::string bytesOf(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// ---- Kept fuzz inputs ---------------------------------------------------

std::vector<std::string> keptInputs(const std::string& target) {
    const std::filesystem::path folder =
        std::filesystem::path(__FILE__).parent_path().parent_path() / "regressions" / target;
    std::vector<std::string> files;
    if (std::filesystem::is_directory(folder)) {
        for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<uint8_t> fileBytes(const std::string& path) {
    const std::string text = harness::readFile(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

RunResult replay(const fuzzinput::Run& run, const harness::TempDir& dir) {
    const std::string json = fuzzinput::writeMachine(run.machine, dir.path());
    EXPECT_FALSE(json.empty());
    return kalvorn(json, run.argument, bytesOf(run.input));
}

TEST(HostileInput, KeptFuzzInputsEndInOrder) {
    size_t replayed = 0;
    for (const std::string& path : keptInputs("discovery")) {
        SCOPED_TRACE(path);
        const std::vector<uint8_t> data = fileBytes(path);
        harness::TempDir dir;
        expectOrderlyEnd(replay(fuzzinput::decodeDiscovery(data.data(), data.size()), dir));
        ++replayed;
    }
    for (const std::string& path : keptInputs("identify")) {
        SCOPED_TRACE(path);
        const std::vector<uint8_t> data = fileBytes(path);
        harness::TempDir dir;
        expectOrderlyEnd(replay(fuzzinput::decodeIdentify(data.data(), data.size()), dir));
        ++replayed;
    }
    // After COMPARE the disks are as they were; after WRITE they hold what
    // the records name, inside the destination, and nothing else changed.
    for (const std::string& path : keptInputs("compare_write")) {
        SCOPED_TRACE(path);
        const std::vector<uint8_t> data = fileBytes(path);
        const fuzzinput::StreamRun sr = fuzzinput::decodeCompareWrite(data.data(), data.size());
        const fuzzinput::StreamMachine& sm = *sr.machine;
        harness::TempDir dir;
        const RunResult r = replay(sr.run, dir);
        expectOrderlyEnd(r);
        const fuzzinput::RestoreExpectation expected =
            sr.writing ? fuzzinput::expectRestore(sm, sr.run, sr.number) : fuzzinput::RestoreExpectation{sm.images};
        for (size_t d = 0; d < sm.images.size(); ++d) {
            EXPECT_TRUE(harness::readFile(dir.file(fuzzinput::imageName(d))) == bytesOf(expected.images[d]))
                << "disk " << d + 1;
        }
        if (sr.writing) {
            EXPECT_EQ(r.exitCode, expected.complete
                                      ? (expected.failedWrite || expected.uncovered || sm.discoveryWarns ? 4 : 0)
                                      : 12);
        }
        ++replayed;
    }
    EXPECT_GT(replayed, 0u);
}

// ---- Partition tables without an end ------------------------------------

// A master boot record whose extended slot names the master boot record,
// and two extended boot records that name each other, end where they come
// back to a record already walked; a chain of 200 that never comes back,
// which would nest 200 deep, ends at the table's 150 entries.
TEST(HostileInput, DiscoveryEndsOnTablesThatNeverEnd) {
    const fixture::Geometry g;
    struct Case {
        const char* name;
        void (*build)(const std::string& image, const fixture::Geometry& g);
        std::string err;
        size_t lines;  // of the table, with its heading's two
    };
    const Case cases[] = {
        {"a master boot record that names itself",
         [](const std::string& image, const fixture::Geometry&) {
             fixture::writeSector(image, 0, fixture::bootRecord({fixture::slotChs(0x05, 0x00, 0x01, 0x00, 0, 500)}));
         },
         texts::chainComesBack(1, 0), 3},
        {"two extended boot records that name each other",
         [](const std::string& image, const fixture::Geometry& g) {
             fixture::writeSector(image, 0, fixture::bootRecord({fixture::slotAt(g, 0x05, 100, 100, 500)}));
             fixture::writeSector(image, 100, fixture::bootRecord({fixture::slotAt(g, 0x05, 101, 1, 500)}));
             fixture::writeSector(image, 101, fixture::bootRecord({fixture::slotAt(g, 0x05, 100, 0, 500)}));
         },
         texts::chainComesBack(1, 100), 5},
        {"a chain of 200 extended boot records",
         [](const std::string& image, const fixture::Geometry& g) {
             fixture::writeSector(image, 0, fixture::bootRecord({fixture::slotAt(g, 0x05, 100, 100, 500)}));
             for (uint32_t k = 0; k < 200; ++k) {
                 fixture::writeSector(image, 100 + k,
                                      fixture::bootRecord({fixture::slotAt(g, 0x05, 101 + k, k + 1, 500)}));
             }
         },
         TooManyEntries, 152},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        harness::TempDir dir;
        fixture::createImage(dir.file("disk.img"), 1000);
        c.build(dir.file("disk.img"), g);
        harness::writeFile(dir.file("machine.json"), machinefile::machineText(machinefile::imagesMachine({"disk.img"})));
        const RunResult r = kalvorn(dir.file("machine.json"), "STATUS");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.exitCode, 4);
        EXPECT_EQ(lines(r.out), c.lines) << r.out;
        EXPECT_EQ(r.signal, 0);
    }
}

// A slot that starts at sector 0 with a sector count of 4 Gi: every track
// of it would be refused alike, so the backup stops at the first refusal
// instead of printing one for each of 68 million tracks, and the stream is
// whole, a header and the end record.
TEST(HostileInput, BackupOfAPartitionThatStartsOffTheDiskEndsAtOnce) {
    harness::TempDir dir;
    fixture::createImage(dir.file("disk.img"), 128);
    fixture::writeSector(dir.file("disk.img"), 0,
                         fixture::bootRecord({fixture::slotChs(0x83, 0x00, 0x00, 0x00, 0, 0xFFFFFFF0)}));
    harness::writeFile(dir.file("machine.json"), machinefile::machineText(machinefile::imagesMachine({"disk.img"})));
    const RunResult r = kalvorn(dir.file("machine.json"), "READ=2");
    EXPECT_EQ(r.err,
              "KALVORN Read error, Disk(1) Cyl(0), Head(0), Sector(0-0)\n"
              "         - This is not a sector of a track, the disk has 63 sectors per track\n" +
                  texts::TableReasonsTerminated +
                  "KALVORN Writing 4294967280 sectors from  to stdout\n"
                  "KALVORN Partition 2 starts at Cyl(0), Head(0), Sector(0), which is not on Disk(1)\n" +
                  texts::NoFurtherAccess + "KALVORN Completed\n");
    EXPECT_EQ(r.exitCode, 4);
    ASSERT_EQ(r.out.size(), 120u);
    EXPECT_EQ(r.out.substr(115), std::string("\x05\0\0\0\x30", 5));
}

// An image that is not a whole number of cylinders: its last cylinder names
// sectors past the end of the file. A partition running past that end has
// the track that crosses it read up to the end and the rest called beyond
// the disk, not failing reads: the backup ends with its end record and 4,
// and its restore puts every sector that is on the disk back.
TEST(HostileInput, PartitionRunningPastTheEndOfAnImageOfPartCylinders) {
    harness::TempDir dir;
    const std::string image = dir.file("disk.img");
    // 511 whole tracks and 37 sectors of the 512th; the partition starts on
    // track 32 and claims two tracks past the one that crosses the end.
    const uint64_t diskSectors = 511 * 63 + 37;
    const uint32_t start = 32 * 63;
    const uint32_t sectors = 514 * 63 - start;
    fixture::createImage(image, diskSectors);
    fixture::writeSector(image, 0, fixture::bootRecord({fixture::slotChs(0x83, 0xFE, 0xFF, 0xFF, start, sectors)}));
    fixture::fillPattern(image, start, diskSectors - start, 7);
    const std::vector<uint8_t> original = fixture::readBytes(image, 0, diskSectors * 512);

    harness::RunOptions o;
    o.args = {"READ=2"};
    o.env = {{"KALVORN_DISKS", image}};
    o.stdoutFile = dir.file("part2.kvn");
    const RunResult read = harness::run(o);
    auto beyond = [](const char* word, unsigned head, unsigned first) {
        return std::string("KALVORN ") + word + " error, Disk(1) Cyl(2), Head(" + std::to_string(head) + "), Sector(" +
               std::to_string(first) + "-63)\n" + texts::BeyondTheLimit;
    };
    EXPECT_EQ(read.err, "KALVORN Writing " + std::to_string(sectors) + " sectors from UNKNOWN_00 to stdout\n" +
                            beyond("Read", 1, 38) + beyond("Read", 2, 1) + beyond("Read", 3, 1) +
                            "KALVORN Completed\n");
    EXPECT_EQ(read.exitCode, 4);
    const std::string stream = harness::readFile(dir.file("part2.kvn"));
    // Every whole track before the crossing one, then the end record.
    EXPECT_EQ(stream.size(), 115 + 479 * (13 + 63 * 512) + 5);
    EXPECT_EQ(stream.substr(stream.size() - 5), std::string("\x05\0\0\0\x30", 5));
    EXPECT_EQ(std::filesystem::file_size(image), diskSectors * 512);

    fixture::writeBytes(image, uint64_t{start} * 512, std::vector<uint8_t>((diskSectors - start) * 512, 0));
    fixture::writeSector(image, 0, fixture::bootRecord({fixture::slotChs(0x83, 0xFE, 0xFF, 0xFF, start, sectors)}));
    machinefile::Machine withKey = machinefile::imagesMachine({"disk.img"});
    withKey.keys = {80};
    harness::writeFile(dir.file("machine.json"), machinefile::machineText(withKey));
    // A record for the crossing track, as a backup of a whole disk would
    // hold it: its 37 sectors on the disk are written, the rest is beyond.
    std::string crossing(13, '\0');
    put32le(reinterpret_cast<uint8_t*>(crossing.data()), 13 + 63 * 512);
    crossing[4] = 0x20;
    put32le(reinterpret_cast<uint8_t*>(crossing.data()) + 5, (511 - 32) * 63);
    put32le(reinterpret_cast<uint8_t*>(crossing.data()) + 9, 63);
    crossing.append(reinterpret_cast<const char*>(original.data()) + uint64_t{511} * 63 * 512, 37 * 512);
    crossing.append(26 * 512, 'x');
    const std::string withCrossing = stream.substr(0, stream.size() - 5) + crossing + stream.substr(stream.size() - 5);
    const RunResult restored = kalvorn(dir.file("machine.json"), "WRITE=2", withCrossing);
    EXPECT_EQ(restored.exitCode, 4) << restored.err;
    EXPECT_NE(restored.err.find(beyond("Write", 1, 38)), std::string::npos) << restored.err;
    EXPECT_EQ(restored.err.find("rc="), std::string::npos) << restored.err;
    EXPECT_NE(restored.err.find("KALVORN Processing complete\n"), std::string::npos) << restored.err;
    ASSERT_EQ(std::filesystem::file_size(image), diskSectors * 512) << "the image was grown";
    const std::vector<uint8_t> after = fixture::readBytes(image, 0, diskSectors * 512);
    EXPECT_TRUE(std::equal(after.begin(), after.end(), original.begin())) << "a sector on the disk was not restored";
}

// ---- Geometry that cannot be addressed ----------------------------------

// The disk is refused, the next disk is walked all the same.
TEST(HostileInput, DisksWhoseGeometryCannotBeAddressed) {
    const std::string& GeometryReasons = texts::GeometryReasons;
    const std::string Unreadable = "KALVORN Unable to read the Master Boot record from physical disk 1\n";
    // The refused disk has no entry; the second disk's master boot record
    // is entry 1, or entry 2 behind the refused disk's own.
    const std::string SecondDiskFirst = " 1       n/a n/a                 2    MBR    Master Boot Record\n";
    const std::string SecondDisk = " 2       n/a n/a                 2    MBR    Master Boot Record\n";
    struct Case {
        const char* geometry;
        std::string err;
        std::string rows;
    };
    const Case cases[] = {
        {R"("cylinders": 10, "heads": 0, "sectorsPerTrack": 63)",
         "KALVORN Unable to use Hard Disk 1, it reports 0 heads and 63 sectors per track\n" + GeometryReasons +
             Unreadable,
         SecondDiskFirst},
        {R"("cylinders": 10, "heads": 16, "sectorsPerTrack": 0)",
         "KALVORN Unable to use Hard Disk 1, it reports 16 heads and 0 sectors per track\n" + GeometryReasons +
             Unreadable,
         SecondDiskFirst},
        {R"("cylinders": 10, "heads": 16, "sectorsPerTrack": 65)",
         "KALVORN Unable to use Hard Disk 1, it reports 16 heads and 65 sectors per track\n" + GeometryReasons +
             Unreadable,
         SecondDiskFirst},
        {R"("cylinders": 0, "heads": 16, "sectorsPerTrack": 63)",
         "KALVORN Read error, Disk(1) Cyl(0), Head(0), Sector(1-1)\n" + texts::BeyondTheLimit + Unreadable,
         // The master boot record's entry stays, its area undetermined.
         " 1       n/a n/a                 1  \n" + SecondDisk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.geometry);
        harness::TempDir dir;
        fixture::createImage(dir.file("disk.img"), 100);
        fixture::writeSector(dir.file("disk.img"), 0, fixture::bootRecord({}));
        nlohmann::json machine = machinefile::toJson(machinefile::imagesMachine({"disk.img", "disk.img"}));
        machinefile::mergeKeys(machine["disks"][0], c.geometry);
        harness::writeFile(dir.file("machine.json"), machine.dump());
        const RunResult r = kalvorn(dir.file("machine.json"), "STATUS");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, texts::StatusHeading + c.rows);
        EXPECT_EQ(r.exitCode, 4);
    }
}

// ---- Streams that claim more than a track ------------------------------

// A header's record length may announce records longer than any track,
// up to 16 MiB. One that claims more (up to 4 GiB) is refused as the
// allocator would refuse it, before the record area is taken, so a 115-byte
// header cannot make the run take gigabytes of storage; WRITE refuses it
// before the prompt, and no disk changes.
TEST(HostileInput, HeaderClaimingLongerRecordsThanItsTrack) {
    const fuzzinput::StreamMachine& sm = fuzzinput::streamMachineFor(false);
    fuzzinput::Machine machine = sm.machine;
    machine.keys = {'P'};
    harness::TempDir dir;
    const std::string json = fuzzinput::writeMachine(machine, dir.path());
    const RunResult backup = kalvorn(json, "READ=2");
    ASSERT_EQ(backup.exitCode, 0) << backup.err;
    const uint32_t track = 13 + 4 * 512;
    ASSERT_EQ(get32le(reinterpret_cast<const uint8_t*>(backup.out.data()) + 5), track);

    for (uint32_t length : {13u + 64 * 512, 13u + 64 * 512 + 1, 16u << 20}) {
        SCOPED_TRACE(length);
        std::string stream = backup.out;
        put32le(reinterpret_cast<uint8_t*>(stream.data()) + 5, length);
        const RunResult compare = kalvorn(json, "COMPARE=2", stream);
        EXPECT_EQ(compare.err,
                  "KALVORN Comparing 28 sectors in ROOTLABEL from stdin\n" + texts::comparisonComplete(0));
        EXPECT_EQ(compare.exitCode, 0);
        const RunResult write = kalvorn(json, "WRITE=2", stream);
        EXPECT_NE(write.err.find("Press 'P'"), std::string::npos);
        EXPECT_EQ(write.exitCode, 0) << write.err;
    }
    for (uint32_t length : {(16u << 20) + 1, 13u + 65535 * 512, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(length);
        std::string stream = backup.out;
        put32le(reinterpret_cast<uint8_t*>(stream.data()) + 5, length);
        const std::string refusal = "KALVORN unable to allocate " + std::to_string(length) + " bytes of storage\n";
        const RunResult compare = kalvorn(json, "COMPARE=2", stream);
        EXPECT_EQ(compare.err, refusal);
        EXPECT_EQ(compare.exitCode, 12);
        const RunResult write = kalvorn(json, "WRITE=2", stream);
        ASSERT_GE(write.err.size(), refusal.size());
        EXPECT_EQ(write.err.substr(write.err.size() - refusal.size()), refusal);
        EXPECT_EQ(write.err.find("Press 'P'"), std::string::npos);
        EXPECT_EQ(write.exitCode, 12);
        for (size_t d = 0; d < sm.images.size(); ++d) {
            EXPECT_TRUE(harness::readFile(dir.file(fuzzinput::imageName(d))) == bytesOf(sm.images[d]));
        }
    }
}

}  // namespace
