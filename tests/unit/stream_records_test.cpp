// The records' heads as bytes in both forms, and the one check that keeps a
// record from a stream inside the bytes that arrived and inside the
// partition.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "stream/records.h"

namespace {

TEST(RecordCodec, HeadBytesLieWhereTheStreamPutsThem) {
    std::vector<uint8_t> record(DataRecordHeadLength + 2 * 512, 0xEE);
    // The length counts head and sectors: 13 + 1024 = 1037 = 0x040D, stored low byte first as 0D
    // 04. The first sector has four different bytes, so a wrong byte order would show.
    EXPECT_EQ(encodeDataRecordHead(record.data(), {0x01020304, 2}, StreamForm::Narrow), 13u + 2 * 512);
    const uint8_t expected[] = {0x0D, 0x04, 0x00, 0x00, 0x20, 0x04, 0x03, 0x02, 0x01, 0x02, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(record.data(), expected, sizeof expected), 0);
    EXPECT_EQ(record[DataRecordHeadLength], 0xEE) << "the sector data was touched";

    const RecordHead head = decodeRecordHead(record.data());
    EXPECT_EQ(head.recordLength, 13u + 2 * 512);
    EXPECT_EQ(head.recordId, DataRecordId);
    const DataRecordHead data = decodeDataRecordHead(record.data(), StreamForm::Narrow);
    EXPECT_EQ(data.firstSector, 0x01020304u);
    EXPECT_EQ(data.sectorsInRecord, 2u);

    uint8_t end[EndRecordLength] = {};
    // The end record is nothing but the five-byte head, so its length field is 5.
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
        // Chooses how much must lie inside the partition. FirstSector asks only that the first
        // sector is not past the end, AllSectors that first plus count is not past it either.
        PartitionReach reach;
        RecordFault fault;
    };
    constexpr uint32_t Sectors = 630;  // the partition's
    constexpr PartitionReach First = PartitionReach::FirstSector;
    constexpr PartitionReach All = PartitionReach::AllSectors;
    // On 630 sectors, 567 + 63 = 630 still fits and 568 + 63 = 631 does not, unless only the first
    // sector counts. The end itself is allowed as a first sector, so 630 passes and 631 fails. A
    // record with several faults reports just one, which is why the last two cases fix the order
    // of the checks.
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
        // The encoder writes all 13 bytes of the head, so the buffer is at least that long even
        // where the case says only 12 or 5 bytes arrived.
        std::vector<uint8_t> record(std::max<uint32_t>(c.recordLength, DataRecordHeadLength), 0);
        encodeDataRecordHead(record.data(), {c.first, c.count}, StreamForm::Narrow);
        StreamHeader header{};
        // The case whose sector bytes wrap sets this to 0xFFFFFFFF and asks for the first sector
        // only. With a track of 63 sectors the count would be refused by the track check and the
        // byte check would not be reached.
        header.sectorsPerTrack = c.sectorsPerTrack;
        // The length passed is the case's own and not the one the encoder wrote into the head, so
        // it can disagree with the count.
        EXPECT_EQ(checkDataRecord(record.data(), c.recordLength, header, Sectors, c.reach, StreamForm::Narrow),
                  c.fault);
    }
}

// A wide stream's records: the first sector in eight bytes, a data
// record's count in four, a free range's in eight; nothing written past
// the head.
TEST(RecordCodec, WideRecordBytes) {
    std::vector<uint8_t> record(WideDataRecordHeadLength + 2 * 512, 0xEE);
    // Here 17 + 1024 = 1041 = 0x0411, so the length begins 11 04. The first sector needs more than
    // 32 bits, so its upper half must show up in the second group of four bytes.
    EXPECT_EQ(encodeDataRecordHead(record.data(), {0x0000000123456789, 2}, StreamForm::Wide), 17u + 2 * 512);
    const uint8_t dataBytes[] = {0x11, 0x04, 0x00, 0x00, 0x21, 0x89, 0x67, 0x45, 0x23,
                                 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(record.data(), dataBytes, sizeof dataBytes), 0);
    EXPECT_EQ(record[WideDataRecordHeadLength], 0xEE) << "the sector data was touched";
    // The sectors begin four bytes later than in the narrow form, so the form has to be given to
    // find them.
    EXPECT_EQ(sectorDataOf(record.data(), StreamForm::Wide), record.data() + 17);
    const DataRecordHead data = decodeDataRecordHead(record.data(), StreamForm::Wide);
    EXPECT_EQ(data.firstSector, 0x0000000123456789u);
    EXPECT_EQ(data.sectorsInRecord, 2u);

    uint8_t range[WideFreeRangeRecordLength];
    std::memset(range, 0xEE, sizeof range);
    // Both values are past 2^32. An encoder that kept only the low halves would write first sector
    // 0 and count 3.
    EXPECT_EQ(encodeFreeRangeRecord(range, {0x0000000100000000, 0x0000000200000003}, StreamForm::Wide), 21u);
    const uint8_t rangeBytes[] = {0x15, 0x00, 0x00, 0x00, 0x41, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
                                  0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(range, rangeBytes, sizeof rangeBytes), 0);
    const DataRecordHead wideRange = decodeFreeRangeRecord(range, StreamForm::Wide);
    EXPECT_EQ(wideRange.firstSector, 0x0000000100000000u);
    EXPECT_EQ(wideRange.sectorsInRecord, 0x0000000200000003u);

    // The narrow free range keeps its 13 bytes, and the bytes past them.
    std::memset(range, 0xEE, sizeof range);
    EXPECT_EQ(encodeFreeRangeRecord(range, {0x01020304, 0x0A0B0C0D}, StreamForm::Narrow), 13u);
    // The fourteenth byte expected is the fill: the narrow encoder must stop after 13 bytes
    // although the buffer has 21.
    const uint8_t narrowBytes[] = {0x0D, 0x00, 0x00, 0x00, 0x40, 0x04, 0x03, 0x02, 0x01, 0x0D, 0x0C, 0x0B, 0x0A, 0xEE};
    EXPECT_EQ(std::memcmp(range, narrowBytes, sizeof narrowBytes), 0);
    EXPECT_EQ(decodeFreeRangeRecord(range, StreamForm::Narrow).sectorsInRecord, 0x0A0B0C0Du);

    uint8_t size[SizeRecordLength];
    // 6442450944 sectors are 0x180000000, so the low half is 0x80000000 and the high half 1. Times
    // 512 bytes that is 3 TiB.
    encodeSizeRecord(size, 6442450944);  // 3 TiB
    const uint8_t sizeBytes[] = {0x0D, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(size, sizeBytes, sizeof sizeBytes), 0);
    EXPECT_EQ(decodeSizeRecord(size), 6442450944u);
}

