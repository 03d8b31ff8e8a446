// A real block device: an image attached to a loop device is backed up,
// verified, wiped and restored through KALVORN_DISKS=/dev/loopN.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/le_bytes.h"
#include "tests/support/harness.h"
#include "tests/support/image_builder.h"
#include "tests/support/loop_device.h"
#include "tests/support/machine_file.h"
#include "tests/support/terminal.h"

namespace {

using harness::shellQuoted;

using harness::LoopDevice;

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
        "printf 'start=2048,size=16384,type=6\\nstart=18432,size=10000,type=83\\n' | sfdisk -q " + shellQuoted(image) +
        " && mkfs.fat -F 16 -s 2 -g 255/63 -n LOOPFAT --offset 2048 " + shellQuoted(image) + " 8192 >/dev/null");
    ASSERT_EQ(made.exitCode, 0) << made.err;
    fixture::fillPattern(image, 18432, 10000, 5);
    const std::string original = harness::readFile(image);

    const harness::RunResult onImage = harness::runOnDisks(image, "STATUS");
    ASSERT_EQ(onImage.exitCode, 0) << onImage.err;

    std::string backup[2];
    {
        const LoopDevice loop(image);
        if (loop.device().empty()) GTEST_SKIP() << "losetup refused: " << loop.refusal();
        const std::string kalvorn =
            "KALVORN_DISKS=" + shellQuoted(loop.device()) + " " + shellQuoted(harness::kalvornPath());

        // The device shows the same table as its image: same geometry, same sectors.
        const harness::RunResult status = harness::runShell(kalvorn + " STATUS");
        EXPECT_EQ(status.exitCode, 0) << status.err;
        EXPECT_EQ(status.out, onImage.out);
        EXPECT_NE(status.out.find("LOOPFAT"), std::string::npos) << status.out;

        for (unsigned n : {2u, 3u}) {
            SCOPED_TRACE(n);
            const std::string file = dir.file("part" + std::to_string(n) + ".kvn");
            const harness::RunResult read =
                harness::runShell(kalvorn + " READ=" + std::to_string(n) + " > " + shellQuoted(file));
            EXPECT_EQ(read.exitCode, 0) << read.err;
            const harness::RunResult compared =
                harness::runShell(kalvorn + " COMPARE=" + std::to_string(n) + " < " + shellQuoted(file));
            EXPECT_EQ(compared.exitCode, 0) << compared.err;
            EXPECT_NE(compared.err.find("Comparison complete, 0 differences"), std::string::npos) << compared.err;
            backup[n - 2] = file;
        }

        // Wipe both partitions through the device, then restore them from their backups.
        const harness::RunResult wiped = harness::runShell(
            "dd if=/dev/zero of=" + shellQuoted(loop.device()) +
            " bs=512 seek=2048 count=26384 conv=notrunc,fsync status=none");
        ASSERT_EQ(wiped.exitCode, 0) << wiped.err;
        for (unsigned n : {2u, 3u}) {
            SCOPED_TRACE(n);
            const harness::RunResult restored =
                harness::runOnTerminal(kalvorn + " WRITE=" + std::to_string(n) + " < " +
                                       shellQuoted(backup[n - 2]), "p");
            EXPECT_EQ(restored.exitCode, 0) << restored.out;
            EXPECT_NE(restored.out.find("KALVORN Processing complete"), std::string::npos) << restored.out;
        }
    }
    // Detached: the image itself holds what the device was given.
    EXPECT_TRUE(harness::readFile(image) == original) << "the restored image differs from the original";
}

