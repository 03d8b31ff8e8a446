// Which mounted file systems hold sectors of a disk: the overlap arithmetic,
// the mount table's lines, the simulated machine's "mounts", and on the host
// the loop devices over an image file.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "machine_state.h"
#include "platform/os2.h"
#include "tests/support/harness.h"

namespace {

// A range is a first sector and a count, so 63+630 covers sectors 63 to 692: a range at 692 shares
// its last sector, one at 693 shares nothing. A count of 0 overlaps nothing, even when its first
// sector lies inside the other range.
TEST(MountRanges, OverlapOfSectorRanges) {
    struct Case {
        uint64_t aFirst, aCount, bFirst, bCount;
        bool overlap;
    };
    // The row Top - 10 with count 10 covers Top - 10 to Top - 1, so it meets the one-sector range
    // at Top - 1 in exactly that sector.
    const uint64_t Top = UINT64_MAX;
    const Case cases[] = {
        {63, 630, 63, 630, true},     // the same range
        {63, 630, 692, 1, true},      // its last sector
        {63, 630, 62, 1, false},      // the sector before it
        {63, 630, 693, 100, false},   // starts right after it
        {0, 63, 63, 630, false},      // ends right before it
        {0, 64, 63, 630, true},       // one sector shared
        {0, 2520, 756, 630, true},    // contains it
        {756, 630, 693, 1827, true},  // inside it
        {63, 0, 63, 630, false},      // empty ranges hold nothing
        {63, 630, 100, 0, false},
        {Top - 10, 10, Top - 1, 1, true},  // near the top, where ends would wrap
        {Top - 10, 10, 0, 5, false},
        {0, Top, Top - 1, 1, true},
    };
    for (const Case& c : cases) {
        // A failing row is named by its ranges, as in "63+630 / 692+1".
        SCOPED_TRACE(std::to_string(c.aFirst) + "+" + std::to_string(c.aCount) + " / " + std::to_string(c.bFirst) +
                     "+" + std::to_string(c.bCount));
        EXPECT_EQ(platform::sectorRangesOverlap(c.aFirst, c.aCount, c.bFirst, c.bCount), c.overlap);
        // The same pair with its sides swapped: the answer must not depend on which range comes
        // first.
        EXPECT_EQ(platform::sectorRangesOverlap(c.bFirst, c.bCount, c.aFirst, c.aCount), c.overlap);
    }
}

// Eight lines go in and five mounts come out, in the order of the text. The last three are dropped
// without spoiling the rest: one has no fields to speak of, one has no major:minor pair, and one
// ends before the options that follow the device.
TEST(MountRanges, MountTableLines) {
    std::istringstream text(
        "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard\n"
        "46 28 7:0 / /mnt/my\\040data rw,relatime shared:12 master:3 - ext2 /dev/loop0 rw\n"
        // read-only view of a file system that is written elsewhere
        "47 28 7:0 /sub /srv/view ro,relatime - ext2 /dev/loop0 rw,errors=continue\n"
        "48 28 8:17 / /media/usb rw,nosuid - vfat /dev/sdb1 ro,fmask=0022\n"
        "49 28 8:18 / /media/c ro - vfat /dev/sdb2 ro\n"
        "garbage\n"
        "50 28 nonsense / /x rw - ext2 /dev/x rw\n"
        "51 28 8:1 / /y rw - ext2\n");
    const std::vector<platform::HostMount> mounts = platform::mountsFromMountinfo(text);
    struct Expected {
        unsigned major, minor;
        const char* mountPoint;
        bool readWrite;
    };
    // Whether a mount counts as writable follows the options at the end of the line, not those
    // beside the mount point. /srv/view is mounted ro on a file system that is rw, so it is true;
    // /media/usb is mounted rw on one that is ro, so it is false. The escape \040 in a path comes
    // back as a space, and the optional shared and master fields must not shift what is read after
    // them.
    const Expected expected[] = {
        {254, 0, "/", true},
        {7, 0, "/mnt/my data", true},
        {7, 0, "/srv/view", true},
        {8, 17, "/media/usb", false},
        {8, 18, "/media/c", false},
    };
    // Must stop the test on a mismatch, as the loop below indexes the expected rows by the number
    // of mounts returned.
    ASSERT_EQ(mounts.size(), std::size(expected));
    for (size_t i = 0; i < mounts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(mounts[i].major, expected[i].major);
        EXPECT_EQ(mounts[i].minor, expected[i].minor);
        EXPECT_EQ(mounts[i].mountPoint, expected[i].mountPoint);
        EXPECT_EQ(mounts[i].readWrite, expected[i].readWrite);
    }
}

// Two disks of 64 sectors each are laid down before every test, but the machine is started only
// when the test calls start with its mounts.
class SimulatedMounts : public testing::Test {
protected:
    void SetUp() override {
        harness::writeFile(dir.file("a.img"), std::string(64 * 512, '\0'));
        harness::writeFile(dir.file("b.img"), std::string(64 * 512, '\0'));
    }
    void TearDown() override { unsetenv("KALVORN_MACHINE"); }

