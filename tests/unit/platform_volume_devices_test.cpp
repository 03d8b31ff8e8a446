// The host's disks and the devices that hold their sectors, as a sysfs tree
// laid out in a temporary folder shows them: device-mapper and md devices
// listed after the physical disks, holders followed up the stack to their
// mounts.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "machine_state.h"
#include "tests/support/harness.h"

namespace {

// A sysfs tree: block/<name> folders, and dev/block/<major:minor> for the
// ones the holders are looked up by.
struct FakeSysfs {
    harness::TempDir dir;
    std::string root = dir.file("sys");

    FakeSysfs() {
        for (const char* folder : {"", "/block", "/dev", "/dev/block"}) mkdir((root + folder).c_str(), 0755);
    }

    static void folder(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

    // A device under block/ with its size, device number and optional
    // files (relative path, contents).
    std::string device(const std::string& name, const char* dev, const char* size,
                       const std::vector<std::pair<std::string, std::string>>& files = {}) {
        const std::string at = root + "/block/" + name;
        folder(at);
        harness::writeFile(at + "/dev", std::string(dev) + "\n");
        harness::writeFile(at + "/size", std::string(size) + "\n");
        folder(at + "/holders");
        for (const auto& [path, text] : files) {
            const size_t slash = path.rfind('/');
            if (slash != std::string::npos) mkdir((at + "/" + path.substr(0, slash)).c_str(), 0755);
            harness::writeFile(at + "/" + path, text);
        }
        return at;
    }

    // dev/block/<dev> for a device whose holders are looked up, holding
    // the named holders.
    void byNumber(const char* dev, const std::vector<std::string>& holders, bool mdFolder = false) {
        const std::string at = root + "/dev/block/" + dev;
        folder(at);
        folder(at + "/holders");
        if (mdFolder) folder(at + "/md");
        for (const std::string& h : holders) harness::writeFile(at + "/holders/" + h, "");
    }

    void holds(const std::string& holder, const std::string& held) {
        harness::writeFile(root + "/block/" + holder + "/holders/" + held, "");
    }
};

const std::string LvmUuid = "LVM-" + std::string(64, 'a');

TEST(HostDiskList, PhysicalDisksFirstThenMappedDevicesThenArrays) {
    FakeSysfs sys;
    sys.device("sdb", "8:16", "2048");
    sys.device("sda", "8:0", "4096");
    sys.device("nvme0n1", "259:0", "4096");
    sys.device("cciss!c0d0", "104:0", "4096");
    sys.device("sdc", "8:32", "0");  // a reader without a card
    sys.device("loop0", "7:0", "2048");
    sys.device("sr0", "11:0", "2048");
    sys.device("dm-0", "253:0", "2048", {{"dm/name", "vg-root\n"}, {"dm/uuid", LvmUuid + "\n"}});
    sys.device("dm-1", "253:1", "2048", {{"dm/name", "vg-root-real\n"}, {"dm/uuid", LvmUuid + "-real\n"}});
    sys.device("dm-2", "253:2", "2048", {{"dm/name", "mpatha1\n"}, {"dm/uuid", "part1-mpath-3600\n"}});
    sys.device("dm-3", "253:3", "2048", {{"dm/name", "luks-home\n"}, {"dm/uuid", "CRYPT-LUKS2-0123-luks-home\n"}});
    sys.device("dm-4", "253:4", "0", {{"dm/name", "suspended\n"}, {"dm/uuid", "\n"}});
    sys.device("dm-5", "253:5", "2048", {{"dm/name", "mpatha\n"}, {"dm/uuid", "mpath-3600\n"}});
    sys.device("dm-6", "253:6", "2048", {{"dm/name", "partition-like\n"}, {"dm/uuid", "partx\n"}});
    sys.device("md127", "9:127", "8192", {{"md/level", "raid1\n"}, {"uevent", "MAJOR=9\nDEVNAME=md127\n"}});
    sys.device("md0", "9:0", "8192", {{"md/level", "raid0\n"}});
    sys.device("md1", "9:1", "2048");  // not an array: no md folder

    const std::vector<std::string> expected = {
        "/dev/cciss/c0d0",          "/dev/nvme0n1",       "/dev/sda", "/dev/sdb",
        "/dev/mapper/luks-home",    "/dev/mapper/mpatha", "/dev/mapper/partition-like", "/dev/mapper/vg-root",
        "/dev/md0",                 "/dev/md127",
    };
    EXPECT_EQ(platform::hostDisksUnder(sys.root), expected);
    EXPECT_TRUE(platform::hostDisksUnder(sys.dir.file("none")).empty());
}

TEST(HostDiskList, MappedArrayAndLoopDevicesAreVolumeDevices) {
    FakeSysfs sys;
    const std::string mapped = sys.root + "/dev/block/253:0";
    FakeSysfs::folder(mapped);
    FakeSysfs::folder(mapped + "/dm");
    const std::string array = sys.root + "/dev/block/9:0";
    FakeSysfs::folder(array);
    FakeSysfs::folder(array + "/md");
    const std::string loop = sys.root + "/dev/block/7:3";
    FakeSysfs::folder(loop);
    FakeSysfs::folder(loop + "/loop");
    const std::string disk = sys.root + "/dev/block/8:0";
    FakeSysfs::folder(disk);
    FakeSysfs::folder(disk + "/queue");
    EXPECT_TRUE(platform::isVolumeDeviceUnder(sys.root, 253, 0));
    EXPECT_TRUE(platform::isVolumeDeviceUnder(sys.root, 9, 0));
    EXPECT_TRUE(platform::isVolumeDeviceUnder(sys.root, 7, 3));
    EXPECT_FALSE(platform::isVolumeDeviceUnder(sys.root, 8, 0));
    EXPECT_FALSE(platform::isVolumeDeviceUnder(sys.root, 8, 1));  // not there at all
}

// sdb2 is a LUKS container whose mapping holds an LVM physical volume whose
// logical volume is mounted read-write; sdb3 an md member whose array's
// partition is mounted read-only; sdb5 a physical volume whose logical
// volume is not mounted; sdb1 held by nothing.
TEST(HostHolders, FollowedUpTheStackToTheirMounts) {
    FakeSysfs sys;
    sys.byNumber("8:17", {});
    sys.byNumber("8:18", {"dm-0"});
    sys.byNumber("8:19", {"md0"});
    sys.byNumber("8:21", {"dm-2"});
    sys.device("dm-0", "253:0", "100", {{"dm/name", "luks-sdb2\n"}});
    sys.device("dm-1", "253:1", "90", {{"dm/name", "vg-home\n"}});
    sys.holds("dm-0", "dm-1");
    sys.device("dm-2", "253:2", "50", {{"dm/name", "vg-spare\n"}});
    const std::string array = sys.device("md0", "9:0", "200", {{"uevent", "DEVNAME=md0\n"}});
    FakeSysfs::folder(array + "/md0p1");
    harness::writeFile(array + "/md0p1/partition", "1\n");
    harness::writeFile(array + "/md0p1/dev", "259:7\n");

    const std::vector<platform::DeviceSpan> spans = {
        {8, 16, 0, 1000}, {8, 17, 10, 100}, {8, 18, 110, 100}, {8, 19, 210, 200}, {8, 21, 410, 50}};
    std::vector<platform::HostMount> mounts(3);
    mounts[0] = {253, 1, "/home", true};
    mounts[1] = {259, 7, "/srv", false};
    mounts[2] = {253, 1, "/home-view", false};  // a read-only bind of the same file system

    const std::vector<platform::HeldDevice> held = platform::holdersOfSpans(sys.root, spans, mounts);
    ASSERT_EQ(held.size(), 3u);
    struct Expected {
        uint64_t start, sectors;
        const char* holder;
        bool mounted, readWrite;
        const char* mountPoint;
    };
    const Expected expected[] = {{110, 100, "/dev/mapper/luks-sdb2", true, true, "/home"},
                                 {210, 200, "/dev/md0", true, false, "/srv"},
                                 {410, 50, "/dev/mapper/vg-spare", false, false, ""}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i].holder);
        EXPECT_EQ(held[i].start, expected[i].start);
        EXPECT_EQ(held[i].sectors, expected[i].sectors);
        EXPECT_EQ(held[i].holder, expected[i].holder);
        EXPECT_EQ(held[i].mounted, expected[i].mounted);
        EXPECT_EQ(held[i].readWrite, expected[i].readWrite);
        EXPECT_EQ(held[i].mountPoint, expected[i].mountPoint);
    }
}

// A holder that, through a broken or crafted tree, holds itself ends the walk.
TEST(HostHolders, ACircularStackEnds) {
    FakeSysfs sys;
    sys.byNumber("8:18", {"dm-0"});
    sys.device("dm-0", "253:0", "100", {{"dm/name", "a\n"}});
    sys.device("dm-1", "253:1", "100", {{"dm/name", "b\n"}});
    sys.holds("dm-0", "dm-1");
    sys.holds("dm-1", "dm-0");
    std::vector<platform::HostMount> mounts(1);
    mounts[0] = {253, 1, "/deep", true};
    const std::vector<platform::HeldDevice> held = platform::holdersOfSpans(sys.root, {{8, 18, 0, 100}}, mounts);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].holder, "/dev/mapper/a");
    EXPECT_TRUE(held[0].readWrite);
    EXPECT_EQ(held[0].mountPoint, "/deep");
}

}  // namespace
