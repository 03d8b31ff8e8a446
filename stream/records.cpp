/*
 * Turns the heads and fixed records of a backup stream into numbers and back, and judges whether a
 * record read from a stream can be used. The stream's form, narrow or wide, decides lengths, ids
 * and field widths, so both sides of a transfer must use the same one. A reader decodes the
 * five-byte head, classifies its id, runs the matching check and only then relies on the sector
 * range. Nothing is kept between calls; the record area handed out at the end is placed so that
 * sector data lands mid-page.
 */
#include "stream/records.h"

#include <cstdint>

#include "common/storage.h"
#include "platform/le_bytes.h"

namespace {

// 64 bits wide, so that products with a 32-bit sector count are computed in 64 bits.
constexpr uint64_t BytesPerSector = 512;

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
    default:
        return "Unknown";
    }
}

uint64_t streamSizeBytes(const StreamHeader& header, const StreamLayout& layout) {
    // A narrow stream can saturate too: 10,000,000 sectors are 5,120,000,000 bytes, more than the
    // 32-bit field holds, so the size comes from the sector count.
    if (layout.form == StreamForm::Wide || header.sizeBytes == SaturatedSizeBytes) {
        return layout.sectorCount * BytesPerSector;
    }
    return header.sizeBytes;
}

StreamForm streamFormFor(uint64_t partitionSectors) {
    return partitionSectors >= WideStreamSectors ? StreamForm::Wide : StreamForm::Narrow;
}

uint32_t dataRecordHeadLength(StreamForm form) {
    return form == StreamForm::Wide ? WideDataRecordHeadLength : DataRecordHeadLength;
}

uint32_t freeRangeRecordLength(StreamForm form) {
    return form == StreamForm::Wide ? WideFreeRangeRecordLength : FreeRangeRecordLength;
}

// The end id is the same in both forms. A size record's id is Other here, so a reader has to take
// that record before it classifies what follows.
RecordKind recordKind(uint8_t recordId, StreamForm form) {
    const bool wide = form == StreamForm::Wide;
    if (recordId == (wide ? WideDataRecordId : DataRecordId)) return RecordKind::Data;
    if (recordId == (wide ? WideFreeRangeRecordId : FreeRangeRecordId)) return RecordKind::FreeRange;
    if (recordId == EndRecordId) return RecordKind::End;
    return RecordKind::Other;
}

RecordHead decodeRecordHead(const uint8_t* record) {
    return {get32le(record + RecordLengthOffset), record[RecordIdOffset]};
}

DataRecordHead decodeDataRecordHead(const uint8_t* record, StreamForm form) {
    if (form == StreamForm::Wide) {
        // The count is read as four bytes, 13 to 16; the sector data begins at byte 17.
        return {get64le(record + FirstSectorOffset), get32le(record + WideSectorsInRecordOffset)};
    }
    return {get32le(record + FirstSectorOffset), get32le(record + SectorsInRecordOffset)};
}

DataRecordHead decodeFreeRangeRecord(const uint8_t* record, StreamForm form) {
    if (form == StreamForm::Wide) {
        // Unlike a wide data record's, this count takes eight bytes, 13 to 20, which fill the
        // record to its 21 bytes.
        return {get64le(record + FirstSectorOffset), get64le(record + WideSectorsInRecordOffset)};
    }
    return {get32le(record + FirstSectorOffset), get32le(record + SectorsInRecordOffset)};
}

uint32_t encodeDataRecordHead(uint8_t* record, const DataRecordHead& head, StreamForm form) {
    const uint32_t headLength = dataRecordHeadLength(form);
    const auto sectors = static_cast<uint32_t>(head.sectorsInRecord);
    // 63 sectors make 13 + 63 * 512 = 32269 bytes in a narrow stream and 32273 in a wide one. The
    // sum is cut to 32 bits, which holds only while the count stays within a track.
    const auto recordLength = static_cast<uint32_t>(headLength + sectors * BytesPerSector);
    put32le(record + RecordLengthOffset, recordLength);
    if (form == StreamForm::Wide) {
        record[RecordIdOffset] = WideDataRecordId;
        put64le(record + FirstSectorOffset, head.firstSector);
        put32le(record + WideSectorsInRecordOffset, sectors);
    } else {
        record[RecordIdOffset] = DataRecordId;
        put32le(record + FirstSectorOffset, static_cast<uint32_t>(head.firstSector));
        put32le(record + SectorsInRecordOffset, sectors);
    }
    return recordLength;
}

void encodeEndRecord(uint8_t (&record)[EndRecordLength]) {
    put32le(record + RecordLengthOffset, EndRecordLength);
    record[RecordIdOffset] = EndRecordId;
}