// Another process holds a lock on the destination (flock(1), which runs the
// restore as its child): WRITE is refused before the prompt with one line,
// and nothing is written, whether the disk is an image file or a loop
// device over it. Once the lock is gone the same restore goes through.
TEST(LoopDevice, RestoreOntoADiskLockedByAnotherProcessIsRefused) {
    REQUIRE_TOOL("flock");
    REQUIRE_TOOL("losetup");
    REQUIRE_TOOL("python3");
    for (const bool throughLoop : {false, true}) {
        SCOPED_TRACE(throughLoop ? "a loop device" : "an image file");
        if (throughLoop && geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";
        harness::TempDir dir;
        const std::string image = dir.file("disk.img");
        const std::string stream = dir.file("part2.kvn");
        fixture::createImage(image, 2048);
        fixture::writeSector(image, 0, fixture::bootRecord({fixture::slotAt(fixture::Geometry{}, 0x83, 63, 63, 1000)}));
        fixture::fillPattern(image, 63, 1000, 9);
        const std::string original = harness::readFile(image);
        harness::RunOptions o = harness::onDisks(image, {"READ=2"});
        o.stdoutFile = stream;
        ASSERT_EQ(harness::run(o).exitCode, 0);
        fixture::writeBytes(image, 63 * 512, std::vector<uint8_t>(1000 * 512, 0));
        const std::string wiped = harness::readFile(image);

        std::unique_ptr<LoopDevice> loop;
        std::string disk = image;
        if (throughLoop) {
            loop = std::make_unique<LoopDevice>(image);
            if (loop->device().empty()) GTEST_SKIP() << "losetup refused: " << loop->refusal();
            disk = loop->device();
        }
        const std::string write = "env KALVORN_DISKS=" + shellQuoted(disk) + " " + shellQuoted(harness::kalvornPath()) +
                                  " WRITE=2 < " + shellQuoted(stream);
        const harness::RunResult refused = harness::runShell("flock " + shellQuoted(disk) + " " + write);
        EXPECT_EQ(refused.exitCode, 12) << refused.err;
        EXPECT_TRUE(harness::endsWith(refused.err, "Size ................... 512,000 bytes\nKALVORN Processing terminated, "
                                                   "Disk 1 is locked by another process, nothing was written\n"))
            << refused.err;
        EXPECT_EQ(refused.err.find("Press 'P'"), std::string::npos) << refused.err;
        EXPECT_TRUE(harness::readFile(image) == wiped) << "the locked disk was written";

        const harness::RunResult restored = harness::runOnTerminal(write, "p");
        EXPECT_EQ(restored.exitCode, 0) << restored.out;
        EXPECT_TRUE(harness::endsWith(restored.out, "KALVORN Processing complete\r\n")) << restored.out;
        loop.reset();
        EXPECT_TRUE(harness::readFile(image) == original) << "the restore once the lock was gone differs";
    }
}

harness::RunResult mustRun(const std::string& command) {
    const harness::RunResult r = harness::runShell(command);
    EXPECT_EQ(r.exitCode, 0) << command << "\n" << r.err;
    return r;
}

uint64_t numberIn(const std::string& path) { return std::stoull(harness::readFile(path)); }

// A loop device with 4096-byte logical sectors, as a 4Kn drive or a USB
// bridge for a large drive shows itself: sfdisk writes its table through the
// device, so the table counts 4096-byte sectors. The kernel on these machines
// parses no partition tables (losetup -P makes no partition nodes), so partx
// adds them from user space; their start and size in sysfs, always in
// 512-byte sectors, are where KALVORN must find the partitions too.
TEST(LoopDevice, FourKilobyteSectorsAreFoundWhereTheKernelFindsThem) {
    REQUIRE_TOOL("losetup");
    REQUIRE_TOOL("sfdisk");
    REQUIRE_TOOL("partx");
    REQUIRE_TOOL("cmp");
    REQUIRE_TOOL("python3");
    if (geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";

    harness::TempDir dir;
    const std::string image = dir.file("disk4k.img");
    fixture::createImage(image, 131072);  // 64 MiB
    // Kernel partition number, KALVORN row, and the seed of its bytes; the
    // extended partition (kernel 2, rows 3 and 5 for its boot records) holds
    // two logical ones.
    struct Part {
        unsigned kernel;
        unsigned row;
        uint32_t seed;
    };
    const Part parts[] = {{1, 2, 11}, {5, 4, 12}, {6, 6, 13}};

    std::string backups[3];
    std::string kernelBytes[3];
    uint64_t kernelStart[3] = {};
    uint64_t kernelSize[3] = {};
    std::string statusOnDevice;
    {
        const LoopDevice loop(image, "-b 4096");
        if (loop.device().empty()) GTEST_SKIP() << "losetup -b 4096 refused: " << loop.refusal();
        const std::string name = loop.device().substr(loop.device().rfind('/') + 1);
        ASSERT_EQ(harness::readFile("/sys/block/" + name + "/queue/logical_block_size"), "4096\n");
        mustRun("printf 'label: dos\\nstart=256,size=4096,type=83\\nstart=8192,size=6000,type=5\\n"
                "start=8200,size=2000,type=83\\nstart=10300,size=1500,type=83\\n' | sfdisk -q " +
                shellQuoted(loop.device()) + " 2>/dev/null; sfdisk -d " + shellQuoted(loop.device()) +
                " >/dev/null");
        // The extended partition itself is left out: the kernel will not take
        // partx's one-sector node for it on a 4096-byte device.
        mustRun("partx -a --nr 1 " + shellQuoted(loop.device()) + " && partx -a --nr 5:6 " +
                shellQuoted(loop.device()));
        const std::string kalvorn =
            "KALVORN_DISKS=" + shellQuoted(loop.device()) + " " + shellQuoted(harness::kalvornPath());

        for (size_t i = 0; i < 3; ++i) {
            const std::string part = "/sys/block/" + name + "/" + name + "p" + std::to_string(parts[i].kernel);
            kernelStart[i] = numberIn(part + "/start");
            kernelSize[i] = numberIn(part + "/size");
            const std::string node = shellQuoted(loop.device() + "p" + std::to_string(parts[i].kernel));
            // Patterned bytes through the kernel's partition node, then read back past every cache.
            const std::string pattern = dir.file("pattern" + std::to_string(i));
            fixture::createImage(pattern, kernelSize[i]);
            fixture::fillPattern(pattern, 0, kernelSize[i], parts[i].seed);
            mustRun("dd if=" + shellQuoted(pattern) + " of=" + node + " bs=4096 oflag=direct status=none");
            kernelBytes[i] = dir.file("kernel" + std::to_string(i));
            mustRun("dd if=" + node + " of=" + shellQuoted(kernelBytes[i]) + " bs=4096 iflag=direct status=none");
            mustRun("cmp " + shellQuoted(pattern) + " " + shellQuoted(kernelBytes[i]));
        }

        const harness::RunResult status = mustRun(kalvorn + " STATUS");
        statusOnDevice = status.out;
        EXPECT_EQ(status.err, "");

        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(parts[i].row);
            const std::string row = std::to_string(parts[i].row);
            backups[i] = dir.file("part" + row + ".kvn");
            const harness::RunResult read = mustRun(kalvorn + " READ=" + row + " > " + shellQuoted(backups[i]));
            EXPECT_NE(read.err.find("KALVORN Completed\n"), std::string::npos) << read.err;

            // The header's start and count, in 512-byte sectors, are the kernel's.
            const std::string stream = harness::readFile(backups[i]);
            ASSERT_GT(stream.size(), 115u);
            const auto* h = reinterpret_cast<const uint8_t*>(stream.data());
            const uint64_t heads = 255, sectorsPerTrack = get32le(h + 22);
            EXPECT_EQ(sectorsPerTrack, 63u);
            const uint64_t start = (uint64_t{get16le(h + 12)} * heads + get16le(h + 14)) * sectorsPerTrack + get16le(h + 16) - 1;
            EXPECT_EQ(start, kernelStart[i]);
            EXPECT_EQ(get32le(h + 26), kernelSize[i]);

            const harness::RunResult compared = mustRun(kalvorn + " COMPARE=" + row + " < " + shellQuoted(backups[i]));
            EXPECT_NE(compared.err.find("Comparison complete, 0 differences"), std::string::npos) << compared.err;
        }

        // Wiped through the kernel's nodes, restored through KALVORN.
        for (size_t i = 0; i < 3; ++i) {
            const std::string node = shellQuoted(loop.device() + "p" + std::to_string(parts[i].kernel));
            mustRun("dd if=/dev/zero of=" + node + " bs=4096 count=" + std::to_string(kernelSize[i] / 8) +
                    " oflag=direct status=none");
        }
        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(parts[i].row);
            const harness::RunResult restored = harness::runOnTerminal(
                kalvorn + " WRITE=" + std::to_string(parts[i].row) + " < " + shellQuoted(backups[i]), "p");
            EXPECT_EQ(restored.exitCode, 0) << restored.out;
            EXPECT_NE(restored.out.find("KALVORN Processing complete"), std::string::npos) << restored.out;
            const std::string node = shellQuoted(loop.device() + "p" + std::to_string(parts[i].kernel));
            const std::string after = dir.file("after" + std::to_string(i));
            mustRun("dd if=" + node + " of=" + shellQuoted(after) + " bs=4096 iflag=direct status=none");
            mustRun("cmp " + shellQuoted(kernelBytes[i]) + " " + shellQuoted(after));
        }
    }

    // Detached, the image file told its sector size by a machine file is the
    // same disk: the same table, and the same bytes in the streams.
    machinefile::Machine machine = machinefile::imagesMachine({"disk4k.img"});
    machine.disks[0].sectorSize = 4096;
    harness::writeFile(dir.file("machine.json"), machinefile::machineText(machine));
    harness::RunOptions o;
    o.args = {"STATUS"};
    o.env = {{"KALVORN_MACHINE", dir.file("machine.json")}};
    EXPECT_EQ(harness::run(o).out, statusOnDevice);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(parts[i].row);
        mustRun("cmp -n " + std::to_string(kernelSize[i] * 512) + " " + shellQuoted(kernelBytes[i]) + " " +
                shellQuoted(image) + " --ignore-initial=0:" + std::to_string(kernelStart[i] * 512));
        o.args = {"READ=" + std::to_string(parts[i].row)};
        const harness::RunResult fromImage = harness::run(o);
        EXPECT_EQ(fromImage.exitCode, 0) << fromImage.err;
        const std::string fromDevice = harness::readFile(backups[i]);
        // All but the backup's date and time, at bytes 100 to 114 of the header.
        ASSERT_EQ(fromImage.out.size(), fromDevice.size());
        EXPECT_TRUE(fromImage.out.substr(0, 100) == fromDevice.substr(0, 100));
        EXPECT_TRUE(fromImage.out.substr(115) == fromDevice.substr(115)) << "the streams differ";
    }
}

}  // namespace

