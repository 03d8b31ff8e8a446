// Input from elsewhere that aims at the operator rather than at a buffer: a
// disk swapped behind its path while the prompt waits, texts that would
// drive the terminal, a terminal where a stream belongs, mounts and sizes
// that make a restore unsafe, and the smaller faults of machine files, disk
// lists and lost output. Each ends with one KALVORN message and 4 or 12,
// and nothing is written where it was refused.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/roundtrip_fixture.h"
#include "tests/support/harness.h"
#include "tests/support/image_builder.h"
#include "tests/support/kalvorn_texts.h"
#include "tests/support/machine_file.h"
#include "tests/support/stream_feeder.h"
#include "tests/support/terminal.h"

namespace {

using harness::RunResult;
using roundtrip::shellQuoted;

std::string kalvornCommand() { return shellQuoted(harness::kalvornPath()); }

using harness::endsWith;

// A disk image as the host names it (KALVORN_DISKS): 2048 sectors with one
// Linux partition of 1000 sectors at sector 63, entry 2.
struct HostImage {
    harness::TempDir dir;
    std::string image = dir.file("disk.img");
    std::string stream = dir.file("stream.kvn");

    HostImage() {
        fixture::createImage(image, 2048);
        fixture::writeSector(image, 0, fixture::bootRecord({fixture::slotAt(fixture::Geometry{}, 0x83, 63, 63, 1000)}));
        fixture::fillPattern(image, 63, 1000, 7);
        harness::RunOptions o = harness::onDisks(image, {"READ=2"});
        o.stdoutFile = stream;
        const RunResult r = harness::run(o);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // What a restore would change.
        roundtrip::zeroSectors(image, 63, 1000);
    }
};

// ---- The disk written is the disk shown --------------------------------

// While the operator is asked, the path is given another file, a link is
// pointed elsewhere, or the image loses its end: the restore is refused
// after the key, and neither the file now at the path nor the one shown
// changes.
TEST(HostileInput, RestoreWritesOnlyTheDiskItShowed) {
    REQUIRE_TOOL("python3");
    REQUIRE_TOOL("truncate");
    struct Case {
        const char* what;
        bool throughLink;
        const char* beforeKey;  // run in the image's folder
        const char* reason;     // nullptr: the restore goes through
    };
    const Case cases[] = {
        {"nothing changes", false, "true", nullptr},
        {"another image renamed into place", false, "cp other.img new.img && mv new.img disk.img",
         "not the file or device that was read"},
        {"a link pointed at another image", true, "ln -sfn other.img link.img", "not the file or device that was read"},
        {"the image cut short", false, "truncate -s 524288 disk.img", "its size changed since it was read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HostImage h;
        const std::string other = h.dir.file("other.img");
        fixture::createImage(other, 2048);
        fixture::fillPattern(other, 0, 2048, 11);
        const std::string otherBytes = harness::readFile(other);
        const std::string shown = harness::readFile(h.image);
        std::string named = h.image;
        if (c.throughLink) {
            named = h.dir.file("link.img");
            ASSERT_EQ(symlink("disk.img", named.c_str()), 0);
        }
        const RunResult r = harness::runOnTerminal(
            "KALVORN_DISKS=" + shellQuoted(named) + " " + kalvornCommand() + " WRITE=2 < " + shellQuoted(h.stream), "P",
            "Press 'P' to proceed", "cd " + shellQuoted(h.dir.path()) + " && " + c.beforeKey);
        if (c.reason == nullptr) {
            EXPECT_EQ(r.exitCode, 0) << r.out;
            EXPECT_TRUE(endsWith(r.out, "KALVORN Processing complete\r\n")) << r.out;
            continue;
        }
        EXPECT_EQ(r.exitCode, 12) << r.out;
        EXPECT_TRUE(endsWith(r.out, "any other key to abort\r\nKALVORN Processing terminated, Disk 1 is not the disk "
                                    "that was read, nothing was written\r\n  " +
                                        named + ": " + c.reason + "\r\n"))
            << r.out;
        EXPECT_TRUE(harness::readFile(other) == otherBytes) << "the other image was written";
        if (std::string(c.what).find("renamed") != std::string::npos) {
            EXPECT_TRUE(harness::readFile(h.image) == otherBytes) << "the image renamed into place was written";
        } else if (std::string(c.what).find("cut") != std::string::npos) {
            EXPECT_TRUE(harness::readFile(h.image) == shown.substr(0, 524288)) << "the image cut short was written";
        } else {
            EXPECT_TRUE(harness::readFile(h.image) == shown) << "the image shown was written";
        }
    }
}

// A destination that cannot be written is refused before the operator is
// asked, and a disk that cannot be opened at all says which file and why.
// The runs are an unprivileged user's, on images owned by root.
TEST(HostileInput, WhatCannotBeOpenedIsNamedWithItsReason) {
    if (geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
    REQUIRE_TOOL("setpriv");
    struct Case {
        const char* what;
        mode_t mode;
        const char* argument;
        std::string expectedEnd;
        int exitCode;
    };
    HostImage h;
    ASSERT_EQ(chmod(h.dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(h.stream.c_str(), 0644), 0);
    const std::string reason = "  " + h.image + ": Permission denied\n";
    const Case cases[] = {
        {"a destination that may only be read", 0644, "WRITE=2",
         "             Size ................... 512,000 bytes\n"
         "KALVORN Processing terminated, Disk 1 cannot be opened for writing, rc=5\n" +
             reason,
         12},
        {"a disk that may not be read", 0600, "STATUS",
         "KALVORN Unable to access Disk 1, DosPhysicalDisk failed with 5\n" + texts::DiskLockedReasons + reason,
         4},
    };
    // The build may sit in a folder only root can enter (a checkout under
    // mktemp -d): the other user runs a copy beside the images.
    const std::string program = h.dir.file("kalvorn");
    ASSERT_EQ(harness::runShell("cp " + kalvornCommand() + " " + shellQuoted(program)).exitCode, 0);
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    const std::string before = harness::readFile(h.image);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(chmod(h.image.c_str(), c.mode), 0);
        const RunResult r = harness::runShell("setpriv --reuid=65534 --regid=65534 --clear-groups env KALVORN_DISKS=" +
                                              shellQuoted(h.image) + " " + shellQuoted(program) + " " + c.argument + " < " +
                                              shellQuoted(h.stream) + " 2>&1 >/dev/null");
        EXPECT_TRUE(endsWith(r.out, c.expectedEnd)) << r.out;
        EXPECT_EQ(r.out.find("Press 'P'"), std::string::npos) << r.out;
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
        EXPECT_TRUE(harness::readFile(h.image) == before);
    }
}

// A path that opens but is no disk (a folder, a character device) says so
// under the access block too, so that a mistyped disk list is seen at once.
TEST(HostileInput, WhatIsNoDiskIsNamedWithItsReason) {
    harness::TempDir dir;
    const std::string folder = dir.file("folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    for (const std::string& path : {folder, std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        const RunResult r = harness::runShell("env KALVORN_DISKS=" + shellQuoted(path) + " " + kalvornCommand() +
                                              " STATUS 2>&1 >/dev/null");
        EXPECT_EQ(r.out, "KALVORN Unable to access Disk 1, DosPhysicalDisk failed with 21\n" + texts::DiskLockedReasons +
                             "  " + path + ": neither an image file nor a block device\n");
        EXPECT_EQ(r.exitCode, 4);
    }
}

// ---- Texts that would drive the terminal ------------------------------

// The header's texts come from elsewhere: each control byte shows as '?',
// code-page letters stay, and the drive letter is shown only when it is a
// letter (a zero byte as the zero byte it is).
TEST(HostileInput, HeaderTextsAreShownWithoutControlBytes) {
    roundtrip::Machine m;
    roundtrip::withKeys(m, "[27]");
    StreamHeader header = roundtrip::headerOf(m.backup(roundtrip::Alpha));
    std::memset(header.name, 0, sizeof header.name);
    std::memset(header.description, 0, sizeof header.description);
    std::memcpy(header.name, "P\x05\x1b[2J\x7f\xe9", 8);
    std::memcpy(header.description, "D\x1b]0;x\x07 \x9b\x84\xff", 11);
    std::memcpy(header.backupDate, "\r12/21/9\b", 9);
    std::memcpy(header.backupTime, "09\x7f\x0a\x35\x00", 6);
    const std::string label = "P??[2J?\xe9";
    const std::string description = "D?]0;x? \x9b\x84\xff";
    const std::string backedUp = "?12/21/9? at 09??5";

    struct Letter {
        uint8_t byte;
        std::string shown;
    };
    const Letter letters[] = {{0, std::string(1, '\0')}, {'C', "C"}, {'z', "z"}, {0x05, "?"}, {'1', "?"},
                              {0x1b, "?"}, {0xC7, "?"}};
    for (const Letter& l : letters) {
        SCOPED_TRACE(static_cast<int>(l.byte));
        header.driveLetter = l.byte;
        const RunResult identify = m.run("IDENTIFY", roundtrip::headerBytes(header));
        EXPECT_EQ(identify.err, "KALVORN Header Partition Information\n"
                                "   Partition Number ....... 2\n"
                                "   Area ................... Primary\n"
                                "   Label .................. " +
                                    label +
                                    "\n"
                                    "   Drive letter (if any)... " +
                                    l.shown +
                                    "\n"
                                    "   Description ............ " +
                                    description +
                                    "\n"
                                    "   Sectors per Track ...... 63\n"
                                    "   Sectors in Partition.... 630\n"
                                    "   Size ................... 322,560 bytes\n"
                                    "   Backed up on............ " +
                                    backedUp + "\n");
        EXPECT_EQ(identify.exitCode, 0);
    }

    const RunResult write = m.run("WRITE=2", roundtrip::headerBytes(header) + roundtrip::endRecord());
    for (const std::string& line :
         {"             Label .................. " + label + "\n",
          "             Description ............ " + description + "\n",
          "             Backed up on............ " + backedUp + "\n"}) {
        EXPECT_NE(write.err.find(line), std::string::npos) << line << write.err;
    }
    EXPECT_TRUE(endsWith(write.err, texts::Prompt + texts::Aborted)) << write.err;
    EXPECT_EQ(write.exitCode, 12);
}

// On a real terminal nothing of a label reaches it that it would act on:
// neither the ENQ that makes it send its answerback nor an escape.
TEST(HostileInput, AnswerbackRequestInALabelNeverReachesTheTerminal) {
    REQUIRE_TOOL("python3");
    roundtrip::Machine m;
    StreamHeader header = roundtrip::headerOf(m.backup(roundtrip::Alpha));
    std::memcpy(header.name, "\x05\x1b[8m\x05", 6);
    const std::string stream = m.dir.file("stream");
    harness::writeFile(stream, roundtrip::headerBytes(header));
    const RunResult r = harness::runOnTerminal("KALVORN_MACHINE=" + shellQuoted(m.machineFile) + " " +
                                               kalvornCommand() + " IDENTIFY < " + shellQuoted(stream));
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("   Label .................. ??[8m?\r\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x05'), std::string::npos);
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

// Labels read from disks are shown the same way, while the duplicate rule
// still looks at the bytes themselves: "A\x7f\xe9" and "A?\xe9" look alike
// and are two names.
TEST(HostileInput, LabelsFromDisksAreShownWithoutControlBytesAndComparedAsStored) {
    roundtrip::Machine m;
    for (const auto& [p, label] : {std::pair{roundtrip::Alpha, std::string("A\x7f\xe9")},
                                   std::pair{roundtrip::Beta, std::string("A?\xe9")}}) {
        fixture::FatParams fat;
        fat.label = label + std::string(11 - label.size(), ' ');
        fat.sectorsPerFat = 2;
        fat.rootEntries = 16;
        fat.heads = roundtrip::DiskGeometry.heads;
        fat.totalSectors = p.sectors;
        fat.hiddenSectors = p.start;
        fixture::writeSector(m.image, p.start, fixture::fatBootSector(fat));
    }
    const RunResult status = m.run("STATUS");
    EXPECT_EQ(status.err, "");
    EXPECT_EQ(status.exitCode, 0);
    EXPECT_EQ(status.out.find('\x7f'), std::string::npos) << status.out;
    EXPECT_NE(status.out.find(" 2     315Kb A?\xe9"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find(" 3     315Kb A?\xe9"), std::string::npos) << status.out;

    const RunResult read = m.run("READ=2");
    EXPECT_EQ(read.err, "KALVORN Writing 630 sectors from A?\xe9 to stdout\nKALVORN Completed\n");
    // The stream keeps the label's own bytes.
    EXPECT_EQ(std::string(roundtrip::headerOf(read.out).name, 4), std::string("A\x7f\xe9\0", 4));
}

// ---- A terminal is not a stream ---------------------------------------

TEST(HostileInput, TerminalIsRefusedWhereTheStreamBelongs) {
    REQUIRE_TOOL("python3");
    roundtrip::Machine m;
    const std::string Output = "KALVORN Standard output is a terminal; send the stream to a file or a pipe\r\n";
    const std::string Input = "KALVORN Standard input is a terminal; feed the stream from a file or a pipe\r\n";
    struct Case {
        const char* command;
        std::string shown;
    };
    const Case cases[] = {
        {"READ=2 < /dev/null", Output},
        {"IDENTIFY > /dev/null", Input},
        {"READDIFF=2 > /dev/null", Input},
        {"COMPARE=2 > /dev/null", Input},
        {"WRITE=2 > /dev/null", Input},
    };
    const std::string before = harness::readFile(m.image);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const RunResult r = harness::runOnTerminal("KALVORN_MACHINE=" + shellQuoted(m.machineFile) + " timeout 20 " +
                                                   kalvornCommand() + " " + c.command);
        EXPECT_EQ(r.out, c.shown);
        EXPECT_EQ(r.exitCode, 12);
    }
    EXPECT_TRUE(harness::readFile(m.image) == before);
}

// ---- Destinations a restore must not start on -------------------------

// A stream of a larger partition would stop at its first record past the
// destination's end and leave a file system cut off there: refused after
// the block, before the prompt. A smaller stream is asked about as always.
TEST(HostileInput, StreamLargerThanTheDestinationIsRefusedBeforeThePrompt) {
    roundtrip::Machine m;
    roundtrip::withKeys(m, "[80]");
    const std::string alpha = m.backup(roundtrip::Alpha);
    const std::string before = harness::readFile(m.image);
    struct Case {
        uint32_t sectors;
        std::string refusal;  // empty: the restore runs
    };
    const Case cases[] = {
        {501, "KALVORN Processing terminated, the stream holds 501 sectors and the destination only 500\n"},
        {4294967295u, "KALVORN Processing terminated, the stream holds 4,294,967,295 sectors and the destination only "
                      "500\n"},
        {500, ""},
        {499, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sectors);
        StreamHeader header = roundtrip::headerOf(alpha);
        header.sectorCount = c.sectors;
        const RunResult r = m.run("WRITE=4", roundtrip::headerBytes(header) + roundtrip::endRecord());
        if (c.refusal.empty()) {
            // No record came, so every sector was left as it was.
            EXPECT_TRUE(endsWith(r.err, texts::WarningBox + texts::Prompt + texts::leftAsTheyWere(0, 500) +
                                            texts::Complete))
                << r.err;
            EXPECT_EQ(r.exitCode, 4);
            continue;
        }
        EXPECT_TRUE(endsWith(r.err, "             Size ................... 256,000 bytes\n" + c.refusal)) << r.err;
        EXPECT_EQ(r.exitCode, 12);
        EXPECT_TRUE(harness::readFile(m.image) == before);
    }
}

// ---- Smaller faults -----------------------------------------------------

TEST(HostileInput, MachineFilesAndDiskListsThatCannotBeUsed) {
    REQUIRE_TOOL("timeout");
    REQUIRE_TOOL("mkfifo");
    harness::TempDir dir;
    fixture::createImage(dir.file("a.img"), 128);
    fixture::createImage(dir.file("b.img"), 128);
    harness::writeFile(dir.file("huge.json"), R"({"disks": [{"image": "a.img", "cylinders": 1e400}]})");
    ASSERT_EQ(harness::runShell("mkfifo " + shellQuoted(dir.file("fifo"))).exitCode, 0);
    const std::string a = dir.file("a.img");
    const std::string b = dir.file("b.img");
    struct Case {
        const char* what;
        std::string variable;
        std::string value;
        std::string err;
    };
    const Case cases[] = {
        {"a number no double holds", "KALVORN_MACHINE", dir.file("huge.json"),
         "KALVORN Simulated machine " + dir.file("huge.json") + ": holds a number too large to use\n"},
        {"a FIFO", "KALVORN_MACHINE", dir.file("fifo"),
         "KALVORN Simulated machine " + dir.file("fifo") + ": is not a regular file\n"},
        {"an empty element in the middle", "KALVORN_DISKS", a + "::" + b,
         "KALVORN KALVORN_DISKS names no disk at position 2; disks are separated by one ':'\n"},
        {"an empty element first", "KALVORN_DISKS", ":" + a,
         "KALVORN KALVORN_DISKS names no disk at position 1; disks are separated by one ':'\n"},
        {"an empty element last", "KALVORN_DISKS", a + ":" + b + ":",
         "KALVORN KALVORN_DISKS names no disk at position 3; disks are separated by one ':'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r = harness::runShell(c.variable + "=" + shellQuoted(c.value) + " timeout 20 " +
                                              kalvornCommand() + " STATUS");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.exitCode, 12);
    }
}

// Output that never arrived is not a success: the table to a full device or
// a closed standard output, the stream to a file at its size limit.
TEST(HostileInput, OutputThatCannotBeWrittenEndsWithTwelve) {
    roundtrip::Machine m;
    struct Case {
        const char* what;
        std::string first;  // shell words before the run
        std::string command;
        std::string errEnd;
    };
    const Case cases[] = {
        {"STATUS to a full device", "", "STATUS > /dev/full",
         "KALVORN Write to stdout failed, unable to continue, DosResetBuffer=112\n"},
        {"STATUS=2 to a full device", "", "STATUS=2 > /dev/full",
         "KALVORN Write to stdout failed, unable to continue, DosResetBuffer=112\n"},
        {"STATUS to a closed standard output", "", "STATUS >&-",
         "KALVORN Write to stdout failed, unable to continue, DosResetBuffer=6\n"},
        {"STATUS=JSON to a full device", "", "STATUS=JSON > /dev/full",
         "KALVORN Write to stdout failed, unable to continue, DosResetBuffer=112\n"},
        {"STATUS=JSON to a closed standard output", "", "STATUS=JSON >&-",
         "KALVORN Write to stdout failed, unable to continue, DosResetBuffer=6\n"},
        {"READ into a file at the size limit", "ulimit -f 64; ",
         "READ=2 > " + shellQuoted(m.dir.file("cut.kvn")),
         "KALVORN Write to stdout failed, unable to continue, DosWrite=112\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r =
            harness::runShell(c.first + kalvornCommand() + " " + c.command, {{"KALVORN_MACHINE", m.machineFile}});
        EXPECT_TRUE(endsWith(r.err, c.errEnd)) << r.err;
        EXPECT_EQ(r.exitCode, 12);
    }
}

// A slot that starts past the disk's last cylinder, with a count of many
// tracks: one refusal, the end record, 4; not a refusal for each track
// until the disk's error limit cuts the stream off.
TEST(HostileInput, BackupOfAPartitionPastTheLastCylinderEndsAtOnce) {
    harness::TempDir dir;
    fixture::createImage(dir.file("disk.img"), 128);
    fixture::writeSector(dir.file("disk.img"), 0,
                         fixture::bootRecord({fixture::slotChs(0x83, 0x00, 0x01, 0x05, 5 * 2 * 32, 20000)}));
    machinefile::Machine small;
    small.disks.push_back(machinefile::diskOf("disk.img").geometry(2, 2, 32));
    harness::writeFile(dir.file("machine.json"), machinefile::machineText(small));
    const RunResult r = harness::runOnMachine(dir.file("machine.json"), "READ=2");
    const std::string& beyond = texts::BeyondTheLimit;
    EXPECT_EQ(r.err, "KALVORN Read error, Disk(1) Cyl(5), Head(0), Sector(1-1)\n" + beyond +
                         "KALVORN Writing 20000 sectors from  to stdout\n"
                         "KALVORN Read error, Disk(1) Cyl(5), Head(0), Sector(1-32)\n" +
                         beyond + "KALVORN Completed\n");
    EXPECT_EQ(r.exitCode, 4);
    ASSERT_EQ(r.out.size(), 120u);
    EXPECT_EQ(r.out.substr(115), roundtrip::endRecord());
}

// ---- "Complete" only when it is --------------------------------------

const std::string& SystemErrorBlock = texts::SystemErrorReasons;

// A write that fails for want of room, of rights or of a writable device
// would fail again on every later record: the restore ends with 12 after
// the failure's block, and nothing after the failed record is written. A
// fault of the medium leaves its record out and the restore goes on (see
// the restore tests).
TEST(HostileInput, RestoreEndsAtTheFirstWriteThatIsNotTheMediums) {
    struct Case {
        unsigned rc;
        unsigned errorClass;
    };
    const Case cases[] = {{112, 1}, {5, 3}, {19, 3}, {108, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rc);
        roundtrip::Machine m;
        const std::string stream = m.backup(roundtrip::Alpha);
        const std::string original = roundtrip::imageBytes(m.image);
        roundtrip::zeroSectors(m.image, roundtrip::Alpha.start + 1, roundtrip::Alpha.sectors - 1);
        roundtrip::MachineOptions options;
        options.keys = "[80]";
        // Partition sector 126 starts at cylinder 0, head 3.
        options.faults = R"([{"op":"write","cylinder":0,"head":3,"sector":5,"rc":)" + std::to_string(c.rc) +
                         R"(,"errorClass":)" + std::to_string(c.errorClass) + "}]";
        roundtrip::writeMachine(m.machineFile, options);
        const RunResult r = m.run("WRITE=2", stream);
        EXPECT_TRUE(endsWith(r.err, texts::Prompt +
                                        "KALVORN writing sectors 0 to 62\rKALVORN writing sectors 63 to 125\r"
                                        "KALVORN writing sectors 126 to 188\r"
                                        "KALVORN Hard Disk 1 access system error, DosDevIOCtl failed with " +
                                        std::to_string(c.rc) + "\n" + SystemErrorBlock))
            << r.err;
        EXPECT_EQ(r.exitCode, 12);
        std::string expected = original;
        const uint64_t wiped = uint64_t{roundtrip::Alpha.start} + 126;
        expected.replace(wiped * 512, (roundtrip::Alpha.sectors - 126) * 512,
                         std::string((roundtrip::Alpha.sectors - 126) * 512, '\0'));
        EXPECT_TRUE(roundtrip::imageBytes(m.image) == expected) << "a record after the failed one was written";
    }
}

// The same on a real file system that runs out of room: a sparse image on a
// tiny tmpfs, whose holes need pages the tmpfs no longer has.
TEST(HostileInput, RestoreOntoAFullFileSystemEndsWithTwelve) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    REQUIRE_TOOL("mount");
    REQUIRE_TOOL("umount");
    HostImage h;
    const std::string mountPoint = h.dir.file("small");
    ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
    const RunResult mounted = harness::runShell("mount -t tmpfs -o size=256k tmpfs " + shellQuoted(mountPoint));
    if (mounted.exitCode != 0) GTEST_SKIP() << "a tmpfs cannot be mounted here: " << mounted.err;
    const std::string image = mountPoint + "/disk.img";
    // The partition table only; the partition itself is a hole.
    const RunResult made = harness::runShell("truncate -s 1M " + shellQuoted(image) + " && dd if=" +
                                             shellQuoted(h.image) + " of=" + shellQuoted(image) +
                                             " bs=512 count=1 conv=notrunc status=none");
    EXPECT_EQ(made.exitCode, 0) << made.err;
    machinefile::Machine onTmpfs = machinefile::imagesMachine({image});
    onTmpfs.keys = {'P'};
    harness::writeFile(h.dir.file("machine.json"), machinefile::machineText(onTmpfs));
    harness::RunOptions o = harness::onMachine(h.dir.file("machine.json"), {"WRITE=2"});
    o.stdinFile = h.stream;
    const RunResult r = harness::run(o);
    harness::runShell("umount " + shellQuoted(mountPoint));
    EXPECT_NE(r.err.find("KALVORN Hard Disk 1 access system error, DosDevIOCtl failed with 112\n" + SystemErrorBlock),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(endsWith(r.err, SystemErrorBlock)) << r.err;
    EXPECT_EQ(r.err.find("Processing complete"), std::string::npos);
    EXPECT_EQ(r.exitCode, 12);
}

// A verification or restore says so when the stream did not hold every
// sector of the partition: one that holds only its header, or the backup of
// a disk that lost a track to a read error; repeated records count once.
TEST(HostileInput, StreamThatLeavesSectorsOutIsNoSuccess) {
    roundtrip::Machine m;
    const std::string whole = m.backup(roundtrip::Alpha);
    const std::string header = whole.substr(0, StreamHeaderLength);
    const std::string firstTrack = whole.substr(StreamHeaderLength, roundtrip::DataRecordLength);
    roundtrip::MachineOptions faulty;
    faulty.faults = R"([{"op":"read","cylinder":0,"head":2,"sector":1,"rc":23,"errorClass":11}])";
    roundtrip::writeMachine(m.machineFile, faulty);
    const RunResult lossy = m.run("READ=2");
    ASSERT_EQ(lossy.exitCode, 4) << lossy.err;
    roundtrip::withKeys(m, "[80]");

    struct Case {
        const char* what;
        std::string stream;
        unsigned long held;
    };
    const Case cases[] = {
        {"only a header", header + roundtrip::endRecord(), 0},
        {"a track lost to a read error", lossy.out, 567},
        {"the first track twice and nothing else", header + firstTrack + firstTrack + roundtrip::endRecord(), 63},
        {"every track, the first one twice", header + firstTrack + whole.substr(StreamHeaderLength), 630},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool whole = c.held == 630;
        const RunResult compare = m.run("COMPARE=2", c.stream);
        EXPECT_EQ(compare.err, roundtrip::ComparingAlpha + (whole ? "" : texts::notCompared(c.held, 630)) +
                                   texts::comparisonComplete(0));
        EXPECT_EQ(compare.exitCode, whole ? 0 : 4);
        const RunResult write = m.run("WRITE=2", c.stream);
        EXPECT_TRUE(endsWith(write.err, (whole ? "" : texts::leftAsTheyWere(c.held, 630)) + texts::Complete))
            << write.err;
        EXPECT_EQ(write.exitCode, whole ? 0 : 4);
    }
}

// ---- An interrupted restore says how far it got -----------------------

// SIGINT, SIGTERM, SIGHUP or SIGQUIT while the stream has stalled: the records that
// came are written and flushed, the rest of the partition stays as it was,
// and the line names the last sector written, across a gap too.
TEST(HostileInput, InterruptedRestoreSaysHowFarItGot) {
    REQUIRE_TOOL("python3");
    struct Case {
        const char* signal;
        bool withGap;
    };
    const Case cases[] = {{"SIGINT", false}, {"SIGTERM", false}, {"SIGHUP", false}, {"SIGQUIT", false}, {"SIGINT", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.signal) + (c.withGap ? " with a gap" : ""));
        roundtrip::Machine m;
        const std::string whole = m.backup(roundtrip::Alpha);
        const std::string original = roundtrip::partitionBytes(m.image, roundtrip::Alpha);
        roundtrip::zeroSectors(m.image, roundtrip::Alpha.start, roundtrip::Alpha.sectors);
        roundtrip::withKeys(m, "[80]");
        // Tracks 0 and 1, or tracks 0 and 3; no end record, so the stream
        // stalls with the pipe still open.
        const size_t track = roundtrip::DataRecordLength;
        const size_t second = c.withGap ? 3 : 1;
        const std::string stream = whole.substr(0, StreamHeaderLength + track) +
                                   whole.substr(StreamHeaderLength + second * track, track);
        const std::string lastShown = c.withGap ? "KALVORN writing sectors 189 to 251\r" : "KALVORN writing sectors 63 to 125\r";
        const RunResult r = roundtrip::feed(m, "WRITE=2", stream, lastShown, c.signal);
        EXPECT_TRUE(endsWith(r.out, lastShown + "\nKALVORN Interrupted, sectors 0 to " +
                                        (c.withGap ? "251" : "125") +
                                        " were restored, the rest of the partition was left as it was\n"))
            << r.out;
        EXPECT_EQ(r.exitCode, 12);
        std::string expected(original.size(), '\0');
        const size_t bytes = 63 * 512;
        expected.replace(0, bytes, original.substr(0, bytes));
        expected.replace(second * bytes, bytes, original.substr(second * bytes, bytes));
        EXPECT_TRUE(roundtrip::partitionBytes(m.image, roundtrip::Alpha) == expected)
            << "not exactly the records that came were restored";
    }
}

// The restore holds its destination locked from before the prompt to its
// end, through the open after the key: while records are still coming, no
// other program can lock the image, and once the restore is done one can.
TEST(HostileInput, RestoreHoldsItsDiskLockedToTheEnd) {
    REQUIRE_TOOL("python3");
    REQUIRE_TOOL("flock");
    roundtrip::Machine m;
    const std::string whole = m.backup(roundtrip::Alpha);
    roundtrip::withKeys(m, "[80]");
    const std::string probe = "flock -n -E 99 " + shellQuoted(m.image) + " true";
    const size_t first = StreamHeaderLength + roundtrip::DataRecordLength;
    const RunResult r = roundtrip::feed(m, "WRITE=2", whole.substr(0, first), "KALVORN writing sectors 0 to 62\r",
                                  probe + "; echo $? > " + shellQuoted(m.dir.file("probed")), whole.substr(first));
    EXPECT_TRUE(endsWith(r.out, "KALVORN Processing complete\n")) << r.out;
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(harness::readFile(m.dir.file("probed")), "99\n") << "another program locked the disk during the restore";
    EXPECT_EQ(harness::runShell(probe).exitCode, 0) << "the lock outlived the restore";
}

// An image cut short while the restore runs is not grown back past its new
// end by the records that follow: the next write is refused as a system
// error and the restore ends there.
TEST(HostileInput, ImageCutShortDuringTheRestoreIsNotGrownBack) {
    REQUIRE_TOOL("python3");
    REQUIRE_TOOL("truncate");
    roundtrip::Machine m;
    const std::string whole = m.backup(roundtrip::Alpha);
    roundtrip::withKeys(m, "[80]");
    const size_t cut = (roundtrip::Alpha.start + 200) * 512;
    const RunResult r = roundtrip::feed(m, "WRITE=2", whole.substr(0, StreamHeaderLength + roundtrip::DataRecordLength),
                                  "KALVORN writing sectors 0 to 62\r",
                                  "truncate -s " + std::to_string(cut) + " " + shellQuoted(m.image),
                                  whole.substr(StreamHeaderLength + roundtrip::DataRecordLength));
    // The cut comes while the first record is written or right after it.
    EXPECT_TRUE(endsWith(r.out, "\rKALVORN Hard Disk 1 access system error, DosDevIOCtl failed with 107\n" +
                                    SystemErrorBlock))
        << r.out;
    EXPECT_EQ(r.out.find("KALVORN writing sectors 126 to 188"), std::string::npos) << r.out;
    EXPECT_EQ(r.exitCode, 12);
    EXPECT_EQ(harness::readFile(m.image).size(), cut);
}

}  // namespace
