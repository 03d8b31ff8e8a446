// A real block device: an image attached to a loop device is backed up,
// verified, wiped and restored through KALVORN_DISKS=/dev/loopN.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/support/harness.h"
#include "tests/support/image_builder.h"
#include "tests/support/terminal.h"

namespace {

std::string inShellQuotes(const std::string& text) { return "'" + text + "'"; }

// Attaches an image to the first free loop device and detaches it again on
// every way out of the test.
class LoopDevice {
public:
    explicit LoopDevice(const std::string& image) {
        const harness::RunResult r = harness::runShell("losetup -f --show " + inShellQuotes(image));
        if (r.exitCode == 0 && !r.out.empty()) device_ = r.out.substr(0, r.out.find('\n'));
        refusal_ = r.err;
    }
    ~LoopDevice() {
        if (!device_.empty()) harness::runShell("losetup -d " + inShellQuotes(device_));
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    const std::string& device() const { return device_; }
    const std::string& refusal() const { return refusal_; }

private:
    std::string device_;
    std::string refusal_;
};

TEST(LoopDevice, StatusReadCompareAndWriteOnARealBlockDevice) {
    REQUIRE_TOOL("losetup");
    REQUIRE_TOOL("sfdisk");
    REQUIRE_TOOL("mkfs.fat");
    REQUIRE_TOOL("python3");
    if (geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";

    harness::TempDir dir;
    const std::string image = dir.file("disk.img");
    fixture::createImage(image, 40960);
    const harness::RunResult made = harness::runShell(
        "printf 'start=2048,size=16384,type=6\\nstart=18432,size=10000,type=83\\n' | sfdisk -q " + inShellQuotes(image) +
        " && mkfs.fat -F 16 -s 2 -g 255/63 -n LOOPFAT --offset 2048 " + inShellQuotes(image) + " 8192 >/dev/null");
    ASSERT_EQ(made.exitCode, 0) << made.err;
    fixture::fillPattern(image, 18432, 10000, 5);
    const std::string original = harness::readFile(image);

    harness::RunResult onImage;
    {
        harness::RunOptions o;
        o.args = {"STATUS"};
        o.env = {{"KALVORN_DISKS", image}};
        onImage = harness::run(o);
        ASSERT_EQ(onImage.exitCode, 0) << onImage.err;
    }

    std::string backup[2];
    {
        const LoopDevice loop(image);
        if (loop.device().empty()) GTEST_SKIP() << "losetup refused: " << loop.refusal();
        const std::string kalvorn = "KALVORN_DISKS=" + inShellQuotes(loop.device()) + " " + inShellQuotes(harness::kalvornPath());

        // The device shows the same table as its image: same geometry, same sectors.
        const harness::RunResult status = harness::runShell(kalvorn + " STATUS");
        EXPECT_EQ(status.exitCode, 0) << status.err;
        EXPECT_EQ(status.out, onImage.out);
        EXPECT_NE(status.out.find("LOOPFAT"), std::string::npos) << status.out;

        for (unsigned n : {2u, 3u}) {
            SCOPED_TRACE(n);
            const std::string file = dir.file("part" + std::to_string(n) + ".kvn");
            const harness::RunResult read = harness::runShell(kalvorn + " READ=" + std::to_string(n) + " > " + inShellQuotes(file));
            EXPECT_EQ(read.exitCode, 0) << read.err;
            const harness::RunResult compared =
                harness::runShell(kalvorn + " COMPARE=" + std::to_string(n) + " < " + inShellQuotes(file));
            EXPECT_EQ(compared.exitCode, 0) << compared.err;
            EXPECT_NE(compared.err.find("Comparison complete, 0 differences"), std::string::npos) << compared.err;
            backup[n - 2] = file;
        }

        // Wipe both partitions through the device, then restore them from their backups.
        const harness::RunResult wiped = harness::runShell(
            "dd if=/dev/zero of=" + inShellQuotes(loop.device()) + " bs=512 seek=2048 count=26384 conv=notrunc,fsync status=none");
        ASSERT_EQ(wiped.exitCode, 0) << wiped.err;
        for (unsigned n : {2u, 3u}) {
            SCOPED_TRACE(n);
            const harness::RunResult restored =
                harness::runOnTerminal(kalvorn + " WRITE=" + std::to_string(n) + " < " + inShellQuotes(backup[n - 2]), "p");
            EXPECT_EQ(restored.exitCode, 0) << restored.out;
            EXPECT_NE(restored.out.find("KALVORN Processing complete"), std::string::npos) << restored.out;
        }
    }
    // Detached: the image itself holds what the device was given.
    EXPECT_TRUE(harness::readFile(image) == original) << "the restored image differs from the original";
}

}  // namespace