    // The argument is JSON text put in as the value of "mounts", so it must be a complete array.
    // The machine file and the variable naming it have to be in place before platformStart.
    void start(const std::string& mounts) {
        harness::writeFile(dir.file("machine.json"),
                           R"({"disks": [{"image": "a.img"}, {"image": "b.img"}], "mounts": )" + mounts + "}");
        setenv("KALVORN_MACHINE", dir.file("machine.json").c_str(), 1);
        platformStart();
    }

    harness::TempDir dir;
};

// Flattens an answer to texts such as "/a rw" so that path, access and order are compared at once.
// Only the first count entries are looked at.
std::vector<std::string> mountPoints(const MountedRanges& answer) {
    std::vector<std::string> points;
    for (ULONG i = 0; i < answer.count; ++i) {
        points.push_back(std::string(answer.mounts[i].mountPoint) + (answer.mounts[i].readWrite ? " rw" : " ro"));
    }
    return points;
}

TEST_F(SimulatedMounts, AnswerTheMountsOfTheDiskThatOverlapTheRange) {
    start(R"([{"disk": 1, "start": 10, "sectors": 20, "mountPoint": "/a", "readWrite": true},
              {"disk": 2, "start": 10, "sectors": 20, "mountPoint": "/other-disk"},
              {"disk": 1, "start": 0, "sectors": 64, "mountPoint": "/whole", "readWrite": false},
              {"disk": 1, "start": 40, "sectors": 5, "mountPoint": "/later"}])");
    MountedRanges answer;
    // Sectors 29 to 39: they touch the last sector of /a, which holds 10 to 29, and stop just
    // short of /later, which begins at 40.
    ASSERT_EQ(DosQueryMountedRanges(1, 29, 11, &answer), NO_ERROR);
    EXPECT_EQ(mountPoints(answer), (std::vector<std::string>{"/a rw", "/whole ro"}));
    // The answer gives the whole extent of the mount, not the part of it inside the range asked
    // about.
    EXPECT_EQ(answer.mounts[0].firstSector, 10u);
    EXPECT_EQ(answer.mounts[0].sectorCount, 20u);

    // One sector further on, 30 to 39, /a is no longer touched and only /whole is left.
    ASSERT_EQ(DosQueryMountedRanges(1, 30, 10, &answer), NO_ERROR);
    EXPECT_EQ(mountPoints(answer), (std::vector<std::string>{"/whole ro"}));
    ASSERT_EQ(DosQueryMountedRanges(2, 0, 64, &answer), NO_ERROR);
    // This mount has no "readWrite" in the machine file and is reported as writable.
    EXPECT_EQ(mountPoints(answer), (std::vector<std::string>{"/other-disk rw"}));
    // An empty range is a valid question with an empty answer, not an error.
    ASSERT_EQ(DosQueryMountedRanges(1, 0, 0, &answer), NO_ERROR);
    EXPECT_EQ(answer.count, 0u);

    // Disks are numbered from 1 and this machine has two, so 0 and 3 are both refused.
    EXPECT_EQ(DosQueryMountedRanges(0, 0, 64, &answer), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosQueryMountedRanges(3, 0, 64, &answer), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosQueryMountedRanges(1, 0, 64, nullptr), ERROR_INVALID_PARAMETER);
}

