// The command line as a user meets it: argument counts, command forms, case,
// partition numbers, and machines where discovery cannot even start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/image_builder.h"
#include "tests/support/kalvorn_texts.h"
#include "tests/support/machine_file.h"

namespace {

using harness::RunResult;

using texts::UsageText;

// The text opens with a newline and has none at its end, unlike the other messages here, and the
// tests compare standard error in full, so both details count.
const std::string NoSuchPartition = "\nKALVORN Specified partition number does not exist";

// Sizes follow from the sector counts Machine lays down, at 512 bytes each: 8192 sectors make 4Mb
// and 1984 make 992Kb. The boot record takes number 1, so the two primaries are 2 and 3.
const std::string StatusTable =
    "\nPart.  Size     Name     Drive Disk   Area     Description\n"
    " 1       n/a n/a                 1    MBR    Master Boot Record\n"
    " 2       4Mb DISPATCH            1  Primary  FAT (16-Bit/Extended)\n"
    " 3     992Kb UNKNOWN_00          1  Primary  Linux Extended file system\n";

// A machine with one disk of three entries: the boot record, a FAT16
// primary labelled DISPATCH and a Linux primary. Optionally a second disk
// whose boot record holds a slot but lacks its signature, so discovery
// warns (a blank disk would not).
struct Machine {
    harness::TempDir dir;
    std::string json;

    // The layout, labels and sizes set here are what StatusTable spells out, so the two must
    // change together.
    explicit Machine(bool warningDisk = false) {
        const fixture::Geometry g;
        const std::string disk = dir.file("disk.img");
        // The image must hold the last partition: 8255 + 1984 = 10239 sectors, one fewer than the
        // 10240 created.
        fixture::createImage(disk, 10240);
        // The slots touch: the first starts at 63 and runs for 8192 sectors, and 63 + 8192 = 8255
        // is where the second begins.
        fixture::writeSector(disk, 0,
                             fixture::bootRecord({fixture::slotAt(g, 0x06, 63, 63, 8192, 0x80),
                                                  fixture::slotAt(g, 0x83, 8255, 8255, 1984)}));
        // Length and start repeat the first slot's values, so the boot sector written at 63 agrees
        // with the partition table.
        fixture::FatParams fat;
        fat.label = "DISPATCH";
        fat.totalSectors = 8192;
        fat.hiddenSectors = 63;
        fixture::writeSector(disk, 63, fixture::fatBootSector(fat));
        fixture::fillPattern(disk, 8255, 1984, 7);
        machinefile::Machine machine = machinefile::imagesMachine({"disk.img"});
        // Appending this disk after disk.img makes it physical disk 2, the number the expected
        // warnings carry, and leaves the first disk's place unchanged.
        if (warningDisk) {
            fixture::createImage(dir.file("unsigned.img"), 100);
            fixture::writeSector(dir.file("unsigned.img"), 0,
                                 fixture::bootRecord({fixture::slotAt(g, 0x83, 63, 63, 30)}, false));
            machine.disks.push_back(machinefile::diskOf("unsigned.img"));
        }
        // A fixed clock gives each run the same time, since tests compare the complete output of
        // separate runs.
        machine.clock = "1994-12-21T09:05:00";
        machine.keys = {78};
        json = dir.file("machine.json");
        harness::writeFile(json, machinefile::machineText(machine));
    }

