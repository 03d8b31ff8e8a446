// The whole round trip on the host path, through real tools: an image made
// with sfdisk and mkfs.fat, backed up through mbuffer, verified, wiped and
// restored with the operator's key typed on a real pseudo-terminal.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/harness.h"
#include "tests/support/image_builder.h"
#include "tests/support/kalvorn_texts.h"
#include "tests/support/terminal.h"

namespace {

// Runs the real program against a partitioned image file in a temporary directory and judges it by
// exit codes, messages and the image's bytes. The fixture builds the image anew for each test, and
// its helpers assemble shell pipelines that carry the backup stream between mbuffer and the
// program. One test backs up, compares, wipes and restores each partition in turn; the other
// checks that a restore without the right key changes nothing. A backup has to exist before the
// wipe that it is meant to undo.
constexpr uint64_t DiskSectors = 40960;
// The number is the one given to READ, COMPARE and WRITE, not sfdisk's: the first entry of the
// table is number 2 here. Start and sectors count units of 512 bytes.
struct HostPartition {
    unsigned number;
    uint64_t start;
    uint64_t sectors;
};
// The FAT volume made by mkfs.fat, and a Linux partition of patterned bytes
// whose size is not a multiple of the track.
constexpr HostPartition FatVolume{2, 2048, 16384};
// Starts where the FAT volume ends (2048 + 16384 = 18432), so a restore running past that volume
// would damage these bytes.
constexpr HostPartition LinuxData{3, 18432, 10000};

using harness::shellQuoted;

class HostRoundTrip : public testing::Test {
protected:
    void SetUp() override {
        REQUIRE_TOOL("sfdisk");
        REQUIRE_TOOL("mkfs.fat");
        REQUIRE_TOOL("mbuffer");
        fixture::createImage(image, DiskSectors);
        // The literals repeat FatVolume and LinuxData and must change with them. mkfs.fat takes
        // its offset in sectors but its size in blocks of 1024 bytes, so 8192 covers the 16384
        // sectors.
        const harness::RunResult made = harness::runShell(
            "printf 'start=2048,size=16384,type=6\\nstart=18432,size=10000,type=83\\n' | sfdisk -q " + shellQuoted(image) +
            " && mkfs.fat -F 16 -s 2 -n HOSTFAT --offset 2048 " + shellQuoted(image) + " 8192 >/dev/null");
        ASSERT_EQ(made.exitCode, 0) << made.err;
        fixture::fillPattern(image, LinuxData.start, LinuxData.sectors, 77);
    }

    // The assignment applies to this one command only, so the result can stand on either side of a
    // pipe.
    std::string kalvorn(const std::string& argument) const {
        return "KALVORN_DISKS=" + shellQuoted(image) + " " + shellQuoted(harness::kalvornPath()) + " " + argument;
    }

    // mbuffer refuses to overwrite a file, so each partition has its own.
    std::string backupOf(const HostPartition& p) const { return dir.file("backup" + std::to_string(p.number)); }

    void backUp(const HostPartition& p) const {
        // A pipeline reports the status of its last command, here mbuffer, so the program's own
        // status goes through read.rc.
        const harness::RunResult r = harness::runShell("{ " + kalvorn("READ=" + std::to_string(p.number)) +
                                                       "; echo $? > " + shellQuoted(dir.file("read.rc")) +
                                                       "; } | mbuffer -s 65535 -q -o " + shellQuoted(backupOf(p)));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(harness::readFile(dir.file("read.rc")), "0\n") << r.err;
        EXPECT_NE(r.err.find("KALVORN Completed\n"), std::string::npos) << r.err;
    }

    harness::RunResult typedOnTerminal(const std::string& command, const std::string& key) const {
        return harness::runOnTerminal(command, key);
    }

    std::string partitionBytes(const HostPartition& p) const {
        return harness::readFile(image).substr(p.start * 512, p.sectors * 512);
    }

