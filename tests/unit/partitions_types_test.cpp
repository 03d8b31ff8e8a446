#include <gtest/gtest.h>

#include <set>
#include <string>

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
        // Types of later systems are not in the catalogue, and an extended
        // partition of type 0x0F or 0x85 is therefore never followed.
        {0x0F, "Unknown", PartitionClass::Unrecognised, "Partition ID unknown"},
        {0x85, "Unknown", PartitionClass::Unrecognised, "Partition ID unknown"},
        {0xEE, "Unknown", PartitionClass::Unrecognised, "Partition ID unknown"},
        {0x0B, "Unknown", PartitionClass::Unrecognised, "Partition ID unknown"},
    };
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "type id 0x" << std::hex << unsigned(c.typeId));
        const PartitionType t = classifyPartitionType(c.typeId);
        EXPECT_STREQ(t.shortName, c.shortName);
        EXPECT_EQ(t.partitionClass, c.partitionClass);
        EXPECT_STREQ(t.description, c.description);
    }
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
    EXPECT_EQ(seen.size(), 41u);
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
