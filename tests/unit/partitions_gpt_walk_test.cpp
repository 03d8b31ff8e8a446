// The GPT walk in the process: the fields of the entries it makes, which
// the stream header copies, on disks of 512- and 4096-byte sectors, and a
// partition whose first sector cannot be read.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "partitions/gpt.h"
#include "tests/support/gpt_builder.h"
#include "tests/unit/disk_test_machine.h"

namespace {

using gptfixture::Layout;
using gptfixture::Partition;

const std::string UnknownGuid = "01234567-89AB-CDEF-0123-456789ABCDEF";

class GptWalk : public testing::Test {
protected:
    void TearDown() override { disktest::stopMachine(); }

    uint16_t discover(const std::string& diskKeys, std::string* err) {
        disktest::startMachine(dir, R"({"disks": [{"image": ")" + image + "\"" + diskKeys + "}]}");
        uint16_t result = 99;
        *err = disktest::stderrOf([&] { result = discoverPartitions(); });
        return result;
    }

    harness::TempDir dir;
    std::string image = dir.file("gpt.img");
};

struct Expected {
    uint8_t typeId;
    const char* typeName;
    const char* description;
    uint64_t startLinear;
    uint16_t cylinder, head, sector;  // on 255 heads of 63 sectors
    uint64_t sectorCount;
    RecordState state;
    PartitionClass fsClass;
    const char* name;
};

void expectGptEntries(const std::vector<Expected>& expected) {
    ASSERT_EQ(ThePartitionTable.count, expected.size() + 1);
    const PartitionEntry& mbr = partitionEntry(1);
    EXPECT_EQ(mbr.area, PartitionArea::Extended);  // the builder's MBR has no boot code
    EXPECT_EQ(mbr.sectorCount, 0u);
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "entry " << i + 2);
        const PartitionEntry& e = partitionEntry(static_cast<unsigned>(i + 2));
        const Expected& x = expected[i];
        EXPECT_EQ(e.area, PartitionArea::Gpt);
        EXPECT_EQ(e.typeId, x.typeId);
        EXPECT_STREQ(e.typeName, x.typeName);
        EXPECT_STREQ(e.description, x.description);
        EXPECT_EQ(e.startLinear, x.startLinear);
        EXPECT_EQ(e.startCylinder, x.cylinder);
        EXPECT_EQ(e.startHead, x.head);
        EXPECT_EQ(e.startSector, x.sector);
        EXPECT_EQ(e.sectorCount, x.sectorCount);
        EXPECT_EQ(e.sizeBytes, x.sectorCount * 512);
        EXPECT_EQ(e.recordState, x.state);
        EXPECT_EQ(e.fsClass, x.fsClass);
        EXPECT_STREQ(e.name, x.name);
        EXPECT_EQ(e.bootIndicator, 0);
        EXPECT_EQ(e.disk, &TheDiskTable.disks[0]);
    }
}

// The short name is the catalogue's for the paired MBR type; a GUID without
// one gets "GPT" for a short name.
std::string shortNameOf(uint8_t typeId) { return classifyPartitionType(typeId).shortName; }

TEST_F(GptWalk, EntriesCarryTheirPlaceTypeAndContents) {
    Layout layout;
    layout.diskSectors = 40000;
    gptfixture::writeGpt(image, layout,
                         {{gptfixture::EfiSystem, 64, 2111, u"EFI"},
                          {UnknownGuid, 16065, 20000, u"far"},
                          {gptfixture::BasicData, 30000, 30999, u""}});
    fixture::FatParams fat;
    fat.label = "ESPLABEL";
    fat.sectorsPerFat = 2;
    fat.rootEntries = 16;
    fat.sectorsPerTrack = 32;  // as mkfs.vfat writes on an image: no matter on a GPT row
    fixture::writeSector(image, 64, fixture::fatBootSector(fat));
    fixture::writeSector(image, 67, fixture::Sector{});
    fixture::writeSector(image, 30000, fixture::ntfsBootSector());

    std::string err;
    EXPECT_EQ(discover("", &err), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(ReturnCode, 0);
    const std::string efiShort = shortNameOf(0xEF);
    const std::string dataShort = shortNameOf(0x07);
    expectGptEntries({
        {0xEF, efiShort.c_str(), "EFI System", 64, 0, 1, 2, 2048, RecordState::BootSectorRead, PartitionClass::Fat,
         "ESPLABEL"},
        // 16065 sectors make one cylinder of 255 heads.
        {0x00, "GPT       ", UnknownGuid.c_str(), 16065, 1, 0, 1, 3936, RecordState::BootSectorRead,
         PartitionClass::Other, "far"},
        {0x07, dataShort.c_str(), "Microsoft basic data", 30000, 1, 221, 13, 1000, RecordState::BootSectorRead,
         PartitionClass::Ntfs, "NTFS_00"},
    });
}

// One unreadable first sector: the entry stays, without contents, and the
// walk goes on with the next entry.
TEST_F(GptWalk, UnreadableFirstSectorLeavesTheEntryAndGoesOn) {
    Layout layout;
    layout.diskSectors = 8192;
    gptfixture::writeGpt(image, layout,
                         {{gptfixture::LinuxFilesystem, 100, 199, u"lost"}, {gptfixture::LinuxFilesystem, 200, 299, u"kept"}});
    std::string err;
    // Sector 100 lies on head 1, sector 38.
    EXPECT_EQ(discover(R"(, "faults": [{"op": "read", "cylinder": 0, "head": 1, "sector": 38, "rc": 23}])", &err), 0);
    EXPECT_NE(err.find("KALVORN Read error, Disk(1) Cyl(0), Head(1), Sector(38-38), rc=23"), std::string::npos) << err;
    EXPECT_EQ(ReturnCode, 4);
    const std::string linuxShort = shortNameOf(0x83);
    expectGptEntries({
        {0x83, linuxShort.c_str(), "Linux filesystem", 100, 0, 1, 38, 100, RecordState::NotValid,
         PartitionClass::Other, ""},
        {0x83, linuxShort.c_str(), "Linux filesystem", 200, 0, 3, 12, 100, RecordState::BootSectorRead,
         PartitionClass::Other, "kept"},
    });
}

// On a disk of 4096-byte sectors the table's LBAs count those; the entries
// count 512-byte sectors.
TEST_F(GptWalk, FourKibibyteSectorsAreScaledByEight) {
    Layout layout;
    layout.sectorBytes = 4096;
    layout.diskSectors = 4096;
    gptfixture::writeGpt(image, layout, {{gptfixture::LinuxSwap, 256, 1279, u"swap"}});
    std::string err;
    EXPECT_EQ(discover(R"(, "sectorSize": 4096)", &err), 0);
    EXPECT_EQ(err, "");
    const std::string swapShort = shortNameOf(0x82);
    expectGptEntries({
        {0x82, swapShort.c_str(), "Linux swap", 2048, 0, 32, 33, 8192, RecordState::BootSectorRead,
         PartitionClass::Other, "swap"},
    });
}

}  // namespace