TEST(RecordCodec, FormFollowsThePartitionAndPicksTheIds) {
    EXPECT_EQ(streamFormFor(0), StreamForm::Narrow);
    // The largest count that fits 32 bits stays narrow, although it equals the value a wide
    // stream's header saturates to. The header's count alone therefore cannot tell the two forms
    // apart.
    EXPECT_EQ(streamFormFor(0xFFFFFFFF), StreamForm::Narrow);
    EXPECT_EQ(streamFormFor(uint64_t{1} << 32), StreamForm::Wide);
    EXPECT_EQ(dataRecordHeadLength(StreamForm::Narrow), 13u);
    EXPECT_EQ(dataRecordHeadLength(StreamForm::Wide), 17u);
    EXPECT_EQ(freeRangeRecordLength(StreamForm::Narrow), 13u);
    EXPECT_EQ(freeRangeRecordLength(StreamForm::Wide), 21u);

    struct Case {
        uint8_t id;
        RecordKind narrow;
        RecordKind wide;
    };
    // Each form reads only its own data and free-range ids; the other
    // form's, the header's and the size record's are no record here.
    const Case cases[] = {
        {0x20, RecordKind::Data, RecordKind::Other},      {0x21, RecordKind::Other, RecordKind::Data},
        {0x40, RecordKind::FreeRange, RecordKind::Other}, {0x41, RecordKind::Other, RecordKind::FreeRange},
        {0x30, RecordKind::End, RecordKind::End},         {0x10, RecordKind::Other, RecordKind::Other},
        {0x11, RecordKind::Other, RecordKind::Other},     {0x12, RecordKind::Other, RecordKind::Other},
        {0x22, RecordKind::Other, RecordKind::Other},     {0x00, RecordKind::Other, RecordKind::Other},
    };
    for (const Case& c : cases) {
        // Turned into an int so that the trace shows a number and not a character.
        SCOPED_TRACE(static_cast<int>(c.id));
        EXPECT_EQ(recordKind(c.id, StreamForm::Narrow), c.narrow);
        EXPECT_EQ(recordKind(c.id, StreamForm::Wide), c.wide);
    }
}

