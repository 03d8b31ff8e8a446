// The data record's head as bytes, and the one check that keeps a record
// from a stream inside the bytes that arrived and inside the partition.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "stream/records.h"

namespace {

// Checks the encoders against literal bytes before decoding, since an encoder and decoder that
// shared the same wrong layout would still agree with each other.
TEST(RecordCodec, HeadBytesLieWhereTheStreamPutsThem) {
    // The 0xEE filler makes a write past the 13-byte head show up at the first sector byte.
    std::vector<uint8_t> record(DataRecordHeadLength + 2 * 512, 0xEE);
    encodeDataRecordHead(record.data(), {0x01020304, 2});
    // The length counts the head too: 13 + 2 * 512 = 1037 = 0x040D, stored low byte first as 0D 04
    // 00 00. The id follows at byte 4, then the first sector and the count.
    const uint8_t expected[] = {0x0D, 0x04, 0x00, 0x00, 0x20, 0x04, 0x03, 0x02, 0x01, 0x02, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(record.data(), expected, sizeof expected), 0);
    EXPECT_EQ(record[DataRecordHeadLength], 0xEE) << "the sector data was touched";

    const RecordHead head = decodeRecordHead(record.data());
    EXPECT_EQ(head.recordLength, 13u + 2 * 512);
    EXPECT_EQ(head.recordId, DataRecordId);
    const DataRecordHead data = decodeDataRecordHead(record.data());
    EXPECT_EQ(data.firstSector, 0x01020304u);
    EXPECT_EQ(data.sectorsInRecord, 2u);

    // An end record is only the common five bytes, so its length field holds 5, counting itself
    // and the id.
    uint8_t end[EndRecordLength] = {};
    encodeEndRecord(end);
    const uint8_t endBytes[] = {0x05, 0x00, 0x00, 0x00, 0x30};
    EXPECT_EQ(std::memcmp(end, endBytes, sizeof endBytes), 0);
}

TEST(RecordCheck, BoundsOfLengthPartitionAndTrack) {
    struct Case {
        const char* what;
        uint32_t recordLength;
        uint32_t first;
        uint32_t count;
        uint32_t sectorsPerTrack;  // the header's
        // FirstSector compares only the start with the partition's size, and a start equal to it
        // still passes; AllSectors needs first + count to fit as well.
        PartitionReach reach;
        RecordFault fault;
    };
    // Ten tracks of 63, so 567 + 63 = 630 just fits and 568 + 63 = 631 does not.
    constexpr uint32_t Sectors = 630;  // the partition's
    constexpr PartitionReach First = PartitionReach::FirstSector;
    constexpr PartitionReach All = PartitionReach::AllSectors;
    const Case cases[] = {
        {"full track", 13 + 63 * 512, 0, 63, 63, All, RecordFault::None},
        {"ends at the last sector", 13 + 63 * 512, 567, 63, 63, All, RecordFault::None},
        {"one sector past the end", 13 + 63 * 512, 568, 63, 63, All, RecordFault::OutsidePartition},
        {"one sector past the end, first sector only", 13 + 63 * 512, 568, 63, 63, First, RecordFault::None},
        {"first sector at the end", 13 + 512, 630, 1, 63, First, RecordFault::None},
        {"first sector past the end", 13, 631, 0, 63, First, RecordFault::OutsidePartition},
        {"no sectors at the end", 13, 630, 0, 63, All, RecordFault::None},
        // A 32-bit sum would wrap to sector 1.
        {"first plus count wraps", 13 + 2 * 512, 0xFFFFFFFF, 2, 63, All, RecordFault::OutsidePartition},
        {"12 bytes", 12, 0, 0, 63, All, RecordFault::ShorterThanHead},
        {"only the five-byte head", 5, 0, 0, 63, First, RecordFault::ShorterThanHead},
        {"more than the track", 13 + 64 * 512, 0, 64, 63, All, RecordFault::MoreThanTrack},
        {"one byte short of its sectors", 13 + 63 * 512 - 1, 0, 63, 63, All, RecordFault::ShorterThanSectors},
        // count x 512 is 2^32 + 512 here: cut to 32 bits it would fit.
        {"sector bytes wrap", 13 + 512, 0, 0x00800001, 0xFFFFFFFF, First, RecordFault::ShorterThanSectors},
        // The partition is checked before the track, the track before the bytes.
        {"outside and longer than a track", 13 + 63 * 512, 600, 64, 63, All, RecordFault::OutsidePartition},
        {"longer than a track and short of bytes", 13, 0, 64, 63, All, RecordFault::MoreThanTrack},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The encoder writes a whole head even for the 5 and 12 byte cases, so the buffer never
        // gets smaller than that.
        std::vector<uint8_t> record(std::max<uint32_t>(c.recordLength, DataRecordHeadLength), 0);
        encodeDataRecordHead(record.data(), {c.first, c.count});
        StreamHeader header{};
        header.sectorsPerTrack = c.sectorsPerTrack;
        // The length is passed apart from the head, which is encoded from the count alone; that is
        // how a row can claim 63 sectors and arrive one byte short.
        EXPECT_EQ(checkDataRecord(record.data(), c.recordLength, header, Sectors, c.reach), c.fault);
    }
}

}  // namespace
