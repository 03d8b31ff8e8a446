// Disks without a partition table whose first bytes hold a file system (a
// logical volume, a LUKS mapping, a stick formatted whole), made by the
// real tools over random bytes with files written in: one row that is the
// whole disk in STATUS and STATUS=JSON; READUSED, WRITE onto the disk
// refilled with random bytes, the file system's own checker clean and every
// file read back byte for byte; COMPARE passes, and fails on a changed byte
// of a file.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/le_bytes.h"
#include "stream/records.h"
#include "tests/support/harness.h"
#include "tests/support/image_builder.h"
#include "tests/support/kalvorn_texts.h"
#include "tests/support/machine_file.h"

namespace {

using harness::shellQuoted;

constexpr uint64_t TrackSectors = 63;

// How the files get in and back out, without a mount.
enum class Files { Mtools, Debugfs, Ntfs, XfsProto, BtrfsRootdir };

struct Case {
    const char* name;
    uint64_t mebibytes;  // the smallest each maker takes, or a little more
    const char* makeFs;  // the image file follows
    Files files;
    const char* check;  // the checker, the image file after it
    const char* label;  // as STATUS shows it
    const char* fsType;  // as libblkid names it
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case Cases[] = {
    {"ext4", 40, "mkfs.ext4 -q -F -L ROOTFS", Files::Debugfs, "e2fsck -fn", "ROOTFS", "ext4"},
    {"ntfs", 40, "mkntfs -q -F -f -L WINVOL", Files::Ntfs, "ntfsfix -n", "WINVOL", "ntfs"},
    {"fat_superfloppy", 40, "mkfs.fat -n STICK", Files::Mtools, "fsck.vfat -n", "STICK", "vfat"},
    {"fat32_superfloppy", 64, "mkfs.fat -F 32 -n STICK32", Files::Mtools, "fsck.vfat -n", "STICK32", "vfat"},
    {"xfs", 300, "mkfs.xfs -q -f -L XVOL", Files::XfsProto, "xfs_repair -n -f", "XVOL", "xfs"},
    {"btrfs", 160, "mkfs.btrfs -q -f -L BVOL", Files::BtrfsRootdir, "btrfs check --readonly", "BVOL", "btrfs"},
};

struct FileSpec {
    const char* name;
    size_t bytes;
};
constexpr FileSpec FileSpecs[] = {{"note.txt", 100}, {"data.bin", 300 * 1024}, {"big.bin", 2 * 1024 * 1024 + 17}};

harness::RunResult shell(const std::string& command) {
    const harness::RunResult r = harness::runShell(command);
    EXPECT_EQ(r.exitCode, 0) << command << "\n" << r.out << r.err;
    return r;
}

struct Record {
    uint8_t id;
    uint32_t first;
    uint32_t count;
};

std::vector<Record> recordsOf(const std::string& stream) {
    std::vector<Record> records;
    size_t at = StreamHeaderLength;
    const auto* bytes = reinterpret_cast<const uint8_t*>(stream.data());
    while (at + RecordHeadLength <= stream.size()) {
        const uint32_t length = get32le(bytes + at);
        const uint8_t id = bytes[at + 4];
        if (id == EndRecordId) return records;
        if (length < DataRecordHeadLength || at + length > stream.size()) break;
        records.push_back({id, get32le(bytes + at + 5), get32le(bytes + at + 9)});
        at += length;
    }
    ADD_FAILURE() << "the stream has no end record";
    return records;
}

std::string sizeColumn(uint64_t mebibytes) {
    std::string digits = std::to_string(mebibytes);
    if (digits.size() > 3) digits.insert(digits.size() - 3, ",");
    return std::string(6 - digits.size(), ' ') + digits + "Mb ";
}

class VolumeRows : public testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        machinefile::Machine machine = machinefile::imagesMachine({disk});
        machinefile::withFixedClock(machine);
        machine.keys = std::vector<int>{80};
        // As a logical volume, which keeps its row while it holds random bytes.
        machine.disks[0].volumeDevice = true;
        harness::writeFile(machineFile, machinefile::machineText(machine));
    }