namespace {

// STATUS=JSON on loop devices, one with an MBR disk made by sfdisk and one
// with a GPT disk made by sgdisk, judged by lsblk and blkid; and the rows
// named by their device nodes, directly and through a symbolic link.
TEST(LoopDevice, StatusJsonAgreesWithLsblkAndBlkidAndNodesNameRows) {
    for (const char* tool : {"losetup", "sfdisk", "sgdisk", "partx", "lsblk", "blkid", "mkfs.ext4", "mkfs.fat"}) {
        if (!harness::haveTool(tool)) GTEST_SKIP() << "needs " << tool;
    }
    if (geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";
    harness::TempDir dir;
    const std::string mbr = dir.file("mbr.img");
    const std::string gpt = dir.file("gpt.img");
    fixture::createImage(mbr, 131072);
    fixture::createImage(gpt, 131072);
    mustRun("printf 'label: dos\\nstart=2048,size=16384,type=83\\nstart=18432,size=40000,type=5\\n"
            "start=20480,size=10000,type=83\\nstart=32768,size=8000,type=c\\n' | sfdisk -q " + shellQuoted(mbr));
    mustRun("mkfs.ext4 -q -F -L loopext -E offset=" + std::to_string(2048 * 512) + " " + shellQuoted(mbr) + " 8M");
    mustRun("mkfs.fat -F 32 -n LOOPLOG --offset 32768 " + shellQuoted(mbr) + " 4000 >/dev/null");
    mustRun("sgdisk -o -n1:2048:+10M -c1:boot -n2:0:+20M -c2:home " + shellQuoted(gpt) + " >/dev/null");
    mustRun("mkfs.ext4 -q -F -L loophome -E offset=" + std::to_string(22528 * 512) + " " + shellQuoted(gpt) + " 20M");

    const LoopDevice mbrLoop(mbr);
    const LoopDevice gptLoop(gpt);
    if (mbrLoop.device().empty() || gptLoop.device().empty()) GTEST_SKIP() << "losetup refused: " << mbrLoop.refusal();
    mustRun("partx -a " + shellQuoted(mbrLoop.device()) + " 2>/dev/null; partx -a " + shellQuoted(gptLoop.device()) +
            " 2>/dev/null; true");
    const std::string kalvorn = "KALVORN_DISKS=" + shellQuoted(mbrLoop.device() + ":" + gptLoop.device()) + " " +
                                shellQuoted(harness::kalvornPath());
    const harness::RunResult status = mustRun(kalvorn + " STATUS=JSON");
    EXPECT_EQ(status.err, "");
    const nlohmann::json doc = nlohmann::json::parse(status.out);
    EXPECT_EQ(doc["disks"][0]["path"], mbrLoop.device());
    EXPECT_EQ(doc["disks"][1]["table"], "gpt");

    std::vector<std::string> kernelNodes;
    for (const std::string& loop : {mbrLoop.device(), gptLoop.device()}) {
        // lsblk lists the partitions under their disk or, where it has no
        // udev to ask, beside it; without udev it knows no PARTUUID, LABEL
        // or TYPE either, so blkid, which reads the disk itself, judges those.
        const nlohmann::json lsblk = nlohmann::json::parse(
            mustRun("lsblk -J -b -o PATH,START,SIZE " + shellQuoted(loop)).out);
        std::vector<nlohmann::json> nodes;
        for (const nlohmann::json& device : lsblk["blockdevices"]) {
            if (device["path"] != loop) nodes.push_back(device);
            if (device.contains("children")) {
                for (const nlohmann::json& child : device["children"]) nodes.push_back(child);
            }
        }
        for (const nlohmann::json& node : nodes) {
            const std::string path = node["path"];
            SCOPED_TRACE(path);
            kernelNodes.push_back(path);
            const nlohmann::json* row = nullptr;
            for (const nlohmann::json& p : doc["partitions"]) {
                if (p["device"] == path) row = &p;
            }
            ASSERT_NE(row, nullptr) << status.out;
            EXPECT_EQ((*row)["start"], node["start"]);
            // The kernel keeps an extended partition's node to its first sectors.
            if ((*row)["area"] != "Extended") {
                EXPECT_EQ((*row)["bytes"], node["size"]);
            }
            const std::string blkid = harness::runShell("blkid -p -o export " + shellQuoted(path)).out;
            const auto value = [&](const std::string& key) -> nlohmann::json {
                const size_t at = ("\n" + blkid).find("\n" + key + "=");
                if (at == std::string::npos) return nullptr;
                const size_t from = at + key.size() + 1;
                return blkid.substr(from, blkid.find('\n', from) - from);
            };
            EXPECT_EQ((*row)["partUuid"], value("PART_ENTRY_UUID")) << blkid;
            EXPECT_EQ((*row)["label"], value("LABEL")) << blkid;
            EXPECT_EQ((*row)["fsType"], value("TYPE")) << blkid;
            EXPECT_EQ(std::to_string((*row)["start"].get<uint64_t>()), value("PART_ENTRY_OFFSET")) << blkid;
            EXPECT_EQ(std::to_string((*row)["sectors"].get<uint64_t>()), value("PART_ENTRY_SIZE")) << blkid;

            // The node, and a link to it, name the row its number names.
            const std::string number = std::to_string((*row)["number"].get<unsigned>());
            const std::string link = dir.file("link-" + number);
            mustRun("ln -sf " + shellQuoted(path) + " " + shellQuoted(link));
            const harness::RunResult byNumber = mustRun(kalvorn + " STATUS=" + number);
            EXPECT_EQ(mustRun(kalvorn + " STATUS=" + shellQuoted(path)).out, byNumber.out);
            EXPECT_EQ(mustRun(kalvorn + " STATUS=" + shellQuoted(link)).out, byNumber.out);
            if ((*row)["area"] != "Extended") {
                const std::string stream = dir.file("by-node.kvn");
                mustRun(kalvorn + " READ=" + shellQuoted(link) + " > " + shellQuoted(stream));
                const harness::RunResult compared = mustRun(kalvorn + " COMPARE=" + number + " < " + shellQuoted(stream));
                EXPECT_NE(compared.err.find("Comparison complete, 0 differences"), std::string::npos) << compared.err;
            }
        }
    }
    // A primary, the extended and two logical partitions, and two GPT
    // entries: every node the kernel has is some row's, and no other row has one.
    EXPECT_EQ(kernelNodes.size(), 6u);
    unsigned withDevice = 0;
    for (const nlohmann::json& p : doc["partitions"]) withDevice += p["device"].is_null() ? 0 : 1;
    EXPECT_EQ(withDevice, kernelNodes.size());

    // The whole disk is no partition.
    const harness::RunResult whole = harness::runShell(kalvorn + " READ=" + shellQuoted(mbrLoop.device()));
    EXPECT_EQ(whole.exitCode, 12);
    EXPECT_EQ(whole.err, "KALVORN No partition matches " + mbrLoop.device() + "\n");
    EXPECT_EQ(whole.out, "");
}

}  // namespace

namespace {

// A whole disk on a real block device: named by a link to its node, read,
// restored onto a second loop device and verified. A loop device without
// partition scanning cannot re-read its table, and nothing is said of it.
TEST(LoopDevice, WholeDiskByALinkToItsNode) {
    REQUIRE_TOOL("losetup");
    REQUIRE_TOOL("sfdisk");
    REQUIRE_TOOL("python3");
    if (geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";
    harness::TempDir dir;
    const std::string image = dir.file("disk.img");
    fixture::createImage(image, 40960);
    ASSERT_EQ(harness::runShell("printf 'label: dos\\nstart=2048,size=16384,type=83\\n' | sfdisk -q " +
                                shellQuoted(image)).exitCode, 0);
    fixture::fillPattern(image, 2048, 16384, 9);
    const std::string copy = dir.file("copy.img");
    fixture::createImage(copy, 40960);
    ASSERT_EQ(harness::runShell("printf 'label: dos\\nstart=4096,size=4096,type=7\\n' | sfdisk -q " +
                                shellQuoted(copy)).exitCode, 0);

    const LoopDevice source(image);
    const LoopDevice target(copy);
    if (source.device().empty() || target.device().empty()) GTEST_SKIP() << "losetup refused: " << source.refusal();
    const std::string link = dir.file("by-id-link");
    ASSERT_EQ(symlink(target.device().c_str(), link.c_str()), 0);
    const std::string kalvorn = "KALVORN_DISKS=" + shellQuoted(source.device() + ":" + target.device()) + " " +
                                shellQuoted(harness::kalvornPath());
    const std::string stream = dir.file("disk.kvn");
    const harness::RunResult read = harness::runShell(kalvorn + " READDISK=" + shellQuoted(source.device()) + " > " +
                                                      shellQuoted(stream));
    ASSERT_EQ(read.exitCode, 0) << read.err;

    const harness::RunResult written =
        harness::runOnTerminal(kalvorn + " WRITEDISK=" + shellQuoted(link) + " < " + shellQuoted(stream), "p");
    EXPECT_EQ(written.exitCode, 0) << written.out;
    EXPECT_NE(written.out.find(" Destination Disk Number ............ 2"), std::string::npos) << written.out;
    EXPECT_NE(written.out.find("KALVORN Processing complete"), std::string::npos) << written.out;
    EXPECT_EQ(written.out.find("partition table of Disk"), std::string::npos) << written.out;
    harness::runShell("sync");
    EXPECT_EQ(harness::readFile(copy).substr(0, 18432 * 512), harness::readFile(image).substr(0, 18432 * 512));
    const harness::RunResult compared =
        harness::runShell(kalvorn + " COMPAREDISK=" + shellQuoted(link) + " < " + shellQuoted(stream));
    EXPECT_EQ(compared.exitCode, 0) << compared.err;
}

}  // namespace

namespace {

// A disk of 4096-byte sectors whose GPT sgdisk wrote through a loop device
// of that sector size: restored onto a larger one, its backup moves to the
// new end in 4096-byte sectors, and sgdisk finds no problem there.
TEST(LoopDevice, WholeDiskOfFourKibibyteSectorsOntoALargerOne) {
    REQUIRE_TOOL("losetup");
    REQUIRE_TOOL("sgdisk");
    if (geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";
    harness::TempDir dir;
    const std::string image = dir.file("disk.img");
    const std::string larger = dir.file("larger.img");
    fixture::createImage(image, 64 * 2048);
    fixture::createImage(larger, 96 * 2048);
    {
        const LoopDevice loop(image, "-b 4096");
        if (loop.device().empty()) GTEST_SKIP() << "losetup refused: " << loop.refusal();
        ASSERT_EQ(harness::runShell("sgdisk -n 1:0:+8M -t 1:8300 -n 2:0:+4M -t 2:0700 " + shellQuoted(loop.device()) +
                                    " >/dev/null 2>&1 && sync").exitCode, 0);
    }
    fixture::fillPattern(image, 256 * 8, 2048 * 8, 21);
    const auto machine = [&dir](const std::string& disk, const std::string& name) {
        const std::string file = dir.file(name);
        harness::writeFile(file, "{\"disks\": [{\"image\": \"" + disk + "\", \"sectorSize\": 4096}], \"keys\": [80]}");
        return file;
    };
    const std::string stream = dir.file("disk.kvn");
    harness::RunOptions read = harness::onMachine(machine(image, "source.json"), {"READDISK=1"});
    read.stdoutFile = stream;
    ASSERT_EQ(harness::run(read).exitCode, 0);
    harness::RunOptions write = harness::onMachine(machine(larger, "target.json"), {"WRITEDISK=1"});
    write.stdinFile = stream;
    const harness::RunResult written = harness::run(write);
    EXPECT_NE(written.err.find("KALVORN Processing complete"), std::string::npos) << written.err;

    const LoopDevice loop(larger, "-b 4096");
    if (loop.device().empty()) GTEST_SKIP() << "losetup refused: " << loop.refusal();
    const harness::RunResult verified = harness::runShell("sgdisk -v " + shellQuoted(loop.device()));
    EXPECT_NE(verified.out.find("No problems found"), std::string::npos) << verified.out;
    const harness::RunResult printed = harness::runShell("sgdisk -p " + shellQuoted(loop.device()));
    EXPECT_NE(printed.out.find("   1             256            2303   8.0 MiB     8300"), std::string::npos)
        << printed.out;
    EXPECT_NE(printed.out.find("   2            2304            3327   4.0 MiB     0700"), std::string::npos);
    EXPECT_EQ(harness::readFile(larger).substr(256 * 4096, 2048 * 4096),
              harness::readFile(image).substr(256 * 4096, 2048 * 4096));
}

}  // namespace
