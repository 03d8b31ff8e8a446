// Disks as today's tools leave them: laid out by sfdisk and by parted, with
// the logical partitions inside an LBA extended partition (0x0F), formatted
// FAT32, NTFS, ext4, exFAT and swap, every volume labelled. Each STATUS row
// is checked against what blkid reads as the partition's label and what
// sfdisk -d says of its size; a backup of a FAT32 volume and of a logical
// partition comes back byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/image_builder.h"
#include "tests/support/kalvorn_texts.h"
#include "tests/support/machine_file.h"

namespace {

using harness::RunResult;

const std::string& Heading = texts::StatusHeading;

using harness::shellQuoted;

RunResult shell(const std::string& command) {
    const RunResult r = harness::runShell(command);
    EXPECT_EQ(r.exitCode, 0) << command << "\n" << r.err;
    return r;
}

// Formats `sectors` sectors from `start` of `disk` with a tool that works on
// a file of its own (`command` followed by that file's name), copied in.
void format(const harness::TempDir& dir, const std::string& disk, const std::string& command, uint64_t start,
            uint64_t sectors) {
    const std::string volume = shellQuoted(dir.file("volume.img"));
    shell("rm -f " + volume + " && truncate -s " + std::to_string(sectors * 512) + " " + volume + " && " + command +
          " " + volume + " >/dev/null 2>&1 && dd if=" + volume + " of=" + shellQuoted(disk) +
          " bs=512 conv=notrunc status=none seek=" + std::to_string(start) + " && rm " + volume);
}

struct SfdiskPartition {
    unsigned index;  // sfdisk's: 1 to 4 in the master boot record, logicals from 5
    uint64_t start;
    uint64_t sectors;
    unsigned type;
};

std::vector<SfdiskPartition> sfdiskDump(const std::string& disk) {
    std::vector<SfdiskPartition> parts;
    std::istringstream lines(shell("sfdisk -d " + shellQuoted(disk)).out);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t colon = line.find(" : start=");
        if (colon == std::string::npos) continue;
        size_t digits = colon;
        while (digits > 0 && line[digits - 1] >= '0' && line[digits - 1] <= '9') --digits;
        SfdiskPartition p{};
        unsigned long long start = 0, sectors = 0;
        const int fields = std::sscanf(line.c_str() + colon, " : start= %llu, size= %llu, type=%x", &start, &sectors, &p.type);
        EXPECT_EQ(fields, 3) << line;
        if (fields != 3) continue;
        p.index = static_cast<unsigned>(std::stoul(line.substr(digits, colon - digits)));
        p.start = start;
        p.sectors = sectors;
        parts.push_back(p);
    }
    return parts;
}

// The label blkid reads in the partition's own range, tidied as KALVORN
// tidies a label: 11 bytes, non-ASCII bytes as '_', trailing blanks cut.
std::string blkidName(const std::string& disk, const SfdiskPartition& p) {
    const RunResult r = harness::runShell("blkid -p -o value -s LABEL -O " + std::to_string(p.start * 512) +
                                          " -S " + std::to_string(p.sectors * 512) + " " + shellQuoted(disk));
    std::string label = r.out.substr(0, r.out.find('\n'));
    label = label.substr(0, 11);
    for (char& c : label) {
        if (static_cast<unsigned char>(c) >= 0x80) c = '_';
    }
    while (!label.empty() && static_cast<unsigned char>(label.back()) <= 0x20) label.pop_back();
    return label;
}

// Row n of a STATUS=n answer, split at its blanks: number, size, name, ...
std::vector<std::string> statusWords(const std::string& machine, unsigned n) {
    std::istringstream row(harness::runOnMachine(machine, "STATUS=" + std::to_string(n)).out);
    std::vector<std::string> words;
    std::string word;
    while (row >> word) words.push_back(word);
    return words;
}

// KALVORN's number of an sfdisk partition on a disk whose extended
// partition follows its `primaries`: the master boot record is 1, each slot
// of it follows; every logical comes right after the extended boot record
// that holds it, the first of them being the extended partition's own.
unsigned kalvornNumber(unsigned sfdiskIndex, unsigned primaries) {
    return sfdiskIndex <= 4 ? sfdiskIndex + 1 : primaries + 3 + 2 * (sfdiskIndex - 5);
}