// The same bounds in a wide stream, on a partition 630 sectors past 2^32:
// 64-bit first sectors, the 17-byte head.
TEST(RecordCheck, WideDataRecordBounds) {
    struct Case {
        const char* what;
        uint32_t recordLength;
        uint64_t first;
        uint32_t count;
        PartitionReach reach;
        RecordFault fault;
    };
    // The partition ends past 2^32, so a comparison cut to 32 bits would see only 630 sectors and
    // refuse the track that starts at 2^32 + 100.
    constexpr uint64_t Sectors = (uint64_t{1} << 32) + 630;
    constexpr PartitionReach First = PartitionReach::FirstSector;
    constexpr PartitionReach All = PartitionReach::AllSectors;
    // Sectors - 63 plus 63 ends exactly at the partition's end, and starting one sector later goes
    // past it. A track takes 63 * 512 = 32256 bytes; a record of 13 + 32256 bytes leaves 32252
    // behind the wide head. The last case is wrong in three ways (outside, 64 sectors in a track
    // of 63, no sector bytes) and must report the partition.
    const Case cases[] = {
        {"first track", 17 + 63 * 512, 0, 63, All, RecordFault::None},
        {"past sector 2^32", 17 + 63 * 512, (uint64_t{1} << 32) + 100, 63, All, RecordFault::None},
        {"ends at the last sector", 17 + 63 * 512, Sectors - 63, 63, All, RecordFault::None},
        {"one sector past the end", 17 + 63 * 512, Sectors - 62, 63, All, RecordFault::OutsidePartition},
        {"one past the end, first sector only", 17 + 63 * 512, Sectors - 62, 63, First, RecordFault::None},
        {"first sector past the end", 17, Sectors + 1, 0, First, RecordFault::OutsidePartition},
        // Cut to 32 bits this sector would be 631, inside the partition.
        {"first sector past 2^33", 17 + 512, (uint64_t{1} << 33) + 631, 1, First, RecordFault::OutsidePartition},
        // A 64-bit sum would wrap to sector 1.
        {"first plus count wraps", 17 + 2 * 512, UINT64_MAX, 2, All, RecordFault::OutsidePartition},
        {"16 bytes", 16, 0, 0, All, RecordFault::ShorterThanHead},
        {"a narrow head's 13 bytes", 13, 0, 0, First, RecordFault::ShorterThanHead},
        {"no sectors", 17, 5, 0, All, RecordFault::None},
        {"more than the track", 17 + 64 * 512, 0, 64, All, RecordFault::MoreThanTrack},
        // A narrow record's length: the wide head leaves four bytes too few.
        {"one track in a narrow record's length", 13 + 63 * 512, 0, 63, All, RecordFault::ShorterThanSectors},
        {"outside and longer than a track", 17, Sectors, 64, All, RecordFault::OutsidePartition},
    };
    StreamHeader header{};
    header.sectorsPerTrack = 63;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Room for the full 17-byte head is needed even where the case says 16 or 13 bytes
        // arrived, since the encoder writes all of it.
        std::vector<uint8_t> record(std::max<uint32_t>(c.recordLength, WideDataRecordHeadLength), 0);
        encodeDataRecordHead(record.data(), {c.first, c.count}, StreamForm::Wide);
        EXPECT_EQ(checkDataRecord(record.data(), c.recordLength, header, Sectors, c.reach, StreamForm::Wide), c.fault);
    }
}

// A free range carries no sector bytes, so no track limit applies and one record may span the
// whole partition. Its length must match its form exactly. A count of zero is a fault, unlike in a
// data record, where it passes.
TEST(RecordCheck, FreeRangesOfBothForms) {
    struct Case {
        const char* what;
        StreamForm form;
        uint32_t recordLength;
        uint64_t first;
        uint64_t count;
        uint64_t partitionSectors;
        PartitionReach reach;
        RecordFault fault;
    };
    constexpr StreamForm Narrow = StreamForm::Narrow;
    constexpr StreamForm Wide = StreamForm::Wide;
    constexpr PartitionReach First = PartitionReach::FirstSector;
    constexpr PartitionReach All = PartitionReach::AllSectors;
    constexpr uint64_t Big = (uint64_t{1} << 32) + 630;
    // The wide limits meet exactly: 630 + 2^32 is the partition's size and passes, 631 + 2^32 is
    // one too many. In the narrow form 0 + 630 passes and 1 + 630 fails, unless only the first
    // sector is asked about.
    const Case cases[] = {
        {"narrow, the whole partition", Narrow, 13, 0, 630, 630, All, RecordFault::None},
        {"narrow, one past the end", Narrow, 13, 1, 630, 630, All, RecordFault::OutsidePartition},
        {"narrow, one past the end, first sector only", Narrow, 13, 1, 630, 630, First, RecordFault::None},
        {"narrow, no sectors", Narrow, 13, 0, 0, 630, All, RecordFault::NoSectors},
        {"narrow, a wide range's length", Narrow, 21, 0, 1, 630, All, RecordFault::NotFreeRangeLength},
        {"wide, the whole partition", Wide, 21, 0, Big, Big, All, RecordFault::None},
        {"wide, a count past 2^32", Wide, 21, 630, uint64_t{1} << 32, Big, All, RecordFault::None},
        {"wide, one past the end", Wide, 21, 631, uint64_t{1} << 32, Big, All, RecordFault::OutsidePartition},
        {"wide, first sector past the end", Wide, 21, Big + 1, 1, Big, First, RecordFault::OutsidePartition},
        // A 64-bit sum would wrap to sector 4.
        {"wide, first plus count wraps", Wide, 21, 5, UINT64_MAX, Big, All, RecordFault::OutsidePartition},
        {"wide, no sectors", Wide, 21, 0, 0, Big, All, RecordFault::NoSectors},
        {"wide, a narrow range's length", Wide, 13, 0, 1, Big, All, RecordFault::NotFreeRangeLength},
        {"wide, one byte long", Wide, 22, 0, 1, Big, All, RecordFault::NotFreeRangeLength},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t record[WideFreeRangeRecordLength];
        encodeFreeRangeRecord(record, {c.first, c.count}, c.form);
        // The length is handed over apart from the encoded bytes, so the length cases fail on that
        // argument alone while the range itself is well formed.
        EXPECT_EQ(checkFreeRangeRecord(record, c.recordLength, c.partitionSectors, c.reach, c.form), c.fault);
    }
}

}  // namespace