// Twenty mounts all overlap the range. The call still succeeds, and the answer holds the first
// sixteen in the order of the machine file, /m0 to /m15.
TEST_F(SimulatedMounts, AtMostSixteenMountsAreAnswered) {
    std::string mounts = "[";
    for (int i = 0; i < 20; ++i) {
        mounts += std::string(i ? "," : "") + R"({"disk": 1, "start": 0, "sectors": 64, "mountPoint": "/m)" +
                  std::to_string(i) + "\"}";
    }
    start(mounts + "]");
    MountedRanges answer;
    ASSERT_EQ(DosQueryMountedRanges(1, 0, 64, &answer), NO_ERROR);
    ASSERT_EQ(answer.count, MaxMountedRanges);
    EXPECT_STREQ(answer.mounts[15].mountPoint, "/m15");
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores. The problem is the part of the message that follows the path of the machine file.
struct BadMounts {
    const char* name;
    const char* mounts;
    const char* problem;
};

// GoogleTest finds this by argument type and prints the case's name in place of its raw bytes.
void PrintTo(const BadMounts& c, std::ostream* os) { *os << c.name; }

// Each row has a single fault, so just one message can be right. Entries are counted from 0 in the
// messages while disks are counted from 1: in DiskMissing the second entry, mounts[1], asks for
// disk 2 of a machine with one disk.
const BadMounts BadMountFiles[] = {
    {"NotArray", R"({"disk": 1})", "mounts must be an array"},
    {"NotObject", R"(["/mnt"])", "mounts[0] must be an object"},
    {"UnknownKey", R"([{"disk": 1, "start": 0, "sectors": 1, "mountPoint": "/m", "ro": true}])",
     "unknown key \"ro\" in mounts[0]"},
    {"NoDisk", R"([{"start": 0, "sectors": 1, "mountPoint": "/m"}])", "mounts[0] has no \"disk\""},
    {"NoStart", R"([{"disk": 1, "sectors": 1, "mountPoint": "/m"}])", "mounts[0] has no \"start\""},
    {"NoSectors", R"([{"disk": 1, "start": 0, "mountPoint": "/m"}])", "mounts[0] has no \"sectors\""},
    {"NoMountPoint", R"([{"disk": 1, "start": 0, "sectors": 1}])", "mounts[0] has no \"mountPoint\""},
    {"DiskZero", R"([{"disk": 0, "start": 0, "sectors": 1, "mountPoint": "/m"}])",
     "mounts[0].disk must be a whole number from 1 to 65535"},
    {"DiskAsText", R"([{"disk": "1", "start": 0, "sectors": 1, "mountPoint": "/m"}])",
     "mounts[0].disk must be a whole number from 1 to 65535"},
    {"DiskMissing", R"([{"disk": 1, "start": 0, "sectors": 1, "mountPoint": "/m"},
                       {"disk": 2, "start": 0, "sectors": 1, "mountPoint": "/m"}])",
     "mounts[1].disk 2 names no disk of the machine"},
    {"StartNegative", R"([{"disk": 1, "start": -1, "sectors": 1, "mountPoint": "/m"}])",
     "mounts[0].start must be a whole number from 0 to 18446744073709551615"},
    {"SectorsZero", R"([{"disk": 1, "start": 0, "sectors": 0, "mountPoint": "/m"}])",
     "mounts[0].sectors must be a whole number from 1 to 18446744073709551615"},
    {"SectorsFraction", R"([{"disk": 1, "start": 0, "sectors": 1.5, "mountPoint": "/m"}])",
     "mounts[0].sectors must be a whole number from 1 to 18446744073709551615"},
    {"MountPointNumber", R"([{"disk": 1, "start": 0, "sectors": 1, "mountPoint": 5}])",
     "mounts[0].mountPoint must be a string"},
    {"MountPointEmpty", R"([{"disk": 1, "start": 0, "sectors": 1, "mountPoint": ""}])",
     "mounts[0].mountPoint must be a text of 1 to 259 characters"},
    {"ReadWriteText", R"([{"disk": 1, "start": 0, "sectors": 1, "mountPoint": "/m", "readWrite": "yes"}])",
     "mounts[0].readWrite must be true or false"},
};

class BadMountsDeathTest : public testing::TestWithParam<BadMounts> {
protected:
    void TearDown() override { unsetenv("KALVORN_MACHINE"); }
    harness::TempDir dir;
};

