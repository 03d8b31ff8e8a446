// A process started with a standard stream closed must not take a disk for
// that stream: a restore would otherwise read the disk itself as its backup.
#include <gtest/gtest.h>

#include "tests/e2e/roundtrip_fixture.h"

namespace {

TEST(ClosedStandardStreams, ClosedStdinIsAnEmptyStreamNotADisk) {
    const roundtrip::Machine machine;
    roundtrip::withKeys(machine, "[80]");
    const std::string before = roundtrip::imageBytes(machine.image);

    for (const char* command : {"IDENTIFY", "COMPARE=2", "WRITE=2"}) {
        const harness::RunResult r = harness::runShell(roundtrip::shellQuoted(harness::kalvornPath()) + " " + command +
                                                           " <&-",
                                                       {{"KALVORN_MACHINE", machine.machineFile}});
        EXPECT_EQ(r.exitCode, 12) << command;
        EXPECT_EQ(r.err, texts::HeaderNotFound) << command;
    }
    EXPECT_EQ(roundtrip::imageBytes(machine.image), before);
}

TEST(ClosedStandardStreams, ClosedStdoutMakesReadFailInsteadOfWritingToADisk) {
    const roundtrip::Machine machine;
    const std::string before = roundtrip::imageBytes(machine.image);
    const harness::RunResult r = harness::runShell(roundtrip::shellQuoted(harness::kalvornPath()) + " READ=2 >&-",
                                                   {{"KALVORN_MACHINE", machine.machineFile}});
    EXPECT_EQ(r.exitCode, 12);
    EXPECT_NE(r.err.find("KALVORN Write to stdout failed, unable to continue, DosWrite="), std::string::npos) << r.err;
    EXPECT_EQ(roundtrip::imageBytes(machine.image), before);
}

}  // namespace

namespace {

// The reader leaves in the middle of the stream, far more of which is still
// to come than any pipe holds: the write that it cuts short must end the run
// as a broken pipe, whatever the pipe had room for.
TEST(VanishingReader, ReaderLeavingInsideTheStreamIsABrokenPipe) {
    harness::TempDir dir;
    const std::string image = dir.file("disk.img");
    constexpr uint32_t PartitionSectors = 40000;  // about 20 MB of stream
    fixture::createImage(image, 63 + PartitionSectors);
    const fixture::Geometry geometry{};
    fixture::writeSector(image, 0, fixture::bootRecord({fixture::slotAt(geometry, 0x83, 63, 63, PartitionSectors)}));
    fixture::fillPattern(image, 63, PartitionSectors, 9);

    for (const char* bytes : {"40000", "70000", "3000000"}) {
        const std::string rcFile = dir.file("rc");
        const harness::RunResult r = harness::runShell(
            "(KALVORN_DISKS=" + roundtrip::shellQuoted(image) + " " + roundtrip::shellQuoted(harness::kalvornPath()) +
            " READ=2; echo $? > " + roundtrip::shellQuoted(rcFile) + ") | head -c " + bytes + " > /dev/null");
        EXPECT_EQ(harness::readFile(rcFile), "12\n") << bytes;
        EXPECT_EQ(r.err,
                  "KALVORN Writing 40000 sectors from UNKNOWN_00 to stdout\n"
                  "KALVORN Write to stdout failed, unable to continue, DosWrite=109\n")
            << bytes;
    }
}

}  // namespace