    harness::RunResult kalvorn(const std::string& argument, const std::string& stdinFile = {},
                               const std::string& stdoutFile = {}) const {
        harness::RunOptions o = harness::onMachine(machineFile, {argument});
        o.stdinFile = stdinFile;
        o.stdoutFile = stdoutFile;
        return harness::run(o);
    }

    void randomFill(uint64_t sectors) const {
        shell("head -c " + std::to_string(sectors * 512) + " /dev/urandom | dd of=" + shellQuoted(disk) +
              " bs=1M iflag=fullblock conv=notrunc status=none");
    }

    // The file system over random bytes, as a used disk's free space holds
    // old data, and the files in it.
    void makeVolume(const Case& c) {
        const std::string files = dir.file("files");
        shell("mkdir -p " + shellQuoted(files));
        for (const FileSpec& f : FileSpecs) {
            shell("head -c " + std::to_string(f.bytes) + " /dev/urandom > " + shellQuoted(files + "/" + f.name));
        }
        fixture::createImage(disk, sectors);
        randomFill(sectors);
        std::string make = std::string(c.makeFs) + " ";
        if (c.files == Files::BtrfsRootdir) make += "--rootdir " + shellQuoted(files) + " ";
        if (c.files == Files::XfsProto) {
            std::string proto = "/dev/null\n0 0\nd--755 0 0\n";
            for (const FileSpec& f : FileSpecs) proto += std::string(f.name) + " ---644 0 0 " + files + "/" + f.name + "\n";
            proto += "$\n";
            harness::writeFile(dir.file("proto"), proto);
            make += "-p " + shellQuoted(dir.file("proto")) + " ";
        }
        shell(make + shellQuoted(disk) + " >/dev/null");
        for (const FileSpec& f : FileSpecs) {
            const std::string source = shellQuoted(files + "/" + f.name);
            if (c.files == Files::Mtools) shell("mcopy -i " + shellQuoted(disk) + " " + source + " ::/" + f.name);
            if (c.files == Files::Debugfs) {
                shell("debugfs -w -R " + shellQuoted("write " + files + "/" + f.name + " " + f.name) + " " +
                      shellQuoted(disk) + " 2>&1 >/dev/null");
            }
            if (c.files == Files::Ntfs) shell("ntfscp -q " + shellQuoted(disk) + " " + source + " /" + f.name);
        }
    }

    // Every file read back from the restored volume; XFS has no tool that
    // reads a file without a mount, and its files are judged through the
    // sectors of the stream's data records below.
    void checkFilesReadBack(const Case& c) {
        shell("mkdir -p " + shellQuoted(dir.file("back")));
        if (c.files == Files::BtrfsRootdir) {
            shell("btrfs restore " + shellQuoted(disk) + " " + shellQuoted(dir.file("back")) + " >/dev/null");
        }
        for (const FileSpec& f : FileSpecs) {
            const std::string out = dir.file("back/") + f.name;
            switch (c.files) {
            case Files::Mtools:
                shell("mcopy -n -i " + shellQuoted(disk) + " ::/" + f.name + " " + shellQuoted(out));
                break;
            case Files::Debugfs:
                shell("debugfs -R " + shellQuoted("dump " + std::string(f.name) + " " + out) + " " +
                      shellQuoted(disk) + " 2>&1 >/dev/null");
                break;
            case Files::Ntfs:
                shell("ntfscat " + shellQuoted(disk) + " /" + f.name + " > " + shellQuoted(out));
                break;
            case Files::XfsProto:
                continue;
            case Files::BtrfsRootdir:
                break;
            }
            EXPECT_TRUE(harness::readFile(out) == harness::readFile(dir.file("files/") + f.name)) << f.name;
        }
    }

    harness::TempDir dir;
    std::string disk = dir.file("volume.img");
    std::string machineFile = dir.file("machine.json");
    uint64_t sectors = GetParam().mebibytes * 2048;
};