// Every partition's row names what blkid finds there (or, without a label,
// a generated name) and shows sfdisk's size.
void expectRowsAgreeWithTheTools(const std::string& machine, const std::string& disk, unsigned primaries) {
    for (const SfdiskPartition& p : sfdiskDump(disk)) {
        if (p.type == 0x05 || p.type == 0x0F || p.type == 0x85) continue;
        const unsigned n = kalvornNumber(p.index, primaries);
        SCOPED_TRACE(testing::Message() << "sfdisk partition " << p.index << ", STATUS=" << n);
        const std::vector<std::string> words = statusWords(machine, n);
        ASSERT_GE(words.size(), 3u);
        EXPECT_EQ(words[0], std::to_string(n));
        EXPECT_EQ(words[1], std::to_string(p.sectors * 512 / (1024 * 1024)) + "Mb");
        const std::string label = blkidName(disk, p);
        if (label.empty()) {
            EXPECT_EQ(words[2].rfind("UNKNOWN_", 0), 0u) << words[2];
        } else {
            EXPECT_EQ(words[2], label);
        }
    }
}

RunResult kalvorn(const std::string& machine, const std::string& argument) {
    return harness::runOnMachine(machine, argument);
}

class TodaysDisks : public testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"sfdisk", "parted", "blkid", "mkfs.vfat", "mkntfs", "mkfs.ext4", "mkfs.exfat", "mkswap",
                                 "truncate", "dd"}) {
            if (!harness::haveTool(tool)) GTEST_SKIP() << "needs " << tool << " on PATH";
        }
    }

    // Three primaries and an LBA extended partition with five logicals: an
    // exFAT volume, swap, an ext4 label with accented letters longer than
    // 11 bytes, an ext4 volume labelled like the FAT32 one, and an ext4
    // volume without a label.
    void makeSfdiskDisk() {
        const std::string q = shellQuoted(sfdiskImage);
        shell("truncate -s 300M " + q);
        shell("printf 'label: dos\\nstart=2048, size=131072, type=c\\nstart=133120, size=65536, type=7\\n"
              "start=198656, size=65536, type=83\\nstart=264192, type=f\\nstart=266240, size=65536, type=7\\n"
              "start=333824, size=32768, type=82\\nstart=368640, size=32768, type=83\\n"
              "start=403456, size=32768, type=83\\nstart=438272, size=32768, type=83\\n' | sfdisk -q " +
              q);
        format(dir, sfdiskImage, "mkfs.vfat -F 32 -n F32LABEL -i 1234ABCD", 2048, 131072);
        format(dir, sfdiskImage, "mkntfs -Q -F -L NTFSLABEL", 133120, 65536);
        format(dir, sfdiskImage, "mkfs.ext4 -q -L EXT4LABEL", 198656, 65536);
        format(dir, sfdiskImage, "mkfs.exfat -L EXFATLABEL", 266240, 65536);
        format(dir, sfdiskImage, "mkswap -L SWAPLABEL", 333824, 32768);
        format(dir, sfdiskImage, "mkfs.ext4 -q -L 'Donn\xc3\xa9" "es\xc3\x89t\xc3\xa9'", 368640, 32768);
        format(dir, sfdiskImage, "mkfs.ext4 -q -L F32LABEL", 403456, 32768);
        format(dir, sfdiskImage, "mkfs.ext4 -q", 438272, 32768);
    }

    // parted's msdos label: a FAT32 primary (0x0C) and an extended partition
    // (0x0F) holding an ext4 and a swap logical.
    void makePartedDisk() {
        const std::string q = shellQuoted(partedImage);
        shell("truncate -s 200M " + q);
        shell("parted -s " + q +
              " mklabel msdos mkpart primary fat32 1MiB 65MiB mkpart extended 65MiB 100% "
              "mkpart logical ext4 66MiB 98MiB mkpart logical linux-swap 99MiB 115MiB 2>/dev/null");
        format(dir, partedImage, "mkfs.vfat -F 32 -n PARTEDFAT", 2048, 131072);
        format(dir, partedImage, "mkfs.ext4 -q -L PARTEDEXT4", 135168, 65536);
        format(dir, partedImage, "mkswap -L PARTEDSWAP", 202752, 32768);
    }

    harness::TempDir dir;
    std::string sfdiskImage = dir.file("sfdisk.img");
    std::string partedImage = dir.file("parted.img");
};