    harness::TempDir dir;
    // Initialised from dir, which must therefore stay declared above it.
    std::string image = dir.file("disk.img");
};

TEST_F(HostRoundTrip, BackupVerifiesAndRestoresAWipedPartition) {
    REQUIRE_TOOL("python3");
    for (const HostPartition& p : {FatVolume, LinuxData}) {
        SCOPED_TRACE(p.number);
        const std::string n = std::to_string(p.number);
        backUp(p);
        const std::string backupFile = backupOf(p);

        const harness::RunResult verified =
            harness::runShell("mbuffer -i " + shellQuoted(backupFile) + " -q | " + kalvorn("COMPARE=" + n));
        EXPECT_NE(verified.err.find(texts::comparisonComplete(0)), std::string::npos) << verified.err;
        EXPECT_EQ(verified.exitCode, 0) << verified.err;

        // The whole image is kept, not just the partition, so the last check also catches a
        // restore that touches neighbouring sectors.
        const std::string original = harness::readFile(image);
        fixture::writeBytes(image, p.start * 512, std::vector<uint8_t>(p.sectors * 512, 0));
        // Shows that COMPARE notices the zeroed sectors; without this, the earlier success would
        // prove little.
        const harness::RunResult wrongNow =
            harness::runShell("mbuffer -i " + shellQuoted(backupFile) + " -q | " + kalvorn("COMPARE=" + n));
        EXPECT_EQ(wrongNow.exitCode, 4) << wrongNow.err;

        // Standard input carries the backup, so the confirming key has to come from the terminal.
        const harness::RunResult restored =
            typedOnTerminal("mbuffer -i " + shellQuoted(backupFile) + " -q | " + kalvorn("WRITE=" + n), "p");
        EXPECT_EQ(restored.exitCode, 0) << restored.out << restored.err;
        EXPECT_NE(restored.out.find("KALVORN Processing complete"), std::string::npos) << restored.out;
        EXPECT_TRUE(harness::readFile(image) == original) << "the restored image differs from the original";
    }
}

TEST_F(HostRoundTrip, OtherKeyOrNoTerminalAbortsTheRestore) {
    backUp(LinuxData);
    const std::string backupFile = backupOf(LinuxData);
    // With the old contents still in place, a restore that wrongly went ahead would write
    // identical bytes and go unnoticed.
    fixture::writeBytes(image, LinuxData.start * 512, std::vector<uint8_t>(LinuxData.sectors * 512, 0));
    const std::string wiped = harness::readFile(image);

    if (harness::haveTool("python3")) {
        const harness::RunResult typed =
            typedOnTerminal(kalvorn("WRITE=3") + " < " + shellQuoted(backupFile), "x");
        EXPECT_EQ(typed.exitCode, 12) << typed.out;
        EXPECT_NE(typed.out.find("KALVORN Processing aborted"), std::string::npos) << typed.out;
    }
    // A new session has no controlling terminal, so no key can be read.
    if (harness::haveTool("setsid")) {
        // With -w, setsid waits for the program and passes on its exit code even when it has to
        // fork.
        const harness::RunResult detached =
            harness::runShell("KALVORN_DISKS=" + shellQuoted(image) + " setsid -w " + shellQuoted(harness::kalvornPath()) +
                              " WRITE=3 < " + shellQuoted(backupFile));
        EXPECT_EQ(detached.exitCode, 12) << detached.err;
        const std::string tail = texts::Prompt + texts::Aborted;
        // Stops here on shorter output, as the unsigned subtraction below would wrap round and
        // substr would throw.
        ASSERT_GE(detached.err.size(), tail.size()) << detached.err;
        EXPECT_EQ(detached.err.substr(detached.err.size() - tail.size()), tail);
    }
    EXPECT_TRUE(harness::readFile(image) == wiped) << "an aborted restore wrote to the disk";
}

}  // namespace
