// Disks of today's sizes, on sparse images that cost nothing: every sector
// reachable, a partition of 2 TiB streamed in the wide form, and disks whose
// own sectors are 4096 bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/le_bytes.h"
#include "tests/support/harness.h"
#include "tests/support/image_builder.h"
#include "tests/support/kalvorn_texts.h"
#include "tests/support/machine_file.h"

namespace {

using harness::RunResult;

constexpr uint64_t TiB = uint64_t{1} << 40;
const std::string& Heading = texts::StatusHeading;

using harness::shellQuoted;

// A sparse image of `bytes` bytes; false when the folder cannot hold one.
bool sparseImage(const std::string& path, uint64_t bytes) {
    return harness::runShell("truncate -s " + std::to_string(bytes) + " " + shellQuoted(path)).exitCode == 0;
}

#define REQUIRE_SPARSE_IMAGE(path, bytes)                                                          \
    do {                                                                                           \
        if (!sparseImage(path, bytes)) GTEST_SKIP() << "the temporary folder cannot hold a sparse " \
                                                    << (bytes) << "-byte file";                    \
    } while (0)

// A machine of one disk, the image's geometry left to the platform; P is
// the key typed for a restore.
std::string machineOf(const harness::TempDir& dir, const std::string& image, const std::string& diskKeys = "") {
    machinefile::Machine m;
    m.disks.push_back(machinefile::diskOf(image));
    m.keys = {80};
    nlohmann::json json = machinefile::toJson(m);
    machinefile::mergeKeys(json["disks"][0], diskKeys);
    const std::string path = dir.file("machine.json");
    harness::writeFile(path, json.dump());
    return path;
}

RunResult kalvorn(const std::string& machine, const std::string& argument, const std::string& stdinFile = "",
                  const std::string& stdoutFile = "") {
    harness::RunOptions o = harness::onMachine(machine, {argument});
    o.stdinFile = stdinFile;
    o.stdoutFile = stdoutFile;
    return harness::run(o);
}

std::string partitionBytes(const std::string& image, uint64_t start, uint64_t sectors) {
    const std::vector<uint8_t> bytes = fixture::readBytes(image, start * 512, sectors * 512);
    return {bytes.begin(), bytes.end()};
}

// READ, COMPARE, a wipe and WRITE of partition `number`, whose `sectors`
// 512-byte sectors start at `start` of the image: the stream verifies and
// the restore puts every byte back where it was. Nothing on the way says a
// sector is beyond the disk.
void expectRoundTrip(const harness::TempDir& dir, const std::string& machine, const std::string& image,
                     unsigned number, uint64_t start, uint64_t sectors) {
    const std::string n = std::to_string(number);
    const std::string original = partitionBytes(image, start, sectors);
    const std::string stream = dir.file("part" + n + ".kvn");

    const RunResult read = kalvorn(machine, "READ=" + n, "", stream);
    EXPECT_EQ(read.exitCode, 0) << read.err;
    EXPECT_EQ(read.err.find("beyond the limit"), std::string::npos) << read.err;
    const std::string streamBytes = harness::readFile(stream);
    ASSERT_GE(streamBytes.size(), 115u);
    EXPECT_EQ(get32le(reinterpret_cast<const uint8_t*>(streamBytes.data()) + 26), sectors);
    // One track of 63 sectors per record, and every sector of the partition in them.
    const uint64_t records = (sectors + 62) / 63;
    EXPECT_EQ(streamBytes.size(), 115 + records * 13 + sectors * 512 + 5);
    // The first record carries the partition's first sectors, read from its place.
    const uint64_t firstRecordSectors = std::min<uint64_t>(sectors, 63);
    EXPECT_TRUE(streamBytes.substr(115 + 13, firstRecordSectors * 512) == original.substr(0, firstRecordSectors * 512))
        << "the stream does not start with the partition's first sectors";

    const RunResult compared = kalvorn(machine, "COMPARE=" + n, stream);
    EXPECT_EQ(compared.exitCode, 0) << compared.err;
    EXPECT_NE(compared.err.find(texts::comparisonComplete(0)), std::string::npos) << compared.err;

    fixture::writeBytes(image, start * 512, std::vector<uint8_t>(sectors * 512, 0));
    const RunResult restored = kalvorn(machine, "WRITE=" + n, stream);
    EXPECT_EQ(restored.exitCode, 0) << restored.err;
    EXPECT_NE(restored.err.find("KALVORN Processing complete\n"), std::string::npos) << restored.err;
    EXPECT_EQ(restored.err.find("beyond the limit"), std::string::npos) << restored.err;
    EXPECT_TRUE(partitionBytes(image, start, sectors) == original) << "the restored partition differs";
}

fixture::Sector labelledFat(const char* label, uint32_t hiddenSectors, uint32_t totalSectors) {
    fixture::FatParams p;
    p.label = label;
    p.hiddenSectors = hiddenSectors;
    p.totalSectors = totalSectors;
    return fixture::fatBootSector(p);
}

// A new user's disk: sfdisk on a 1 TiB image, a partition at the start and
// one about 600 GiB in, past the 502 GiB that 255 heads of 65535 cylinders
// reach. Both are found, named and streamed.
TEST(LargeDisks, PartitionSixHundredGibibytesIntoATebibyteDisk) {
    REQUIRE_TOOL("sfdisk");
    REQUIRE_TOOL("truncate");
    harness::TempDir dir;
    const std::string image = dir.file("disk.img");
    REQUIRE_SPARSE_IMAGE(image, TiB);
    constexpr uint32_t FarStart = 1258291200;
    constexpr uint32_t FarSectors = 20000;
    const RunResult made = harness::runShell("printf 'start=2048,size=1048576,type=6\\nstart=" +
                                             std::to_string(FarStart) + ",size=" + std::to_string(FarSectors) +
                                             ",type=6\\n' | sfdisk -q " + shellQuoted(image));
    ASSERT_EQ(made.exitCode, 0) << made.err;
    fixture::writeSector(image, 2048, labelledFat("NEARDATA", 2048, 1048576));
    fixture::writeSector(image, FarStart, labelledFat("FARDATA", FarStart, FarSectors));
    // Patterned data after the FATs and the root directory, so the label stands.
    fixture::fillPattern(image, FarStart + 97, FarSectors - 97, 13);
    const std::string machine = machineOf(dir, "disk.img");

    const RunResult status = kalvorn(machine, "STATUS");
    EXPECT_EQ(status.out, Heading +
                              " 1       n/a n/a                 1  Extended \n"  // sfdisk writes no boot code
                              " 2     512Mb NEARDATA            1  Primary  FAT (16-Bit/Extended)\n"
                              " 3       9Mb FARDATA             1  Primary  FAT (16-Bit/Extended)\n");
    EXPECT_EQ(status.err, "");
    EXPECT_EQ(status.exitCode, 0);

    // The same table from the image named directly, as on the host.
    EXPECT_EQ(harness::runOnDisks(image, "STATUS").out, status.out);

    expectRoundTrip(dir, machine, image, 3, FarStart, FarSectors);
}

// On a 3 TiB disk an MBR partition may start below sector 2^32 and end past
// it; every one of its sectors is reached.
TEST(LargeDisks, PartitionAcrossSector2To32OfA3TiBDisk) {
    REQUIRE_TOOL("truncate");
    harness::TempDir dir;
    const std::string image = dir.file("disk.img");
    REQUIRE_SPARSE_IMAGE(image, 3 * TiB);
    const fixture::Geometry g;
    constexpr uint32_t Start = 0xFFFFFFFFu - 3000;
    constexpr uint32_t Sectors = 7000;  // ends 3,999 sectors past 2^32
    fixture::writeSector(image, 0, fixture::bootRecord({fixture::slotAt(g, 0x83, Start, Start, Sectors)}));
    fixture::fillPattern(image, Start, Sectors, 29);
    const std::string machine = machineOf(dir, "disk.img");

    const RunResult status = kalvorn(machine, "STATUS");
    EXPECT_EQ(status.out, Heading +
                              " 1       n/a n/a                 1    MBR    Master Boot Record\n"
                              " 2       3Mb UNKNOWN_00          1  Primary  Linux Extended file system\n");
    EXPECT_EQ(status.err, "");

    expectRoundTrip(dir, machine, image, 2, Start, Sectors);
}

// Every disk the machine file does not describe gets 63 sectors per track,
// whatever the kernel would say of a device (NVMe and virtio disks answer 64
// heads of 32 sectors). A machine file can still set such a geometry, and a
// partition streams and verifies on it as before; its stream counts 32
// sectors a track, so it is not one of the same partition on the host path.
TEST(LargeDisks, GeometrySetByTheMachineFileStillStreams) {
    harness::TempDir dir;
    const std::string image = dir.file("disk.img");
    fixture::createImage(image, 40960);
    fixture::writeSector(image, 0, fixture::bootRecord({fixture::slotChs(0x83, 0, 1, 1, 2048, 5000)}));
    fixture::fillPattern(image, 2048, 5000, 3);
    const std::string machine = machineOf(dir, "disk.img", R"("cylinders": 20, "heads": 64, "sectorsPerTrack": 32)");

    const std::string stream = dir.file("part2.kvn");
    const RunResult read = kalvorn(machine, "READ=2", "", stream);
    ASSERT_EQ(read.exitCode, 0) << read.err;
    const std::string bytes = harness::readFile(stream);
    ASSERT_GE(bytes.size(), 115u);
    EXPECT_EQ(get32le(reinterpret_cast<const uint8_t*>(bytes.data()) + 22), 32u);
    EXPECT_EQ(bytes.size(), 115 + (5000 + 31) / 32 * 13 + 5000 * 512 + 5);
    const RunResult compared = kalvorn(machine, "COMPARE=2", stream);
    EXPECT_EQ(compared.exitCode, 0) << compared.err;
    EXPECT_NE(compared.err.find(texts::comparisonComplete(0)), std::string::npos) << compared.err;

    harness::RunOptions host = harness::onDisks(image, {"COMPARE=2"});
    host.stdinFile = stream;
    const RunResult onHost = harness::run(host);
    EXPECT_EQ(onHost.err, "KALVORN Comparison Failed, not the same partition type\n");
    EXPECT_EQ(onHost.exitCode, 12);
}

// A slot as today's tools write one on a large disk: the start bytes
// saturated, the place in the linear fields alone, counted in the disk's
// own sectors.
fixture::Slot linearSlot(uint8_t typeId, uint32_t relativeStart, uint32_t sectors) {
    return fixture::slotChs(typeId, 0xFE, 0xFF, 0xFF, relativeStart, sectors);
}

// A disk with 4096-byte sectors: its table counts them, and everything
// KALVORN shows and streams counts 512-byte sectors, eight to each of them.
// A partition of 2^32 of those (2 TiB) streams in the wide form: its first
// track from its place, and a stream of that track and a free range for the
// rest verifies and restores it.
TEST(LargeDisks, TwoTebibytePartitionOfA4096ByteSectorDiskStreamsWide) {
    REQUIRE_TOOL("truncate");
    harness::TempDir dir;
    const std::string image = dir.file("disk.img");
    REQUIRE_SPARSE_IMAGE(image, 3 * TiB);
    constexpr uint32_t HugeStart = 256;               // 4096-byte sectors
    constexpr uint32_t HugeSectors = 1u << 29;        // 2 TiB: 2^32 of 512 bytes
    constexpr uint32_t SmallStart = HugeStart + HugeSectors;
    constexpr uint32_t SmallSectors = 1000;
    fixture::writeSector(image, 0,
                         fixture::bootRecord({linearSlot(0x83, HugeStart, HugeSectors),
                                              linearSlot(0x83, SmallStart, SmallSectors)}));
    const std::vector<uint8_t> marker(4096, 0xA5);
    fixture::writeBytes(image, uint64_t{HugeStart} * 4096, marker);
    fixture::fillPattern(image, uint64_t{SmallStart} * 8, SmallSectors * 8, 41);
    const std::string machine = machineOf(dir, "disk.img", "\"sectorSize\": 4096");

    // Both are shown with their true sizes.
    const RunResult status = kalvorn(machine, "STATUS");
    EXPECT_EQ(status.out, Heading +
                              " 1       n/a n/a                 1    MBR    Master Boot Record\n"
                              " 2   2,048GbUNKNOWN_00          1  Primary  Linux Extended file system\n"
                              " 3       3Mb UNKNOWN_01          1  Primary  Linux Extended file system\n");
    EXPECT_EQ(status.err, "");
    EXPECT_EQ(status.exitCode, 0);

    // The small one streams from its place, eight of our sectors to each of the disk's.
    expectRoundTrip(dir, machine, image, 3, uint64_t{SmallStart} * 8, SmallSectors * 8);

    // The first bytes of READ=2: the whole stream would be 2 TiB.
    constexpr size_t StartBytes = 115 + 13 + 17 + 63 * 512;
    const RunResult head = harness::runShell("KALVORN_MACHINE=" + shellQuoted(machine) + " " +
                                             shellQuoted(harness::kalvornPath()) + " READ=2 2>/dev/null | head -c " +
                                             std::to_string(StartBytes));
    const std::string start = head.out;
    ASSERT_EQ(start.size(), StartBytes);
    const auto* bytes = reinterpret_cast<const uint8_t*>(start.data());
    EXPECT_EQ(get32le(bytes + 26), 0xFFFFFFFFu) << "the header's sector count saturates";
    EXPECT_EQ(start.substr(115, 13), std::string("\x0D\0\0\0\x11\0\0\0\0\x01\0\0\0", 13));
    EXPECT_EQ(start.substr(128, 17), std::string("\x11\x7E\0\0\x21\0\0\0\0\0\0\0\0\x3F\0\0\0", 17));
    EXPECT_TRUE(start.substr(128 + 17, 4096) == std::string(marker.begin(), marker.end()))
        << "the first record is not the partition's first sectors";

    const std::string stream = dir.file("huge.kvn");
    const std::string rest = std::string("\x15\0\0\0\x41\x3F\0\0\0\0\0\0\0\xC1\xFF\xFF\xFF\0\0\0\0", 21) +
                             std::string("\x05\0\0\0\x30", 5);
    harness::writeFile(stream, start + rest);
    const RunResult compared = kalvorn(machine, "COMPARE=2", stream);
    EXPECT_EQ(compared.err,
              "KALVORN Comparing 4294967296 sectors in UNKNOWN_00 from stdin\n" + texts::comparisonComplete(0));
    EXPECT_EQ(compared.exitCode, 0);
    fixture::writeBytes(image, uint64_t{HugeStart} * 4096, std::vector<uint8_t>(4096, 0));
    const RunResult restored = kalvorn(machine, "WRITE=2", stream);
    EXPECT_EQ(restored.exitCode, 0) << restored.err;
    EXPECT_TRUE(fixture::readBytes(image, uint64_t{HugeStart} * 4096, 4096) == marker);

    // A file system mounted on the small one, past sector 2^32, is seen.
    machinefile::Machine far = machinefile::imagesMachine({"disk.img"});
    far.disks[0].sectorSize = 4096;
    far.mounts = {{1, uint64_t{SmallStart} * 8, 8, "/mnt/far", {}}};
    harness::writeFile(machine, machinefile::machineText(far));
    const RunResult mounted = kalvorn(machine, "READ=3", "", dir.file("again.kvn"));
    EXPECT_NE(mounted.err.find("KALVORN Warning, partition 3 is mounted read-write on /mnt/far"), std::string::npos)
        << mounted.err;
    EXPECT_EQ(mounted.exitCode, 4);
}

// Extended boot records of a 4096-byte disk link in its own sectors too. A
// FAT volume whose boot sector counts 4096-byte sectors gets no label, as
// on any disk; one formatted for 512-byte sectors keeps its label.
TEST(LargeDisks, LogicalPartitionsOfA4096ByteSectorDisk) {
    harness::TempDir dir;
    const std::string image = dir.file("disk.img");
    fixture::createImage(image, 8 * 40000);
    // In 4096-byte sectors: the extended partition from 1000, its first
    // boot record holding a FAT at 1000 + 2 and a link to a second boot
    // record at 1000 + 10000, which holds a Linux partition 4 further on.
    fixture::writeSector(image, 0, fixture::bootRecord({linearSlot(0x05, 1000, 30000)}));
    fixture::writeSector(image, 8 * 1000,
                         fixture::bootRecord({linearSlot(0x06, 2, 4000), linearSlot(0x05, 10000, 5000)}, true, 0));
    fixture::writeSector(image, 8 * 11000, fixture::bootRecord({linearSlot(0x83, 4, 2000)}, true, 0));
    fixture::writeSector(image, 8 * 1002, labelledFat("LOGICALFAT", 8 * 1002, 8 * 4000));
    fixture::fillPattern(image, 8 * 11004, 8 * 2000, 7);
    const std::string machine = machineOf(dir, "disk.img", "\"sectorSize\": 4096");

    const std::string table = Heading +
                              " 1       n/a n/a                 1    MBR    Master Boot Record\n"
                              " 2       n/a n/a                 1  Extended Sub-partitioned\n"
                              " 3      15Mb LOGICALFAT          1  Logical  FAT (16-Bit/Extended)\n"
                              " 4       n/a n/a                 1  Extended Sub-partitioned\n"
                              " 5       7Mb UNKNOWN_00          1  Logical  Linux Extended file system\n";
    RunResult status = kalvorn(machine, "STATUS");
    EXPECT_EQ(status.out, table);
    EXPECT_EQ(status.err, "");
    expectRoundTrip(dir, machine, image, 5, 8 * 11004, 8 * 2000);

    fixture::FatParams p;
    p.label = "BIGSECTORS";
    p.bytesPerSector = 4096;
    fixture::writeSector(image, 8 * 1002, fixture::fatBootSector(p));
    status = kalvorn(machine, "STATUS");
    EXPECT_NE(status.out.find(" 3      15Mb n/a                 1  Logical  FAT (16-Bit/Extended)\n"), std::string::npos)
        << status.out;
}

// Only 512- and 4096-byte sectors are understood: a disk of any other size
// is named with its size and left out, and the next disk is walked.
TEST(LargeDisks, DiskOfAnotherSectorSizeIsLeftOut) {
    harness::TempDir dir;
    fixture::createImage(dir.file("odd.img"), 20000);
    fixture::createImage(dir.file("good.img"), 20000);
    fixture::writeSector(dir.file("odd.img"), 0, fixture::bootRecord({linearSlot(0x83, 100, 1000)}));
    fixture::writeSector(dir.file("good.img"), 0, fixture::bootRecord({linearSlot(0x83, 100, 1000)}));
    machinefile::Machine odd = machinefile::imagesMachine({"odd.img", "good.img"});
    odd.disks[0].sectorSize = 2048;
    harness::writeFile(dir.file("machine.json"), machinefile::machineText(odd));
    const RunResult status = kalvorn(dir.file("machine.json"), "STATUS");
    EXPECT_EQ(status.out, Heading +
                              " 1       n/a n/a                 2    MBR    Master Boot Record\n"
                              " 2     500Kb UNKNOWN_00          2  Primary  Linux Extended file system\n");
    EXPECT_EQ(status.err,
              "KALVORN Unable to use Hard Disk 1, its sectors are 2048 bytes; only 512 and 4096 are supported\n");
    EXPECT_EQ(status.exitCode, 4);
}

}  // namespace