// The array has the wide size for either form. A narrow record leaves its last eight bytes
// untouched, so only as many bytes as the answer says belong to the stream.
uint32_t encodeFreeRangeRecord(uint8_t (&record)[WideFreeRangeRecordLength], const DataRecordHead& range,
                               StreamForm form) {
    const uint32_t length = freeRangeRecordLength(form);
    put32le(record + RecordLengthOffset, length);
    if (form == StreamForm::Wide) {
        record[RecordIdOffset] = WideFreeRangeRecordId;
        put64le(record + FirstSectorOffset, range.firstSector);
        put64le(record + WideSectorsInRecordOffset, range.sectorsInRecord);
    } else {
        record[RecordIdOffset] = FreeRangeRecordId;
        put32le(record + FirstSectorOffset, static_cast<uint32_t>(range.firstSector));
        put32le(record + SectorsInRecordOffset, static_cast<uint32_t>(range.sectorsInRecord));
    }
    return length;
}

void encodeSizeRecord(uint8_t (&record)[SizeRecordLength], uint64_t sectorCount) {
    put32le(record + RecordLengthOffset, SizeRecordLength);
    record[RecordIdOffset] = SizeRecordId;
    put64le(record + SizeSectorCountOffset, sectorCount);
}

uint64_t decodeSizeRecord(const uint8_t* record) { return get64le(record + SizeSectorCountOffset); }

namespace {

// Compared without a sum, so that no first sector and count from a stream,
// 64 bits wide each, can wrap back inside the bound.
bool reachesPastPartition(const DataRecordHead& head, uint64_t partitionSectors, PartitionReach reach) {
    // This must come first: it keeps the subtraction below from wrapping. With 1000 sectors and a
    // first sector of 990, a count of 10 passes under AllSectors and 11 does not.
    if (head.firstSector > partitionSectors) return true;
    return reach == PartitionReach::AllSectors && head.sectorsInRecord > partitionSectors - head.firstSector;
}

}  // namespace

RecordFault checkFreeRangeRecord(const uint8_t* record, uint32_t recordLength, uint64_t partitionSectors,
                                 PartitionReach reach, StreamForm form) {
    // The exact length is settled before decoding, so no field is read from beyond the record.
    if (recordLength != freeRangeRecordLength(form)) return RecordFault::NotFreeRangeLength;
    const DataRecordHead range = decodeFreeRangeRecord(record, form);
    if (range.sectorsInRecord == 0) return RecordFault::NoSectors;
    if (reachesPastPartition(range, partitionSectors, reach)) return RecordFault::OutsidePartition;
    return RecordFault::None;
}

RecordFault checkDataRecord(const uint8_t* record, uint32_t recordLength, const StreamHeader& header,
                            uint64_t partitionSectors, PartitionReach reach, StreamForm form) {
    const uint32_t headLength = dataRecordHeadLength(form);
    // Must precede the decoding, which reads the whole head.
    if (recordLength < headLength) return RecordFault::ShorterThanHead;
    const DataRecordHead head = decodeDataRecordHead(record, form);
    if (reachesPastPartition(head, partitionSectors, reach)) return RecordFault::OutsidePartition;
    // Also bounds the product below: the track is a 32-bit number, so the byte count cannot wrap
    // in 64 bits.
    if (head.sectorsInRecord > header.sectorsPerTrack) return RecordFault::MoreThanTrack;
    // Bytes beyond the claimed sectors are accepted, and so is a count of zero, which a free range
    // may not have.
    if (headLength + head.sectorsInRecord * BytesPerSector > recordLength) return RecordFault::ShorterThanSectors;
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

uint8_t* allocateRecordArea(uint32_t length, StreamForm form) {
    constexpr uintptr_t PageBytes = 4096;
    constexpr uintptr_t DataInPage = PageBytes / 2;
    // No room left in a 32-bit request to place it: as it comes.
    if (length > UINT32_MAX - PageBytes) return static_cast<uint8_t*>(allocateChecked(length));
    // The extra page pays for the shift below, which is at most 4095 bytes, so `length` bytes
    // still follow the answered address.
    auto* block = static_cast<uint8_t*>(allocateChecked(static_cast<uint32_t>(length + PageBytes)));
    if (block == nullptr) return nullptr;
    const uintptr_t data = reinterpret_cast<uintptr_t>(block) + dataRecordHeadLength(form);
    // The added page keeps the difference positive when the data lies past mid-page. A block 16
    // bytes into a page with a 13-byte head has its data at 29; the shift is (6144 - 29) % 4096 =
    // 2019, and the data moves to 2048. The answer is therefore usually not the address the
    // allocator gave.
    return block + (DataInPage + PageBytes - data % PageBytes) % PageBytes;
}
