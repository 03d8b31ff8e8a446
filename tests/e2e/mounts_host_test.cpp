// READ, COMPARE and WRITE on the host path of an image file whose first
// partition is really mounted: attached as a loop device at the partition's
// offset, formatted and mounted. Needs root and a kernel that lets it.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/harness.h"
#include "tests/support/image_builder.h"
#include "tests/support/kalvorn_texts.h"

namespace {

constexpr uint64_t DiskSectors = 40960;
constexpr uint64_t MountedStart = 2048;
constexpr uint64_t MountedSectors = 16384;

const std::string& Prompt = texts::Prompt;
const std::string& Aborted = texts::Aborted;
const std::string Unmount = "KALVORN Processing terminated, unmount the destination first\n";

using harness::shellQuoted;

bool kernelMounts(const std::string& type) {
    std::ifstream list("/proc/filesystems");
    std::string line;
    while (std::getline(list, line)) {
        if (line.size() > type.size() && line.compare(line.size() - type.size(), type.size(), type) == 0 &&
            line[line.size() - type.size() - 1] == '\t') {
            return true;
        }
    }
    return false;
}

// The loop device and its mount, both undone on every way out of a test,
// the mount first since a mounted loop device cannot be detached.
struct MountedLoop {
    std::string device;
    std::string mountPoint;
    bool mounted = false;

    ~MountedLoop() {
        if (mounted && harness::runShell("umount " + shellQuoted(mountPoint)).exitCode != 0) {
            harness::runShell("umount -l " + shellQuoted(mountPoint));
        }
        if (!device.empty()) harness::runShell("losetup -d " + shellQuoted(device));
    }
};

class HostMounted : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "attaching and mounting a loop device needs root";
        REQUIRE_TOOL("losetup");
        REQUIRE_TOOL("mount");
        REQUIRE_TOOL("umount");
        REQUIRE_TOOL("sfdisk");
        REQUIRE_TOOL("setsid");
        // FAT where the kernel has it; a kernel without it is still tested
        // with ext2, since only the mount matters here.
        std::string makeFs, type, typeId;
        if (kernelMounts("vfat") && harness::haveTool("mkfs.fat")) {
            makeFs = "mkfs.fat -n HOSTMNT";
            type = "vfat";
            typeId = "6";
        } else if (kernelMounts("ext2") && harness::haveTool("mke2fs")) {
            makeFs = "mke2fs -q -F -L HOSTMNT";
            type = "ext2";
            typeId = "83";
        } else {
            GTEST_SKIP() << "the kernel mounts neither vfat nor ext2, or no tool makes them";
        }

        fixture::createImage(image, DiskSectors);
        const harness::RunResult made = harness::runShell(
            "printf 'start=2048,size=16384,type=" + typeId + "\\nstart=18432,size=10000,type=83\\n' | sfdisk -q " +
            shellQuoted(image));
        ASSERT_EQ(made.exitCode, 0) << made.err;
        fixture::fillPattern(image, 18432, 10000, 5);

        const harness::RunResult attached =
            harness::runShell("losetup -f --show -o " + std::to_string(MountedStart * 512) + " --sizelimit " +
                              std::to_string(MountedSectors * 512) + " " + shellQuoted(image));
        if (attached.exitCode != 0) GTEST_SKIP() << "losetup cannot attach a loop device here: " << attached.err;
        loop.device = attached.out.substr(0, attached.out.find('\n'));

        const harness::RunResult formatted = harness::runShell(makeFs + " " + shellQuoted(loop.device) + " >/dev/null");
        ASSERT_EQ(formatted.exitCode, 0) << formatted.err;
        ASSERT_EQ(mkdir(dir.file("mnt").c_str(), 0755), 0);
        char resolved[PATH_MAX];
        ASSERT_NE(realpath(dir.file("mnt").c_str(), resolved), nullptr);
        loop.mountPoint = resolved;
        const harness::RunResult mountedNow =
            harness::runShell("mount -t " + type + " " + shellQuoted(loop.device) + " " + shellQuoted(loop.mountPoint));
        if (mountedNow.exitCode != 0) GTEST_SKIP() << "a loop device cannot be mounted here: " << mountedNow.err;
        loop.mounted = true;
    }

    harness::RunResult kalvorn(const std::string& argument, const std::string& in = {},
                               const std::string& out = {}) const {
        harness::RunOptions o = harness::onDisks(image, {argument});
        o.stdinFile = in;
        o.stdoutFile = out;
        return harness::run(o);
    }

    // In a session of its own the restore has no terminal, so no key comes
    // and it stops at the prompt.
    harness::RunResult restoreWithoutKey(const std::string& stream) const {
        return harness::runShell("KALVORN_DISKS=" + shellQuoted(image) + " setsid -w " + shellQuoted(harness::kalvornPath()) +
                                 " WRITE=2 < " + shellQuoted(stream));
    }

    std::string sourceLine() const {
        return "KALVORN Warning, partition 2 is mounted read-write on " + loop.mountPoint +
               "; its contents may change while they are read\n";
    }

    std::string destinationLine(const char* mode) const {
        return "KALVORN Warning, the destination partition is in use: mounted on " + loop.mountPoint + " (" + mode +
               ")\n";
    }

    harness::TempDir dir;
    std::string image = dir.file("disk.img");
    std::string stream = dir.file("stream");
    MountedLoop loop;  // after the folder, so it is undone before the folder goes
};