TEST_F(TodaysDisks, StatusShowsTheLabelsAndTheLogicalsOfAnLbaExtendedPartition) {
    makeSfdiskDisk();
    makePartedDisk();
    // parted writes the LBA ids: 0x0C for FAT32, 0x0F for the extended partition.
    const std::vector<SfdiskPartition> parted = sfdiskDump(partedImage);
    ASSERT_EQ(parted.size(), 4u);
    ASSERT_EQ(parted[0].type, 0x0Cu);
    ASSERT_EQ(parted[1].type, 0x0Fu);
    const std::string machine = dir.file("machine.json");
    machinefile::Machine both = machinefile::imagesMachine({"sfdisk.img", "parted.img"});
    both.drives = {{'C', "1234-ABCD", {}}};
    harness::writeFile(machine, machinefile::machineText(both));

    // The FAT32 volume takes its drive letter by its serial number; the ext4
    // volume labelled like it is reported, and the walk goes on.
    const std::string table = Heading +
                              " 1       n/a n/a                 1  Extended \n"
                              " 2      64Mb F32LABEL      C:    1  Primary  FAT (32-Bit/LBA)\n"
                              " 3      32Mb NTFSLABEL           1  Primary  HPFS or NTFS\n"
                              " 4      32Mb EXT4LABEL           1  Primary  Linux Extended file system\n"
                              " 5       n/a n/a                 1  Extended Sub-partitioned (LBA)\n"
                              " 6      32Mb EXFATLABEL          1  Logical  exFAT\n"
                              " 7       n/a n/a                 1  Extended Sub-partitioned\n"
                              " 8      16Mb SWAPLABEL           1  Logical  Linux Swap partition\n"
                              " 9       n/a n/a                 1  Extended Sub-partitioned\n"
                              " 10     16Mb Donn__es__t         1  Logical  Linux Extended file system\n"
                              " 11      n/a n/a                 1  Extended Sub-partitioned\n"
                              " 12     16Mb F32LABEL            1  Logical  Linux Extended file system\n"
                              " 13      n/a n/a                 1  Extended Sub-partitioned\n"
                              " 14     16Mb UNKNOWN_00          1  Logical  Linux Extended file system\n"
                              " 15      n/a n/a                 2    MBR    Master Boot Record\n"
                              " 16     64Mb PARTEDFAT           2  Primary  FAT (32-Bit/LBA)\n"
                              " 17      n/a n/a                 2  Extended Sub-partitioned (LBA)\n"
                              " 18     32Mb PARTEDEXT4          2  Logical  Linux Extended file system\n"
                              " 19      n/a n/a                 2  Extended Sub-partitioned\n"
                              " 20     16Mb PARTEDSWAP          2  Logical  Linux Swap partition\n";
    const RunResult r = kalvorn(machine, "STATUS");
    EXPECT_EQ(r.out, table);
    EXPECT_EQ(r.err, "KALVORN Duplicate Partition name found 'F32LABEL'\n");
    EXPECT_EQ(r.exitCode, 4);

    expectRowsAgreeWithTheTools(machine, sfdiskImage, 3);
    harness::writeFile(dir.file("parted.json"), machinefile::machineText(machinefile::imagesMachine({"parted.img"})));
    expectRowsAgreeWithTheTools(dir.file("parted.json"), partedImage, 1);

    // The image named directly is probed the same way.
    EXPECT_EQ(harness::runOnDisks(sfdiskImage, "STATUS=6").out, " 6      32Mb EXFATLABEL          1  Logical  exFAT\n");
}

// READ, COMPARE and WRITE on the FAT32 primary and on the swap logical inside
// the LBA extended partition: the wiped partition is restored byte for byte,
// and nothing else on the disk changes.
TEST_F(TodaysDisks, RoundTripOfAFat32VolumeAndOfALogicalInAnLbaExtendedPartition) {
    makeSfdiskDisk();
    const std::string machine = dir.file("machine.json");
    machinefile::Machine sfdisk = machinefile::imagesMachine({"sfdisk.img"});
    sfdisk.keys = {112};
    harness::writeFile(machine, machinefile::machineText(sfdisk));
    struct Case {
        unsigned number;
        uint64_t start;
        uint64_t sectors;
        const char* name;
    };
    for (const Case& c : {Case{2, 2048, 131072, "F32LABEL"}, Case{8, 333824, 32768, "SWAPLABEL"}}) {
        SCOPED_TRACE(c.name);
        const std::string n = std::to_string(c.number);
        const std::string backup = dir.file("backup" + n);
        harness::RunOptions read = harness::onMachine(machine, {"READ=" + n});
        read.stdoutFile = backup;
        const RunResult made = harness::run(read);
        EXPECT_EQ(made.exitCode, 4) << made.err;  // the duplicate label's warning
        EXPECT_NE(made.err.find("KALVORN Completed\n"), std::string::npos) << made.err;

        const std::string original = harness::readFile(sfdiskImage);
        fixture::writeBytes(sfdiskImage, c.start * 512, std::vector<uint8_t>(c.sectors * 512, 0));

        harness::RunOptions write = harness::onMachine(machine, {"WRITE=" + n});
        write.stdinFile = backup;
        const RunResult restored = harness::run(write);
        EXPECT_NE(restored.err.find("KALVORN Processing complete"), std::string::npos) << restored.err;
        EXPECT_TRUE(harness::readFile(sfdiskImage) == original) << "the restored image differs from the original";
        EXPECT_NE(restored.err.find(c.name), std::string::npos) << restored.err;

        harness::RunOptions compare = write;
        compare.args = {"COMPARE=" + n};
        const RunResult verified = harness::run(compare);
        EXPECT_NE(verified.err.find(texts::comparisonComplete(0)), std::string::npos)
            << verified.err;
    }
}

}  // namespace
