// Loop devices as the disks KALVORN_DISKS names: one that holds a file
// system on the whole device is a volume row, blank or not, named by its
// node; and a partition of a disk image mounted through a second loop
// device over its range is in use through that device.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <string>

#include "tests/support/harness.h"
#include "tests/support/image_builder.h"
#include "tests/support/loop_device.h"
#include "tests/support/terminal.h"

namespace {

using harness::LoopDevice;
using harness::shellQuoted;

// Each test builds a disk image in a temporary directory, attaches it with losetup and runs the
// KALVORN program through the shell with that device in KALVORN_DISKS, then checks exit codes,
// messages and the STATUS=JSON rows. Steps that prepare a test go through this helper, where a
// failing command fails the test and shows its output; runs of the program, whose code may rightly
// be non-zero, mostly use harness::runShell directly. Cleanup rests on scope: mounts and loop
// devices are local objects destroyed in reverse order of declaration.
harness::RunResult shell(const std::string& command) {
    const harness::RunResult r = harness::runShell(command);
    EXPECT_EQ(r.exitCode, 0) << command << "\n" << r.out << r.err;
    return r;
}

// A file system mounted read-write and frozen, so that the test can tell
// that nothing else wrote the disk while it was mounted; thawed and
// unmounted on every way out.
struct FrozenMount {
    std::string point;
    bool mounted = false;
    bool frozen = false;
    FrozenMount(const std::string& device, const std::string& mountPoint) : point(mountPoint) {
        shell("mkdir -p " + shellQuoted(point));
        mounted = harness::runShell("mount " + shellQuoted(device) + " " + shellQuoted(point)).exitCode == 0;
        if (!mounted) return;
        // Written before the freeze, because a write to a frozen file system blocks until it is
        // thawed.
        shell("echo written > " + shellQuoted(point + "/file") + " && sync");
        frozen = harness::runShell("fsfreeze -f " + shellQuoted(point)).exitCode == 0;
    }
    ~FrozenMount() {
        // Thawing comes before unmounting. If the plain umount fails, for example because the
        // mount is busy, the lazy one still detaches it from the tree.
        if (frozen) harness::runShell("fsfreeze -u " + shellQuoted(point));
        if (mounted) harness::runShell("umount " + shellQuoted(point) + " || umount -l " + shellQuoted(point));
    }
    // A copy would thaw and unmount the same mount point a second time.
    FrozenMount(const FrozenMount&) = delete;
    FrozenMount& operator=(const FrozenMount&) = delete;
};

TEST(LoopDevice, PartitionMountedThroughASecondLoopDeviceIsInUse) {
    REQUIRE_TOOL("losetup");
    REQUIRE_TOOL("sfdisk");
    REQUIRE_TOOL("mkfs.ext4");
    REQUIRE_TOOL("fsfreeze");
    if (geteuid() != 0) GTEST_SKIP() << "attaching loop devices and mounting need root";

    harness::TempDir dir;
    const std::string image = dir.file("disk.img");
    // In sectors of 512 bytes: the partition covers 2048 to 32767 of the 40960 in the image. The
    // sfdisk line below repeats both numbers as text, so they must change together.
    constexpr uint64_t Start = 2048, Sectors = 30720;
    fixture::createImage(image, 40960);
    shell("printf 'start=2048,size=30720,type=83\\n' | sfdisk -q " + shellQuoted(image));
    const LoopDevice whole(image);
    if (whole.device().empty()) GTEST_SKIP() << "losetup refused: " << whole.refusal();
    // Offset 2048 * 512 = 1048576 and size limit 30720 * 512 = 15728640 bytes, so this device
    // shows exactly the partition's range of the same image.
    const LoopDevice part(image, "-o " + std::to_string(Start * 512) + " --sizelimit " + std::to_string(Sectors * 512));
    ASSERT_FALSE(part.device().empty()) << part.refusal();
    shell("mkfs.ext4 -q " + shellQuoted(part.device()));
    // Only the whole device is named here, while the mount below has the second device as its
    // source; the program has to connect the two.
    const std::string kalvorn =
        "KALVORN_DISKS=" + shellQuoted(whole.device()) + " " + shellQuoted(harness::kalvornPath());
    const std::string stream = dir.file("part.kvn");
    // Taken before the mount, so this read ends with 0; the same READ=2 ends with 4 once the
    // partition is mounted.
    ASSERT_EQ(harness::runShell(kalvorn + " READ=2 > " + shellQuoted(stream)).exitCode, 0);

    // Declared after both loop devices and the directory, so it is unmounted before any of them
    // goes away.
    const FrozenMount mount(part.device(), dir.file("mnt"));
    ASSERT_TRUE(mount.mounted) << "the ext4 cannot be mounted here";
    ASSERT_TRUE(mount.frozen);
    // Read after the freeze, so that the mount's own writes are already in it and a later
    // difference comes from elsewhere.
    const std::string before = harness::readFile(image);

    const harness::RunResult used = harness::runShell(kalvorn + " READUSED=2 > /dev/null");
    EXPECT_EQ(used.err, "KALVORN Partition 2 is mounted read-write on " + mount.point +
                            "; unmount it or mount it read-only, since its map of sectors in use changes while it is "
                            "read\n");
    EXPECT_EQ(used.exitCode, 12);

    const harness::RunResult read = harness::runShell(kalvorn + " READ=2 > /dev/null");
    // rfind with position 0 matches only at the start of the text, so the rest of the warning is
    // left open.
    EXPECT_EQ(read.err.rfind("KALVORN Warning, partition 2 is mounted read-write on " + mount.point + ";", 0), 0u)
        << read.err;
    EXPECT_EQ(read.exitCode, 4);

    // The key P is supplied although the restore must be refused before it asks; without that
    // refusal the write could go ahead and the image comparison would show it.
    const harness::RunResult written = harness::runOnTerminal(kalvorn + " WRITE=2 < " + shellQuoted(stream), "p");
    EXPECT_NE(written.out.find("KALVORN Warning, the destination partition is in use: mounted on " + mount.point +
                               " (read-write)\r\nKALVORN Processing terminated, unmount the destination first"),
              std::string::npos)
        << written.out;
    EXPECT_EQ(written.out.find("Press 'P'"), std::string::npos) << "the operator was asked";
    EXPECT_EQ(written.exitCode, 12);
    // A plain comparison inside EXPECT_TRUE keeps a failure from printing two 20 MiB images.
    EXPECT_TRUE(harness::readFile(image) == before) << "a refused restore wrote to the disk";

    // The row shows where its file system is mounted, as lsblk would.
    const harness::RunResult json = harness::runShell(kalvorn + " STATUS=JSON");
    // With exceptions turned off, bad JSON gives a discarded value, which the next line turns into
    // a test failure.
    const nlohmann::json document = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << json.out;
    EXPECT_EQ(document["partitions"][1]["mountpoints"], nlohmann::json::array({mount.point}));
}

// A loop device over an image made whole by mkfs.ext4 is one row named by
// its node, streamed and selected by it; blanked, it keeps the row and
// takes the restore.
TEST(LoopDevice, WholeDeviceFileSystemIsAVolumeRowEvenBlank) {
    REQUIRE_TOOL("losetup");
    REQUIRE_TOOL("mkfs.ext4");
    REQUIRE_TOOL("e2fsck");
    if (geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";

    harness::TempDir dir;
    const std::string image = dir.file("volume.img");
    fixture::createImage(image, 40960);
    shell("mkfs.ext4 -q -L LOOPVOL " + shellQuoted(image));
    const std::string original = harness::readFile(image);
    {
        const LoopDevice loop(image);
        if (loop.device().empty()) GTEST_SKIP() << "losetup refused: " << loop.refusal();
        const std::string kalvorn =
            "KALVORN_DISKS=" + shellQuoted(loop.device()) + " " + shellQuoted(harness::kalvornPath());

        const harness::RunResult json = harness::runShell(kalvorn + " STATUS=JSON");
        EXPECT_EQ(json.exitCode, 0) << json.err;
        const nlohmann::json document = nlohmann::json::parse(json.out, nullptr, false);
        ASSERT_FALSE(document.is_discarded()) << json.out;
        ASSERT_EQ(document["partitions"].size(), 1u) << json.out;
        const nlohmann::json& row = document["partitions"][0];
        EXPECT_EQ(row["area"], "Volume");
        EXPECT_EQ(row["device"], loop.device());
        EXPECT_EQ(row["label"], "LOOPVOL");
        EXPECT_EQ(row["fsType"], "ext4");
        EXPECT_EQ(row["sectors"], 40960);

        const std::string stream = dir.file("volume.kvn");
        const harness::RunResult read =
            harness::runShell(kalvorn + " READUSED=" + shellQuoted(loop.device()) + " > " + shellQuoted(stream));
        EXPECT_EQ(read.exitCode, 0) << read.err;

        // Random bytes over the full 20971520 bytes leave nothing of the ext4 behind, so what the
        // later checks find must come from the restore.
        shell("head -c " + std::to_string(40960 * 512) + " /dev/urandom > " + shellQuoted(loop.device()));
        const harness::RunResult blank = harness::runShell(kalvorn + " STATUS");
        EXPECT_EQ(blank.exitCode, 0) << blank.err;
        EXPECT_NE(blank.out.find("Volume   No file system\n"), std::string::npos) << blank.out;

        const harness::RunResult restored = harness::runOnTerminal(
            kalvorn + " WRITE=" + shellQuoted(loop.device()) + " < " + shellQuoted(stream), "p");
        EXPECT_EQ(restored.exitCode, 0) << restored.out;
        EXPECT_NE(restored.out.find("KALVORN Processing complete"), std::string::npos) << restored.out;
        // Selects by row number what WRITE selected by node.
        const harness::RunResult compared = harness::runShell(kalvorn + " COMPARE=1 < " + shellQuoted(stream));
        EXPECT_EQ(compared.exitCode, 0) << compared.err;
    }
    // With -f the check runs even on a file system marked clean, and -n keeps it from changing the
    // image; errors it finds give a non-zero exit code, which fails the test.
    shell("e2fsck -fn " + shellQuoted(image) + " >/dev/null");
}

}  // namespace