bool startsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

using harness::endsWith;

TEST_F(HostMounted, ReadWriteMountIsShownByReadCompareAndWrite) {
    const harness::RunResult read = kalvorn("READ=2", {}, stream);
    EXPECT_EQ(read.exitCode, 4) << read.err;
    EXPECT_TRUE(startsWith(read.err, sourceLine() + "KALVORN Writing 16384 sectors from ")) << read.err;

    const harness::RunResult other = kalvorn("READ=3", {}, dir.file("other"));
    EXPECT_EQ(other.exitCode, 0) << other.err;
    EXPECT_EQ(other.err.find("Warning"), std::string::npos) << other.err;

    const harness::RunResult compare = kalvorn("COMPARE=2", stream);
    EXPECT_EQ(compare.exitCode, 4) << compare.err;
    EXPECT_TRUE(startsWith(compare.err, sourceLine() + "KALVORN Comparing 16384 sectors in ")) << compare.err;

    // Refused before the prompt: a live file system would go on writing
    // its own blocks over the restored ones.
    // What the mounted file system still had to write goes out first, so
    // that only a write of the restore could change the image from here.
    ASSERT_EQ(harness::runShell("sync").exitCode, 0);
    const std::string before = harness::readFile(image);
    const harness::RunResult write = restoreWithoutKey(stream);
    EXPECT_EQ(write.exitCode, 12) << write.err;
    EXPECT_TRUE(endsWith(write.err, destinationLine("read-write") + Unmount)) << write.err;
    EXPECT_TRUE(harness::readFile(image) == before) << "a refused restore wrote to the disk";
}

// However the disk is named, the host's mounts of it count: a machine file
// that names the image, directly or through a link, with the key already
// given, is refused all the same, and the machine file's own mounts come on
// top of the host's.
TEST_F(HostMounted, MachineFileNamingTheImageMeetsTheHostsMounts) {
    ASSERT_EQ(kalvorn("READ=2", {}, stream).exitCode, 4);
    ASSERT_EQ(symlink(image.c_str(), dir.file("link.img").c_str()), 0);
    struct Case {
        const char* what;
        std::string disk;
        std::string mounts;
        std::string lines;
    };
    const Case cases[] = {
        {"the image by its path", image, "", destinationLine("read-write")},
        {"the image through a link", dir.file("link.img"), "", destinationLine("read-write")},
        {"and the machine's own mount", image,
         R"(, "mounts": [{"disk": 1, "start": 2048, "sectors": 8, "mountPoint": "/simulated", "readWrite": false}])",
         destinationLine("read-write") +
             "KALVORN Warning, the destination partition is in use: mounted on /simulated (read-only)\n"},
    };
    // What the mounted file system still had to write goes out first, so
    // that only a write of the restore could change the image from here.
    ASSERT_EQ(harness::runShell("sync").exitCode, 0);
    const std::string before = harness::readFile(image);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        harness::writeFile(dir.file("machine.json"),
                           "{\"disks\": [{\"image\": \"" + c.disk + "\"}], \"keys\": [80]" + c.mounts + "}");
        harness::RunOptions o;
        o.args = {"WRITE=2"};
        o.env = {{"KALVORN_MACHINE", dir.file("machine.json")}};
        o.stdinFile = stream;
        const harness::RunResult write = harness::run(o);
        EXPECT_EQ(write.exitCode, 12) << write.err;
        EXPECT_TRUE(endsWith(write.err, c.lines + Unmount)) << write.err;
        EXPECT_TRUE(harness::readFile(image) == before) << "a refused restore wrote to the disk";
    }
}

TEST_F(HostMounted, ReadOnlyMountIsShownOnlyByWrite) {
    const harness::RunResult remounted = harness::runShell("mount -o remount,ro " + shellQuoted(loop.mountPoint));
    ASSERT_EQ(remounted.exitCode, 0) << remounted.err;

    const harness::RunResult read = kalvorn("READ=2", {}, stream);
    EXPECT_EQ(read.exitCode, 0) << read.err;
    EXPECT_TRUE(startsWith(read.err, "KALVORN Writing 16384 sectors from ")) << read.err;

    const harness::RunResult write = restoreWithoutKey(stream);
    EXPECT_EQ(write.exitCode, 12) << write.err;
    EXPECT_TRUE(endsWith(write.err, destinationLine("read-only") + Prompt + Aborted)) << write.err;
}

}  // namespace