TEST_P(VolumeRows, OneRowThatStreamsRestoresAndVerifies) {
    const Case& c = GetParam();
    for (const char* tool : {"mkfs.ext4", "debugfs", "mkntfs", "ntfscp", "ntfscat", "mkfs.fat", "mcopy", "mkfs.xfs",
                             "xfs_repair", "mkfs.btrfs", "btrfs"}) {
        if (!harness::haveTool(tool)) GTEST_SKIP() << "needs " << tool << " on PATH";
    }
    makeVolume(c);
    if (HasFatalFailure()) return;

    const harness::RunResult status = kalvorn("STATUS");
    EXPECT_EQ(status.out, texts::StatusHeading + " 1  " + sizeColumn(c.mebibytes) + std::string(c.label) +
                              std::string(13 - std::strlen(c.label), ' ') + "       1  Volume   " + c.fsType + "\n");
    EXPECT_EQ(status.err, "");
    EXPECT_EQ(status.exitCode, 0);

    const std::string n = std::to_string(sectors);
    const harness::RunResult json = kalvorn("STATUS=JSON");
    EXPECT_EQ(json.out, "{\n  \"disks\": [\n    {\n      \"number\": 1,\n      \"path\": \"" + disk +
                            "\",\n      \"sectors\": " + n +
                            ",\n      \"sectorSize\": 512,\n      \"table\": \"none\"\n    }\n  ],\n"
                            "  \"partitions\": [\n    {\n      \"number\": 1,\n      \"disk\": 1,\n"
                            "      \"device\": null,\n      \"area\": \"Volume\",\n      \"start\": 0,\n"
                            "      \"sectors\": " + n + ",\n      \"bytes\": " + std::to_string(sectors * 512) +
                            ",\n      \"typeId\": null,\n      \"typeGuid\": null,\n      \"partUuid\": null,\n"
                            "      \"name\": \"" + c.label + "\",\n      \"label\": \"" + c.label +
                            "\",\n      \"fsType\": \"" + c.fsType + "\",\n      \"description\": \"" + c.fsType +
                            "\",\n      \"driveLetter\": null,\n      \"mountpoints\": []\n    }\n  ]\n}\n");
    EXPECT_EQ(json.exitCode, 0);

    const std::string original = harness::readFile(disk);
    const std::string streamFile = dir.file("volume.kvn");
    const harness::RunResult read = kalvorn("READUSED=1", {}, streamFile);
    ASSERT_EQ(read.exitCode, 0) << read.err;
    ASSERT_TRUE(harness::endsWith(read.err, "KALVORN Completed\n")) << read.err;
    const std::string stream = harness::readFile(streamFile);
    EXPECT_EQ(static_cast<uint8_t>(stream[10]), 6) << "the header's area is not the volume's";
    const std::vector<Record> records = recordsOf(stream);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(uint64_t{records.back().first} + records.back().count, sectors) << "the stream stops short of the end";

    // Restored onto the disk refilled with random bytes: every sector of a
    // data record is the original's, the checker finds the file system
    // clean, the files read back.
    randomFill(sectors);
    const harness::RunResult written = kalvorn("WRITE=1", streamFile);
    ASSERT_EQ(written.exitCode, 0) << written.err;
    EXPECT_TRUE(harness::endsWith(written.err, texts::Complete)) << written.err;
    EXPECT_NE(written.err.find("Area ................... Volume"), std::string::npos) << written.err;
    const std::string restored = harness::readFile(disk);
    for (const Record& r : records) {
        if (r.id != DataRecordId) continue;
        ASSERT_TRUE(restored.compare(size_t{r.first} * 512, size_t{r.count} * 512, original, size_t{r.first} * 512,
                                     size_t{r.count} * 512) == 0)
            << "sector " << r.first << " is not restored";
    }
    shell(std::string(c.check) + " " + shellQuoted(disk) + " >/dev/null 2>&1");
    checkFilesReadBack(c);

    const harness::RunResult verified = kalvorn("COMPARE=1", streamFile);
    EXPECT_TRUE(harness::endsWith(verified.err, texts::comparisonComplete(0))) << verified.err;
    EXPECT_EQ(verified.exitCode, 0);

    const std::string big = harness::readFile(dir.file("files/big.bin"));
    const size_t at = restored.find(big.substr(8192, 512));
    ASSERT_NE(at, std::string::npos) << "the file's data is not on the volume";
    std::vector<uint8_t> byte = fixture::readBytes(disk, at + 100, 1);
    byte[0] = static_cast<uint8_t>(byte[0] ^ 0x5A);
    fixture::writeBytes(disk, at + 100, byte);
    const harness::RunResult changed = kalvorn("COMPARE=1", streamFile);
    EXPECT_NE(changed.err.find(texts::comparisonFailureAt((at + 100) / 512 / TrackSectors * TrackSectors)),
              std::string::npos)
        << changed.err;
    EXPECT_TRUE(harness::endsWith(changed.err, texts::comparisonComplete(1))) << changed.err;
    EXPECT_EQ(changed.exitCode, 4);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, VolumeRows, testing::ValuesIn(Cases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace

// What the disk's first bytes hold decides between a volume and a walk of
// its partition table: a table found is walked as ever, even over the
// remains of a file system made on the whole disk; a disk that holds
// neither keeps its warning, unless it stands for a device-mapper device
// or is blank: its first track all zeros (sector 39 lies in it).
TEST(VolumeOrTable, TheDisksContentsDecide) {
    REQUIRE_TOOL("sfdisk");
    REQUIRE_TOOL("sgdisk");
    REQUIRE_TOOL("mkfs.ext4");
    struct Case {
        const char* name;
        const char* make;  // the image file follows each command
        bool volumeDevice;
        const char* table;
        std::vector<std::string> areas;
        std::string description;  // of the last row
        int exitCode;
    };
    const Case cases[] = {
        {"MBR over a whole-disk ext4",
         "mkfs.ext4 -q \"$D\" && printf 'start=2048,size=40000,type=83\\n' | sfdisk -q --wipe never \"$D\"", false,
         "mbr", {"Extended", "Primary"}, "Linux Extended file system", 0},
        {"GPT over a whole-disk ext4", "mkfs.ext4 -q \"$D\" && sgdisk -n 1:2048:40000 -t 1:8300 \"$D\"", false, "gpt",
         {"Extended", "GPT"}, "Linux filesystem", 0},
        {"boot signature and nothing else", "printf '\\125\\252' | dd bs=1 seek=510 conv=notrunc status=none of=\"$D\"",
         false, "mbr", {"Extended"}, "", 0},
        // A blank disk keeps the row of a boot record that is none, and no
        // warning; anything left where a table would be keeps the warning.
        {"blank", "true", false, "none", {""}, "", 0},
        {"no signature, text where the boot record would be",
         "printf 'not a boot record' | dd conv=notrunc status=none of=\"$D\"", false, "none", {""}, "", 4},
        {"a GPT behind a zeroed master boot record",
         "sgdisk -n 1:2048:40000 \"$D\" && dd if=/dev/zero bs=512 count=1 conv=notrunc status=none of=\"$D\"",
         false, "none", {""}, "", 4},
        {"zeros but for one byte in the first track",
         "printf x | dd bs=1 seek=20000 conv=notrunc status=none of=\"$D\"", false, "none", {""}, "", 4},
        {"blank, standing for a logical volume", "true", true, "none", {"Volume"}, "No file system", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        harness::TempDir dir;
        const std::string disk = dir.file("disk.img");
        fixture::createImage(disk, 40 * 2048);
        const harness::RunResult made = harness::runShell(std::string(c.make) + " >/dev/null", {{"D", disk}});
        ASSERT_EQ(made.exitCode, 0) << made.err;
        machinefile::Machine machine = machinefile::imagesMachine({disk});
        machine.disks[0].volumeDevice = c.volumeDevice;
        const std::string machineFile = dir.file("machine.json");
        harness::writeFile(machineFile, machinefile::machineText(machine));

        const harness::RunResult r = harness::runOnMachine(machineFile, "STATUS=JSON");
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_EQ(r.err, c.exitCode == 0 ? "" : "KALVORN Unable to read the Master Boot record from physical disk 1\n");
        const nlohmann::json document = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_FALSE(document.is_discarded()) << r.out;
        EXPECT_EQ(document["disks"][0]["table"], c.table);
        std::vector<std::string> areas;
        for (const auto& row : document["partitions"]) areas.push_back(row["area"].is_null() ? "" : row["area"].get<std::string>());
        EXPECT_EQ(areas, c.areas);
        if (!c.description.empty()) {
            EXPECT_EQ(document["partitions"].back()["description"], c.description);
        }
    }
}
