#include "stream/records.h"

#include <cstdint>

#include "common/storage.h"
#include "platform/le_bytes.h"

namespace {

constexpr uint32_t BytesPerSector = 512;

}  // namespace

const char* areaName(uint8_t area) {
    switch (area) {
    case 1:
        return "Primary";
    case 2:
        return "Extended ";
    case 3:
        return "Logical";
    case 4:
        return "Master Boot Record";
    case 5:
        return "GPT";
    case 6:
        return "Volume";
    default:
        return "Unknown";
    }
}

uint64_t headerSizeBytes(const StreamHeader& header) {
    return header.sizeBytes == SaturatedSizeBytes ? uint64_t{header.sectorCount} * BytesPerSector : header.sizeBytes;
}

RecordHead decodeRecordHead(const uint8_t* record) {
    return {get32le(record + RecordLengthOffset), record[RecordIdOffset]};
}

DataRecordHead decodeDataRecordHead(const uint8_t* record) {
    return {get32le(record + FirstSectorOffset), get32le(record + SectorsInRecordOffset)};
}

void encodeDataRecordHead(uint8_t* record, const DataRecordHead& head) {
    put32le(record + RecordLengthOffset, DataRecordHeadLength + head.sectorsInRecord * BytesPerSector);
    record[RecordIdOffset] = DataRecordId;
    put32le(record + FirstSectorOffset, head.firstSector);
    put32le(record + SectorsInRecordOffset, head.sectorsInRecord);
}

void encodeEndRecord(uint8_t (&record)[EndRecordLength]) {
    put32le(record + RecordLengthOffset, EndRecordLength);
    record[RecordIdOffset] = EndRecordId;
}

void encodeFreeRangeRecord(uint8_t (&record)[FreeRangeRecordLength], const DataRecordHead& range) {
    put32le(record + RecordLengthOffset, FreeRangeRecordLength);
    record[RecordIdOffset] = FreeRangeRecordId;
    put32le(record + FirstSectorOffset, range.firstSector);
    put32le(record + SectorsInRecordOffset, range.sectorsInRecord);
}

namespace {

bool reachesPastPartition(const DataRecordHead& head, uint32_t partitionSectors, PartitionReach reach) {
    // 64-bit throughout, so no sum or product of stream values can wrap
    // back inside a bound.
    const uint64_t reached =
        uint64_t{head.firstSector} + (reach == PartitionReach::AllSectors ? head.sectorsInRecord : 0);
    return reached > partitionSectors;
}

}  // namespace

RecordFault checkFreeRangeRecord(const uint8_t* record, uint32_t recordLength, uint32_t partitionSectors,
                                 PartitionReach reach) {
    if (recordLength != FreeRangeRecordLength) return RecordFault::NotFreeRangeLength;
    const DataRecordHead range = decodeDataRecordHead(record);
    if (range.sectorsInRecord == 0) return RecordFault::NoSectors;
    if (reachesPastPartition(range, partitionSectors, reach)) return RecordFault::OutsidePartition;
    return RecordFault::None;
}

RecordFault checkDataRecord(const uint8_t* record, uint32_t recordLength, const StreamHeader& header,
                            uint32_t partitionSectors, PartitionReach reach) {
    if (recordLength < DataRecordHeadLength) return RecordFault::ShorterThanHead;
    const DataRecordHead head = decodeDataRecordHead(record);
    if (reachesPastPartition(head, partitionSectors, reach)) return RecordFault::OutsidePartition;
    if (head.sectorsInRecord > header.sectorsPerTrack) return RecordFault::MoreThanTrack;
    if (DataRecordHeadLength + uint64_t{head.sectorsInRecord} * BytesPerSector > recordLength) {
        return RecordFault::ShorterThanSectors;
    }
    return RecordFault::None;
}

// Every byte of a record is copied at least twice on its way (disk to area,
// area to pipe, or the reverse); where the data lies in its page decides how
// fast. On a 512-byte boundary it lines up with the sectors in the page
// cache; data starting within a few bytes of a page's start made READ into
// a pipe half as fast, and the allocator may put it anywhere. Half a page in
// measured among the fastest.
MAY_END_RUN void refuseOversizedRecordArea(const StreamHeader& header) {
    if (header.dataRecordLength > MaxRecordAreaBytes) refuseStorage(header.dataRecordLength);
}

uint8_t* allocateRecordArea(uint32_t length) {
    constexpr uintptr_t PageBytes = 4096;
    constexpr uintptr_t DataInPage = PageBytes / 2;
    // No room left in a 32-bit request to place it: as it comes.
    if (length > UINT32_MAX - PageBytes) return static_cast<uint8_t*>(allocateChecked(length));
    auto* block = static_cast<uint8_t*>(allocateChecked(static_cast<uint32_t>(length + PageBytes)));
    if (block == nullptr) return nullptr;
    const uintptr_t data = reinterpret_cast<uintptr_t>(block) + DataRecordHeadLength;
    return block + (DataInPage + PageBytes - data % PageBytes) % PageBytes;
}
