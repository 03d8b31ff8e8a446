#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "partitions/partition_types.h"

namespace {

struct TypeCase {
    uint8_t typeId;
    const char* shortName;
    PartitionClass partitionClass;
    const char* description;
};

TEST(PartitionTypes, ClassifiesKnownAndUnknownIds) {
    const TypeCase cases[] = {
        {0x07, "HPFS/NTFS ", PartitionClass::Hpfs, "HPFS or NTFS"},
        {0x17, "HPFS (H)  ", PartitionClass::Hpfs, "HPFS or NTFS (Hidden)"},
        // 0x11 is the install target, 0x12 the hidden FAT-12 type.
        {0x11, "Install   ", PartitionClass::Other, "Installation Target"},
        {0x12, "FAT-12 (H)", PartitionClass::Fat, "FAT (12-Bit/Standard) - Hidden"},
        {0x05, "Extended  ", PartitionClass::Extended, "Sub-partitioned"},
        {0x0A, "Boot Mangr", PartitionClass::BootManager, "OS/2-Boot Manager"},
        {0xFF, "Xenix BBT ", PartitionClass::Other, "Xenix Bad Block Table"},
        {0xF3, "DOS R/O   ", PartitionClass::Other, "DOS Read only"},
        {0xE4, "Speed-16  ", PartitionClass::Other, "SpeedStor 16-bit FAT"},
        {0x00, "Unused    ", PartitionClass::Empty, "Unused entry"},
        {0x4D, "Unknown", PartitionClass::Unrecognised, "Partition ID unknown"},
    };
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "type id 0x" << std::hex << unsigned(c.typeId));
        const PartitionType t = classifyPartitionType(c.typeId);
        EXPECT_STREQ(t.shortName, c.shortName);
        EXPECT_EQ(t.partitionClass, c.partitionClass);
        EXPECT_STREQ(t.description, c.description);
    }
}

// The class decides what the walk does: FAT32 and the LBA FAT16 ids are
// probed as FAT, the LBA and Linux extended ids are followed like 0x05, and
// the ids of today's other systems are sized and named.
TEST(PartitionTypes, TodaysIdsHaveTheClassTheirContentsCallFor) {
    struct ClassCase {
        std::vector<uint8_t> ids;
        PartitionClass partitionClass;
    };
    const ClassCase cases[] = {
        {{0x0B, 0x0C, 0x0E, 0x1B, 0x1C, 0x1E}, PartitionClass::Fat},
        {{0x05, 0x0F, 0x85}, PartitionClass::Extended},
        {{0xEE, 0xEF, 0x82, 0x83, 0x8E, 0xFD, 0x27, 0xA5, 0xA6, 0xA9, 0xAF, 0xFB, 0xFC, 0x42, 0xDE},
         PartitionClass::Other},
    };
    for (const ClassCase& c : cases) {
        for (uint8_t id : c.ids) {
            SCOPED_TRACE(testing::Message() << "type id 0x" << std::hex << unsigned(id));
            EXPECT_EQ(classifyPartitionType(id).partitionClass, c.partitionClass);
        }
    }
    // Ids the catalogue knew before keep their rows.
    EXPECT_STREQ(classifyPartitionType(0x12).shortName, "FAT-12 (H)");
    EXPECT_STREQ(classifyPartitionType(0x82).description, "Linux Swap partition");
}

TEST(PartitionTypes, CatalogueRowsAreWellFormed) {
    std::set<unsigned> seen;
    for (const PartitionType& row : PartitionTypes) {
        SCOPED_TRACE(testing::Message() << "type id 0x" << std::hex << unsigned(row.typeId));
        // Short names keep their trailing blanks; they fill the 10-character field.
        EXPECT_EQ(std::string(row.shortName).size(), 10u);
        EXPECT_LE(std::string(row.description).size(), 30u);
        EXPECT_TRUE(seen.insert(row.typeId).second) << "type id listed twice";
        EXPECT_NE(row.partitionClass, PartitionClass::Ntfs);
        EXPECT_NE(row.partitionClass, PartitionClass::Unrecognised);
    }
    EXPECT_EQ(seen.size(), PartitionTypeCount);
}

TEST(PartitionTypes, EveryIdOutsideTheCatalogueIsUnknown) {
    std::set<unsigned> listed;
    for (const PartitionType& row : PartitionTypes) listed.insert(row.typeId);
    for (unsigned id = 0; id < 256; ++id) {
        const PartitionType t = classifyPartitionType(static_cast<uint8_t>(id));
        EXPECT_EQ(t.partitionClass == PartitionClass::Unrecognised, listed.count(id) == 0) << "type id " << id;
    }
}

}  // namespace
