// The catalogue as the walk depends on it: the class of an id decides
// whether its slot is followed, probed for a label, or sized and named. The
// rows' own texts are not copied here; the STATUS tests show them as the
// table prints them.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "partitions/partition_types.h"

namespace {

// Extended ids are followed (0x05, and the LBA and Linux ids like it), FAT
// and HPFS ids are probed (FAT32 and the LBA FAT16 ids as FAT, 0x07 for
// HPFS or NTFS), Boot Manager and the ids of today's other systems are
// sized and named, an empty slot is skipped.
TEST(PartitionTypes, EachIdHasTheClassItsContentsCallFor) {
    struct ClassCase {
        std::vector<uint8_t> ids;
        PartitionClass partitionClass;
    };
    const ClassCase cases[] = {
        {{0x05, 0x0F, 0x85}, PartitionClass::Extended},
        {{0x01, 0x04, 0x06, 0x0B, 0x0C, 0x0E, 0x12, 0x1B, 0x1C, 0x1E}, PartitionClass::Fat},
        {{0x07, 0x17}, PartitionClass::Hpfs},
        {{0x0A}, PartitionClass::BootManager},
        {{0x00}, PartitionClass::Empty},
        {{0xEE, 0xEF, 0x82, 0x83, 0x8E, 0xFD, 0x27, 0xA5, 0xA6, 0xA9, 0xAF, 0xFB, 0xFC, 0x42, 0xDE},
         PartitionClass::Other},
    };
    for (const ClassCase& c : cases) {
        for (uint8_t id : c.ids) {
            SCOPED_TRACE(testing::Message() << "type id 0x" << std::hex << unsigned(id));
            EXPECT_EQ(classifyPartitionType(id).partitionClass, c.partitionClass);
        }
    }
}

// An id the catalogue does not know gets the fallback row.
TEST(PartitionTypes, UnknownIdIsUnrecognised) {
    const PartitionType t = classifyPartitionType(0x4D);
    EXPECT_EQ(t.partitionClass, PartitionClass::Unrecognised);
    EXPECT_STREQ(t.shortName, "Unknown");
    EXPECT_STREQ(t.description, "Partition ID unknown");
}

// What every row must keep for the fields it is copied into: a short name
// of exactly 10 characters (trailing blanks kept), a description that fits,
// one row per id, and a class a slot can have before its volume is probed.
TEST(PartitionTypes, CatalogueRowsAreWellFormed) {
    std::set<unsigned> seen;
    for (const PartitionType& row : PartitionTypes) {
        SCOPED_TRACE(testing::Message() << "type id 0x" << std::hex << unsigned(row.typeId));
        EXPECT_EQ(std::string(row.shortName).size(), 10u);
        EXPECT_LE(std::string(row.description).size(), 30u);
        EXPECT_TRUE(seen.insert(row.typeId).second) << "type id listed twice";
        EXPECT_NE(row.partitionClass, PartitionClass::Ntfs);
        EXPECT_NE(row.partitionClass, PartitionClass::Unrecognised);
    }
}

}  // namespace
