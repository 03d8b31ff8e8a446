// The records that tie a differential to its full backup: their bytes, and
// what the identity of a full stream does and does not depend on.
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "stream/differential.h"
#include "stream/records.h"

namespace {

// The whole header is zeroed first, so a field not set here, such as the name, is the same in each
// test. The copies take the terminating null with them: "21/12/94" is eight characters and fills
// nine bytes, "09:05" is five and fills six.
StreamHeader headerOf(uint32_t sectorCount, uint32_t sectorsPerTrack) {
    StreamHeader header;
    std::memset(&header, 0, sizeof header);
    header.recordLength = StreamHeaderLength;
    header.recordId = StreamHeaderId;
    header.sectorsPerTrack = sectorsPerTrack;
    header.sectorCount = sectorCount;
    std::memcpy(header.backupDate, "21/12/94", 9);
    std::memcpy(header.backupTime, "09:05", 6);
    return header;
}

TEST(DifferentialRecords, BaseRecordBytesLieWhereTheStreamPutsThem) {
    const StreamHeader header = headerOf(SaturatedSectorCount, 63);
    // The header's own count is saturated here, so the true count can only come from the layout.
    // 2^33 + 5 has to appear in the record as the low half 5 and then the high half 2.
    const BaseIdentity base = startBaseIdentity(header, {StreamForm::Wide, (uint64_t{1} << 33) + 5});
    uint8_t record[BaseRecordLength];
    encodeBaseRecord(record, base);
    // The record's length field says 0x24 = 36 bytes, and 32 of them are spelled out here: 4 + 1 +
    // 9 + 6 + 8 + 4. The header checksum is left to the round trip below, since namesBase fails
    // when it differs.
    const uint8_t head[] = {0x24, 0, 0, 0, 0x13, '2', '1', '/', '1', '2', '/', '9', '4', 0, '0', '9', ':', '0', '5', 0,
                            0x05, 0, 0, 0, 0x02, 0, 0, 0, 0x3F, 0, 0, 0};
    EXPECT_EQ(std::memcmp(record, head, sizeof head), 0);

    BaseIdentity decoded = {};
    ASSERT_TRUE(decodeBaseRecord(record, BaseRecordLength, decoded));
    EXPECT_TRUE(namesBase(decoded, base));
    EXPECT_EQ(decoded.sectorCount, (uint64_t{1} << 33) + 5);
    EXPECT_FALSE(decodeBaseRecord(record, BaseRecordLength - 1, decoded));
    // The length passed is right again, so the id alone makes the decoder refuse.
    record[RecordIdOffset] = DataRecordId;
    EXPECT_FALSE(decodeBaseRecord(record, BaseRecordLength, decoded));
}

// Every field of the base record tells its full backup from another.
TEST(DifferentialRecords, EveryFieldOfTheBaseRecordCounts) {
    const StreamHeader header = headerOf(630, 63);
    const BaseIdentity base = startBaseIdentity(header, {StreamForm::Narrow, 630});
    struct Case {
        const char* what;
        void (*change)(BaseIdentity&);
    };
    const Case cases[] = {
        {"date", [](BaseIdentity& b) { b.date[1] = '2'; }},
        {"time", [](BaseIdentity& b) { b.time[4] = '6'; }},
        {"sector count", [](BaseIdentity& b) { b.sectorCount = 631; }},
        {"sectors per track", [](BaseIdentity& b) { b.sectorsPerTrack = 32; }},
        {"header checksum", [](BaseIdentity& b) { b.headerCrc ^= 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh copy, so exactly one field differs when the two are
        // compared.
        BaseIdentity other = base;
        c.change(other);
        EXPECT_FALSE(namesBase(other, base));
    }
    BaseIdentity renamed = base;
    StreamHeader otherName = header;
    otherName.name[0] = 'X';
    // The name is no field of the identity and reaches it through the header checksum. Only that
    // checksum is taken over, so the comparison cannot fail for another reason.
    renamed.headerCrc = startBaseIdentity(otherName, {StreamForm::Narrow, 630}).headerCrc;
    EXPECT_FALSE(namesBase(renamed, base)) << "a header of another name";
}

// The check covers every record's head and no sector: a stream whose
// sectors differ has the same heads, one with another record has not.
TEST(DifferentialRecords, BaseCheckCoversRecordHeadsNotSectors) {
    const StreamHeader header = headerOf(630, 63);
    // Builds an identity from the start and adds the records in stream order. The tally gets a
    // bare pointer without a length, so each vector has to hold a complete head.
    const auto tally = [&](const std::vector<std::vector<uint8_t>>& records) {
        BaseIdentity base = startBaseIdentity(header, {StreamForm::Narrow, 630});
        for (const std::vector<uint8_t>& r : records) tallyRecordHead(base, r.data(), StreamForm::Narrow);
        return base;
    };
    std::vector<uint8_t> data(DataRecordHeadLength + 63 * 512, 0x11);
    encodeDataRecordHead(data.data(), {63, 63}, StreamForm::Narrow);
    std::vector<uint8_t> otherSectors = data;
    otherSectors[DataRecordHeadLength + 100] = 0x22;
    std::vector<uint8_t> otherFirst = data;
    // First sector 126 in place of 63, with the same count and length: the two heads differ in the
    // first sector's bytes alone.
    encodeDataRecordHead(otherFirst.data(), {126, 63}, StreamForm::Narrow);
    // The buffer has room for the wide form. The narrow encoder fills 13 bytes of it, and only
    // those go into the tally.
    uint8_t free[WideFreeRangeRecordLength] = {};
    ASSERT_EQ(encodeFreeRangeRecord(free, {0, 63}, StreamForm::Narrow), FreeRangeRecordLength);
    const std::vector<uint8_t> freeRange(free, free + FreeRangeRecordLength);
    uint8_t endBytes[EndRecordLength] = {};
    encodeEndRecord(endBytes);
    const std::vector<uint8_t> end(endBytes, endBytes + EndRecordLength);

    const BaseIdentity base = tally({freeRange, data, end});
    EXPECT_EQ(tally({freeRange, otherSectors, end}).headsCrc, base.headsCrc);
    EXPECT_NE(tally({freeRange, otherFirst, end}).headsCrc, base.headsCrc);
    EXPECT_NE(tally({data, end}).headsCrc, base.headsCrc);
    EXPECT_NE(tally({freeRange, data}).headsCrc, base.headsCrc) << "the end record is in the check";

    uint8_t check[BaseCheckRecordLength];
    encodeBaseCheckRecord(check, base);
    EXPECT_TRUE(checksBase(check, BaseCheckRecordLength, base));
    EXPECT_FALSE(checksBase(check, BaseCheckRecordLength, tally({data, end})));
    // The record's bytes match here, but its length has to be exact, so one byte more is refused.
    EXPECT_FALSE(checksBase(check, BaseCheckRecordLength + 1, base));
}

}  // namespace