// Starts a machine with one good disk and the given mounts, and expects the start to end the
// process. The path is part of the expected message, so it is built once and used for both the
// variable and the text.
void expectRefused(const harness::TempDir& dir, const std::string& mounts, const std::string& problem) {
    harness::writeFile(dir.file("disk.img"), std::string(4096, '\0'));
    const std::string path = dir.file("machine.json");
    harness::writeFile(path, R"({"disks": [{"image": "disk.img"}], "mounts": )" + mounts + "}");
    setenv("KALVORN_MACHINE", path.c_str(), 1);
    const std::string message = "KALVORN Simulated machine " + path + ": " + problem + "\n";
    // The start runs in a child process, so its exit does not take the test runner along. Wrapping
    // the text in a Matcher asks for the whole of standard error to equal it; a plain string would
    // be taken as a regular expression, in which the brackets of "mounts[0]" mean something else.
    EXPECT_EXIT(platformStart(), testing::ExitedWithCode(12), testing::Matcher<const std::string&>(message));
    unsetenv("KALVORN_MACHINE");
}

TEST_P(BadMountsDeathTest, IsNamedWithItsFaultAndEndsTheRunWith12) {
    expectRefused(dir, GetParam().mounts, GetParam().problem);
}

INSTANTIATE_TEST_SUITE_P(Files, BadMountsDeathTest, testing::ValuesIn(BadMountFiles),
                         [](const testing::TestParamInfo<BadMounts>& info) { return std::string(info.param.name); });

TEST(LongMountPointDeathTest, IsRefusedSinceNoAnswerCouldHoldIt) {
    harness::TempDir dir;
    // The slash and 259 letters make 260 characters, one more than allowed.
    expectRefused(dir, R"([{"disk": 1, "start": 0, "sectors": 1, "mountPoint": "/)" + std::string(259, 'x') + "\"}]",
                  "mounts[0].mountPoint must be a text of 1 to 259 characters");
}

// A disk's kernel partitions, as sysfs lists them under the disk's folder.
TEST(HostMountSpans, DeviceAndItsPartitionsFromTheirSysfsFolder) {
    harness::TempDir sys;
    const std::string disk = sys.file("8:16");
    // An ASSERT inside the lambda returns from the lambda only, and needs it to return void.
    auto folder = [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; };
    folder(disk);
    harness::writeFile(disk + "/dev", "8:16\n");
    harness::writeFile(disk + "/size", "40960\n");
    struct Part {
        const char* name;
        const char* dev;
        const char* start;
        const char* size;
    };
    // Starts and sizes are in sectors, with the newline that sysfs puts after each value.
    for (const Part& p : {Part{"sdb1", "8:17\n", "2048\n", "16384\n"}, Part{"sdb5", "8:21\n", "18495\n", "9937\n"}}) {
        folder(disk + "/" + p.name);
        // This file is what tells a partition's folder from others such as queue below, which has
        // dev, start and size but must give no span.
        harness::writeFile(disk + "/" + p.name + "/partition", "1\n");
        harness::writeFile(disk + "/" + p.name + "/dev", p.dev);
        harness::writeFile(disk + "/" + p.name + "/start", p.start);
        harness::writeFile(disk + "/" + p.name + "/size", p.size);
    }
    // A folder with a size and a device number that is not a partition.
    folder(disk + "/queue");
    harness::writeFile(disk + "/queue/dev", "9:9\n");
    harness::writeFile(disk + "/queue/size", "1\n");
    harness::writeFile(disk + "/queue/start", "1\n");

    std::vector<platform::DeviceSpan> spans;
    // As for a loop device whose offset puts the disk 1 MiB into the image.
    platform::appendDeviceSpans(disk, 1048576, spans);
    // Sorted because the order in which a folder's entries are read is not fixed.
    std::sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.minor < b.minor; });
    ASSERT_EQ(spans.size(), 3u);
    const unsigned minors[] = {16, 17, 21};
    // The offset of 1048576 bytes is 2048 sectors and is added to each start: 0 becomes 2048, 2048
    // becomes 4096 and 18495 becomes 20543. The sizes stay as they were.
    const uint64_t starts[] = {2048, 4096, 20543};
    const uint64_t counts[] = {40960, 16384, 9937};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(spans[i].major, 8u);
        EXPECT_EQ(spans[i].minor, minors[i]);
        EXPECT_EQ(spans[i].start, starts[i]);
        EXPECT_EQ(spans[i].sectors, counts[i]);
    }

    // Spans are appended to what the vector holds, so it is emptied first; a folder that does not
    // exist then adds nothing.
    spans.clear();
    platform::appendDeviceSpans(sys.file("gone"), 0, spans);
    EXPECT_TRUE(spans.empty());
}