    // Each call runs the program afresh on the same machine file and images, so anything one run
    // wrote to a disk would still be there for the next.
    RunResult run(std::vector<std::string> args, const std::string& stdinData = {}) const {
        harness::RunOptions o = harness::onMachine(json, std::move(args));
        o.stdinData = stdinData;
        return harness::run(o);
    }
};

// Brackets keep empty arguments visible in a failure message: {"IDENTIFY", "", ""} becomes "args:
// [IDENTIFY] [] []".
std::string describe(const std::vector<std::string>& args) {
    std::string text = "args:";
    for (const std::string& a : args) text += " [" + a + "]";
    return text;
}

TEST(Dispatcher, WrongArgumentCountGivesUsageBeforeAnyDiskIsTouched) {
    // A machine file that cannot be loaded: had the program looked at the
    // machine at all, it would have said so instead of the usage text.
    harness::TempDir dir;
    harness::writeFile(dir.file("machine.json"), "{ this is not a machine");
    // Counts of zero, two and three are covered. STATUS and IDENTIFY are valid when given alone,
    // so only the number of arguments can cause the refusal.
    const std::vector<std::vector<std::string>> cases = {
        {}, {"STATUS", "STATUS"}, {"STATUS", "anything"}, {"READ=2", "READ=3"}, {"IDENTIFY", "", ""}};
    for (const auto& args : cases) {
        harness::RunOptions o;
        o.args = args;
        o.env = {{"KALVORN_MACHINE", dir.file("machine.json")}};
        const RunResult r = harness::run(o);
        EXPECT_EQ(r.err, UsageText) << describe(args);
        EXPECT_EQ(r.out, "") << describe(args);
        EXPECT_EQ(r.exitCode, 12) << describe(args);
    }
}

// A single argument passes the count check, so discovery runs before the command is parsed. That
// is why the warning comes ahead of the usage text in standard error.
TEST(Dispatcher, UnrecognisedArgumentsGiveUsageAfterDiscoveryWarnings) {
    const Machine m(/*warningDisk=*/true);
    const std::string warning = "KALVORN Unable to read the Master Boot record from physical disk 2\n";
    for (const std::string arg : {"READ=", "READ=X", "read=x", "STATUS=", "STATUS=X", "STATUSX", "STATUS 1",
                                  "IDENTIFY2", " STATUS", "HELP", "", "COMPARE=", "WRITE=abc", "READ2"}) {
        // An empty string still counts as one argument and so gets the warning, unlike an empty
        // argument list. READ=X is unrecognised because no digit follows the equals sign, while
        // READ=2x is accepted in a later test.
        const RunResult r = m.run({arg});
        EXPECT_EQ(r.err, warning + UsageText) << "[" << arg << "]";
        EXPECT_EQ(r.out, "") << "[" << arg << "]";
        EXPECT_EQ(r.exitCode, 12) << "[" << arg << "]";
    }
}

TEST(Dispatcher, PartitionNumbersOutsideTheTableAreRefusedWithoutWriting) {
    const Machine m;
    const std::string before = harness::readFile(m.dir.file("disk.img"));
    // Three entries: 4 is one above the count, 65537 would be 1 if cut to
    // 16 bits, -1 is 4294967295, and 4294967296 does not fit 32 bits.
    for (const std::string arg :
         {"READ=0", "READ=4", "READ=-1", "READ=65537", "READ=65539", "READ=4294967296", "READ=4294967297",
          "read=4", "COMPARE=0", "COMPARE=4", "COMPARE=65537", "WRITE=0", "WRITE=4", "WRITE=-1", "WRITE=65538",
          "STATUS=4", "STATUS=-1", "STATUS=65537", "STATUS=4294967296", "STATUS=4x"}) {
        // More wraparounds: 65538 and 65539 would become 2 and 3 in 16 bits, and 4294967296 would
        // become 0 in 32 bits, which STATUS takes as the whole table. STATUS=4x is read as 4, so
        // it gets this message and not the usage text.
        const RunResult r = m.run({arg});
        EXPECT_EQ(r.err, NoSuchPartition) << arg;
        EXPECT_EQ(r.out, "") << arg;
        EXPECT_EQ(r.exitCode, 12) << arg;
    }
    // Comparing inside EXPECT_TRUE keeps a failure from printing two whole disk images.
    EXPECT_TRUE(harness::readFile(m.dir.file("disk.img")) == before) << "a refused command changed the disk";
}

// Zero, however it is written, selects the whole table; a partition's number selects its row
// alone, without the heading. Parsing stops at the first character that cannot belong to the
// number, so 0x reads as 0 and "2,3" as 2.
TEST(Dispatcher, StatusFormsOnTheSameTable) {
    const Machine m;
    for (const std::string arg : {"STATUS", "status", "Status", "STATUS=0", "STATUS=-0", "STATUS=+0", "STATUS= 0",
                                  "STATUS=0x", "STATUS=000"}) {
        const RunResult r = m.run({arg});
        EXPECT_EQ(r.out, StatusTable) << arg;
        EXPECT_EQ(r.err, "") << arg;
        EXPECT_EQ(r.exitCode, 0) << arg;
    }
    const std::string row2 = " 2       4Mb DISPATCH            1  Primary  FAT (16-Bit/Extended)\n";
    for (const std::string arg : {"STATUS=2", "status=2", "STATUS=2,3", "STATUS=  2", "STATUS=+2", "STATUS=02"}) {
        const RunResult r = m.run({arg});
        EXPECT_EQ(r.out, row2) << arg;
        EXPECT_EQ(r.err, "") << arg;
        EXPECT_EQ(r.exitCode, 0) << arg;
    }
}

// Forms that must do exactly what their canonical spelling does: the same
// stream on standard output, the same messages, the same exit code.
TEST(Dispatcher, CaseAndTrailingTextDoNotChangeTheCommand) {
    const Machine m;
    const RunResult read2 = m.run({"READ=2"});
    ASSERT_EQ(read2.exitCode, 0) << read2.err;
    // Without a real stream here, the comparisons below could pass on two empty outputs.
    ASSERT_GT(read2.out.size(), 115u) << "READ=2 wrote no stream";

    for (const std::string arg : {"read=2", "Read=2", "READ=2x", "READ=2,3", "READ=  2", "READ=+2", "READ=0002"}) {
        const RunResult r = m.run({arg});
        EXPECT_TRUE(r.out == read2.out) << arg << ": a different stream";
        EXPECT_EQ(r.err, read2.err) << arg;
        EXPECT_EQ(r.exitCode, read2.exitCode) << arg;
    }

    // IDENTIFY takes the stream on standard input and reports on standard error, leaving standard
    // output empty.
    const RunResult identify = m.run({"IDENTIFY"}, read2.out);
    ASSERT_EQ(identify.exitCode, 0) << identify.err;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(identify.err.rfind("KALVORN Header Partition Information\n", 0), 0u) << identify.err;
    for (const std::string arg : {"identify", "Identify"}) {
        const RunResult r = m.run({arg}, read2.out);
        EXPECT_EQ(r.err, identify.err) << arg;
        EXPECT_EQ(r.out, "") << arg;
        EXPECT_EQ(r.exitCode, 0) << arg;
    }

    // The stream was just read from partition 2 and nothing has written to the disk since, so the
    // comparison must succeed.
    const RunResult compare = m.run({"COMPARE=2"}, read2.out);
    ASSERT_EQ(compare.exitCode, 0) << compare.err;
    for (const std::string arg : {"compare=2", "COMPARE=2x"}) {
        const RunResult r = m.run({arg}, read2.out);
        EXPECT_EQ(r.err, compare.err) << arg;
        EXPECT_EQ(r.exitCode, compare.exitCode) << arg;
    }
}

TEST(Dispatcher, IdentifyShowsDiscoveryWarningsFirstAndEndsWithFour) {
    const Machine clean;
    // One stream, taken from the machine without warnings, feeds both IDENTIFY runs, so their
    // reports can differ only by the warning.
    const RunResult stream = clean.run({"READ=2"});
    ASSERT_EQ(stream.exitCode, 0) << stream.err;
    const RunResult quiet = clean.run({"IDENTIFY"}, stream.out);
    ASSERT_EQ(quiet.exitCode, 0) << quiet.err;

    const Machine warned(/*warningDisk=*/true);
    const RunResult r = warned.run({"IDENTIFY"}, stream.out);
    EXPECT_EQ(r.err, "KALVORN Unable to read the Master Boot record from physical disk 2\n" + quiet.err);
    EXPECT_EQ(r.out, "");
    // The report itself is complete; the discovery warning alone raises the exit code from 0 to 4.
    EXPECT_EQ(r.exitCode, 4);
}

// Discovery cannot go on: every command that passes the argument count ends
// with discovery's message, recognised or not; the count check still wins.
TEST(Dispatcher, MachineWithoutUsableDisksEndsEveryCommand) {
    struct Case {
        machinefile::Machine machine;
        const char* message;
    };
    // This machine does list a disk, so its message must come from the failing count call and not
    // from an empty list. The return code 8 reappears in the expected text.
    machinefile::Machine failedCount = machinefile::imagesMachine({"disk.img"});
    failedCount.diskCountRc = 8;
    const Case cases[] = {
        {machinefile::Machine{}, "KALVORN No partitionable hard disks were found on this machine\n"},
        {failedCount, "KALVORN Unable to get number of disks installed, DosPhysicalDisk failed with 8\n"},
    };
    for (const Case& c : cases) {
        harness::TempDir dir;
        fixture::createImage(dir.file("disk.img"), 100);
        fixture::writeSector(dir.file("disk.img"), 0, fixture::bootRecord({}));
        const std::string machineText = machinefile::machineText(c.machine);
        harness::writeFile(dir.file("machine.json"), machineText);
        const auto run = [&](std::vector<std::string> args) {
            return harness::run(harness::onMachine(dir.file("machine.json"), std::move(args)));
        };
        // Arguments that would otherwise give the usage text or the missing partition message are
        // included: discovery fails before either check is reached.
        for (const std::string arg : {"STATUS", "STATUS=0", "STATUS=1", "READ=1", "COMPARE=1", "WRITE=1",
                                      "IDENTIFY", "READ=0", "READ=", "NONSENSE"}) {
            const RunResult r = run({arg});
            EXPECT_EQ(r.err, c.message) << machineText << " " << arg;
            EXPECT_EQ(r.out, "") << machineText << " " << arg;
            EXPECT_EQ(r.exitCode, 12) << machineText << " " << arg;
        }
        // With no argument or two, the count check answers first, so discovery's message does not
        // appear.
        const RunResult none = run({});
        EXPECT_EQ(none.err, UsageText) << machineText;
        EXPECT_EQ(none.exitCode, 12) << machineText;
        const RunResult two = run({"STATUS", "STATUS"});
        EXPECT_EQ(two.err, UsageText) << machineText;
        EXPECT_EQ(two.exitCode, 12) << machineText;
    }
}

}  // namespace