// ---- The host: loop devices over an image file

// Attached loop devices, detached again on every way out of the test.
struct LoopDevices {
    std::vector<std::string> devices;
    ~LoopDevices() {
        // Last attached goes first, so a loop device stacked on another is detached before the one
        // beneath it.
        for (auto it = devices.rbegin(); it != devices.rend(); ++it) harness::runShell("losetup -d '" + *it + "'");
    }
    // The new device's path, or empty when it could not be attached.
    std::string attach(const std::string& options, const std::string& backing) {
        // With -f losetup picks a free device, and --show makes it print the path, which is the
        // only way to learn which one it took.
        const harness::RunResult r = harness::runShell("losetup -f --show " + options + " '" + backing + "'");
        if (r.exitCode != 0) return {};
        std::string device = r.out.substr(0, r.out.find('\n'));
        // Noted as soon as it is attached, so the destructor detaches it whatever happens next.
        devices.push_back(device);
        // Partition nodes an earlier user of this device number left behind
        // are not this image's.
        harness::runShell("partx -d '" + device + "' 2>/dev/null");
        return device;
    }
};

// Leaves out the device numbers, which depend on the loop devices that happened to be free.
struct SpanSeen {
    uint64_t start, sectors;
};

std::vector<SpanSeen> spansOf(const std::string& path) {
    std::vector<SpanSeen> seen;
    for (const platform::DeviceSpan& s : platform::hostSpansOfDisk(path)) seen.push_back({s.start, s.sectors});
    return seen;
}

bool operator==(const SpanSeen& a, const SpanSeen& b) { return a.start == b.start && a.sectors == b.sectors; }

void PrintTo(const SpanSeen& s, std::ostream* os) { *os << s.start << "+" << s.sectors; }

TEST(HostMountSpans, LoopDevicesOverAnImageAndOverEachOther) {
    if (geteuid() != 0) GTEST_SKIP() << "attaching loop devices needs root";
    REQUIRE_TOOL("losetup");
    harness::TempDir dir;
    const std::string image = dir.file("disk.img");
    harness::writeFile(image, std::string(64 * 512, '\0'));
    EXPECT_TRUE(spansOf(image).empty()) << "no loop device is over the image yet";

    // Declared after the temporary folder and so destroyed before it: the devices are detached
    // while their image still exists.
    LoopDevices loops;
    // Whole sectors: sectors 3 to 10 of the image.
    const std::string aligned = loops.attach("-o 1536 --sizelimit 4096", image);
    // A failure of the first attach is put down to the host and skips the test; once one has
    // worked, a failure of the others is a failure of the test.
    if (aligned.empty()) GTEST_SKIP() << "losetup cannot attach a loop device here";
    // Bytes 1000 to 2023 touch sectors 1 to 3.
    const std::string unaligned = loops.attach("-o 1000 --sizelimit 1024", image);
    // A loop over the first, one sector in: sectors 4 to 10.
    const std::string stacked = loops.attach("-o 512", aligned);
    ASSERT_FALSE(unaligned.empty());
    ASSERT_FALSE(stacked.empty());

    std::vector<SpanSeen> spans = spansOf(image);
    std::sort(spans.begin(), spans.end(), [](const SpanSeen& a, const SpanSeen& b) { return a.start < b.start; });
    // The first loop starts at byte 1536, sector 3, and is 4096 bytes or 8 sectors long. The
    // unaligned one is widened to the whole sectors it touches, 3 from sector 1. The stacked one
    // starts a sector into the first and runs to its end: 7 from sector 4.
    EXPECT_EQ(spans, (std::vector<SpanSeen>{{1, 3}, {3, 8}, {4, 7}}));
    // A disk that is itself a block device holds its own sectors from 0,
    // and the loop over it; a loop device over the same image is the same
    // bytes where the two ranges meet: the unaligned one ends 488 bytes
    // into the aligned one, in its first sector.
    spans = spansOf(aligned);
    // Two spans start at 0 here, so the longer is put first to give a fixed order.
    std::sort(spans.begin(), spans.end(),
              [](const SpanSeen& a, const SpanSeen& b) { return a.start != b.start ? a.start < b.start : a.sectors > b.sectors; });
    EXPECT_EQ(spans, (std::vector<SpanSeen>{{0, 8}, {0, 1}, {1, 7}}));
}

}  // namespace
