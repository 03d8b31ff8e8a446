// The backup stream: a header, one-track data records, an end record; a
// stream of the sectors in use also holds free-range records, each standing
// for a run of tracks that held no sector in use.
//
// A partition of 2^32 sectors or more has a wide stream: its header's 32-bit
// counts saturate, a size record right behind the header holds the true
// sector count, and its data and free-range records carry 64-bit sector
// numbers under ids of their own. Every smaller partition's stream is narrow,
// the records as they always were; a reader that knows only those refuses the
// wide ids, since it could not place their sectors.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "common/run_control.h"

static_assert(std::endian::native == std::endian::little, "stream records are laid out little-endian");

constexpr uint8_t StreamHeaderId = 0x10;
constexpr uint8_t DataRecordId = 0x20;
constexpr uint8_t EndRecordId = 0x30;
constexpr uint8_t FreeRangeRecordId = 0x40;
constexpr uint8_t SizeRecordId = 0x11;
// 0x12 and 0x13 belong to the records of disk and differential streams.
constexpr uint8_t WideDataRecordId = 0x21;
constexpr uint8_t WideFreeRangeRecordId = 0x41;

constexpr uint32_t StreamHeaderLength = 115;
constexpr uint32_t DataRecordHeadLength = 13;
constexpr uint32_t RecordHeadLength = 5;
constexpr uint32_t EndRecordLength = 5;
constexpr uint32_t FreeRangeRecordLength = 13;
constexpr uint32_t SizeRecordLength = 13;
constexpr uint32_t WideDataRecordHeadLength = 17;
constexpr uint32_t WideFreeRangeRecordLength = 21;

// The first sector count a narrow stream cannot name: 2^32.
constexpr uint64_t WideStreamSectors = uint64_t{1} << 32;
// The header's sector count of a wide stream, saturated like its size.
constexpr uint32_t SaturatedSectorCount = 0xFFFFFFFF;

// The 32-bit size field saturates instead of wrapping for 4 GiB and more.
constexpr uint32_t SaturatedSizeBytes = 0xFFFFFFFF;

#pragma pack(push, 1)
struct StreamHeader {
    uint32_t recordLength;  // 115
    uint8_t recordId;       // 0x10
    uint32_t dataRecordLength;
    uint8_t partitionNumber;
    uint8_t area;
    uint8_t recordState;
    uint16_t startCylinder;
    uint16_t startHead;
    uint16_t startSector;
    uint32_t trackBytes;
    uint32_t sectorsPerTrack;
    uint32_t sectorCount;
    uint32_t sizeBytes;
    uint8_t typeId;
    char typeName[11];
    char description[40];
    char name[12];
    uint8_t bootIndicator;
    uint8_t driveLetter;
    char backupDate[9];
    char backupTime[6];
};

struct DataRecord {
    uint32_t recordLength;
    uint8_t recordId;  // 0x20
    uint32_t firstSector;
    uint32_t sectorsInRecord;
    uint8_t sectorData[1];  // recordLength - 13 bytes follow the head
};

struct EndRecord {
    uint32_t recordLength;  // 5
    uint8_t recordId;       // 0x30
};

// Sectors the file system did not use when the stream was made: a
// verification counts them as held and a restore leaves them as they are.
struct FreeRangeRecord {
    uint32_t recordLength;  // 13
    uint8_t recordId;       // 0x40
    uint32_t firstSector;
    uint32_t sectorsInRecord;  // at least 1
};

// Right behind the header of a wide stream, and nowhere else.
struct SizeRecord {
    uint32_t recordLength;  // 13
    uint8_t recordId;       // 0x11
    uint64_t sectorCount;   // the partition's, 2^32 or more
};

struct WideDataRecord {
    uint32_t recordLength;
    uint8_t recordId;  // 0x21
    uint64_t firstSector;
    uint32_t sectorsInRecord;
    uint8_t sectorData[1];  // recordLength - 17 bytes follow the head
};

struct WideFreeRangeRecord {
    uint32_t recordLength;  // 21
    uint8_t recordId;       // 0x41
    uint64_t firstSector;
    uint64_t sectorsInRecord;  // at least 1
};
#pragma pack(pop)

static_assert(sizeof(StreamHeader) == 115);
static_assert(offsetof(StreamHeader, dataRecordLength) == 5);
static_assert(offsetof(StreamHeader, partitionNumber) == 9);
static_assert(offsetof(StreamHeader, area) == 10);
static_assert(offsetof(StreamHeader, recordState) == 11);
static_assert(offsetof(StreamHeader, startCylinder) == 12);
static_assert(offsetof(StreamHeader, startHead) == 14);
static_assert(offsetof(StreamHeader, startSector) == 16);
static_assert(offsetof(StreamHeader, trackBytes) == 18);
static_assert(offsetof(StreamHeader, sectorsPerTrack) == 22);
static_assert(offsetof(StreamHeader, sectorCount) == 26);
static_assert(offsetof(StreamHeader, sizeBytes) == 30);
static_assert(offsetof(StreamHeader, typeId) == 34);
static_assert(offsetof(StreamHeader, typeName) == 35);
static_assert(offsetof(StreamHeader, description) == 46);
static_assert(offsetof(StreamHeader, name) == 86);
static_assert(offsetof(StreamHeader, bootIndicator) == 98);
static_assert(offsetof(StreamHeader, driveLetter) == 99);
static_assert(offsetof(StreamHeader, backupDate) == 100);
static_assert(offsetof(StreamHeader, backupTime) == 109);
static_assert(offsetof(DataRecord, firstSector) == 5);
static_assert(offsetof(DataRecord, sectorsInRecord) == 9);
static_assert(offsetof(DataRecord, sectorData) == 13);
static_assert(sizeof(EndRecord) == 5);
static_assert(sizeof(FreeRangeRecord) == FreeRangeRecordLength);
static_assert(offsetof(FreeRangeRecord, firstSector) == 5);
static_assert(offsetof(FreeRangeRecord, sectorsInRecord) == 9);
static_assert(sizeof(SizeRecord) == SizeRecordLength);
static_assert(sizeof(WideFreeRangeRecord) == WideFreeRangeRecordLength);

// Where the fields of a record's head lie, counted from its first byte. The
// stream is read and written through these, never through the packed
// structures above, which only document the layout.
constexpr uint32_t RecordLengthOffset = 0;
constexpr uint32_t RecordIdOffset = 4;
constexpr uint32_t FirstSectorOffset = 5;
constexpr uint32_t SectorsInRecordOffset = 9;
constexpr uint32_t SectorDataOffset = DataRecordHeadLength;
static_assert(offsetof(DataRecord, recordLength) == RecordLengthOffset);
static_assert(offsetof(DataRecord, recordId) == RecordIdOffset);
static_assert(offsetof(DataRecord, firstSector) == FirstSectorOffset);
static_assert(offsetof(DataRecord, sectorsInRecord) == SectorsInRecordOffset);
static_assert(offsetof(DataRecord, sectorData) == SectorDataOffset);
// The wide records keep the first sector where the narrow ones have it,
// eight bytes wide; what follows it moves four bytes on.
constexpr uint32_t SizeSectorCountOffset = 5;
constexpr uint32_t WideSectorsInRecordOffset = 13;
constexpr uint32_t WideSectorDataOffset = WideDataRecordHeadLength;
static_assert(offsetof(SizeRecord, sectorCount) == SizeSectorCountOffset);
static_assert(offsetof(WideDataRecord, firstSector) == FirstSectorOffset);
static_assert(offsetof(WideDataRecord, sectorsInRecord) == WideSectorsInRecordOffset);
static_assert(offsetof(WideDataRecord, sectorData) == WideSectorDataOffset);
static_assert(offsetof(WideFreeRangeRecord, firstSector) == FirstSectorOffset);
static_assert(offsetof(WideFreeRangeRecord, sectorsInRecord) == WideSectorsInRecordOffset);

// Which records a stream holds; every function below that reads or writes
// a data or free-range record takes it, so no caller picks offsets or ids.
enum class StreamForm : uint8_t {
    Narrow,
    Wide,
};

// Wide exactly when the partition has 2^32 sectors or more.
StreamForm streamFormFor(uint64_t partitionSectors);
uint32_t dataRecordHeadLength(StreamForm form);
uint32_t freeRangeRecordLength(StreamForm form);
// The sector data of a data record lies right behind its head.
inline uint8_t* sectorDataOf(uint8_t* record, StreamForm form) { return record + dataRecordHeadLength(form); }
inline const uint8_t* sectorDataOf(const uint8_t* record, StreamForm form) {
    return record + dataRecordHeadLength(form);
}

// What a record id stands for in a stream of the form; the other form's
// data and free-range ids, and every unknown id, are Other.
enum class RecordKind : uint8_t {
    Data,
    FreeRange,
    End,
    Other,
};
RecordKind recordKind(uint8_t recordId, StreamForm form);

// What a reader knows of a stream once its start has arrived: the form of
// its records and the true sector count of the partition it was made from.
struct StreamLayout {
    StreamForm form;
    uint64_t sectorCount;
};

// The five bytes every record begins with.
struct RecordHead {
    uint32_t recordLength;
    uint8_t recordId;
};

// What a data record claims to hold, or the range a free-range record
// stands for. A data record never holds more than a track, so its count
// fits 32 bits in either form; a wide free range's does not.
struct DataRecordHead {
    uint64_t firstSector;
    uint64_t sectorsInRecord;
};

RecordHead decodeRecordHead(const uint8_t* record);
// Only for a record of at least dataRecordHeadLength(form) bytes.
DataRecordHead decodeDataRecordHead(const uint8_t* record, StreamForm form);
// Only for a record of freeRangeRecordLength(form) bytes.
DataRecordHead decodeFreeRangeRecord(const uint8_t* record, StreamForm form);
// The whole head of a data record whose sectors already lie behind it;
// answers the record's length. The count is at most a track and the first
// sector fits the form: the stream's own walk makes them so.
uint32_t encodeDataRecordHead(uint8_t* record, const DataRecordHead& head, StreamForm form);
void encodeEndRecord(uint8_t (&record)[EndRecordLength]);
// Room for a free-range record of either form; answers its length.
uint32_t encodeFreeRangeRecord(uint8_t (&record)[WideFreeRangeRecordLength], const DataRecordHead& range,
                               StreamForm form);
void encodeSizeRecord(uint8_t (&record)[SizeRecordLength], uint64_t sectorCount);
uint64_t decodeSizeRecord(const uint8_t* record);

// Why a data record read from a stream cannot be taken as it stands. Every
// refusal keeps the sectors used inside the bytes that arrived and inside
// the partition; the order below is the order of the checks.
enum class RecordFault {
    None,
    ShorterThanHead,     // no first sector or count to read
    OutsidePartition,    // see PartitionReach
    MoreThanTrack,       // more sectors than the stream's track
    ShorterThanSectors,  // fewer bytes behind the head than its sectors
    NotFreeRangeLength,  // a free range of other than its form's length
    NoSectors,           // a free range of no sectors
};

// How much of a record the partition check covers. A verification leaves a
// record that starts inside and runs past the end to the sector access,
// which refuses it with a warning; a restore refuses it itself.
enum class PartitionReach {
    FirstSector,
    AllSectors,
};

// Checks a data record of `recordLength` bytes, as it lies in the record
// area, against the stream's header and the partition's sector count.
RecordFault checkDataRecord(const uint8_t* record, uint32_t recordLength, const StreamHeader& header,
                            uint64_t partitionSectors, PartitionReach reach, StreamForm form);

// Checks a free-range record of `recordLength` bytes against the partition's
// sector count: the same reach as a data record's, no bound by the track.
RecordFault checkFreeRangeRecord(const uint8_t* record, uint32_t recordLength, uint64_t partitionSectors,
                                 PartitionReach reach, StreamForm form);

// The word by which an area code is shown.
const char* areaName(uint8_t area);

// The partition's size as a stream tells it: a saturated size field stands
// for 4 GiB or more, and the true sector count still holds the size.
uint64_t streamSizeBytes(const StreamHeader& header, const StreamLayout& layout);

// The longest record a header may announce. A stream may hold records of
// any length up to its header's record length, longer than any disk's
// track; past this bound a 115-byte header from elsewhere could make the run
// take gigabytes of storage, and it is refused as the allocator would refuse
// it.
constexpr uint32_t MaxRecordAreaBytes = 16u << 20;
MAY_END_RUN void refuseOversizedRecordArea(const StreamHeader& header);

// A record area of `length` bytes from checked storage, nullptr when it is
// refused. The sector data behind the head of a data record of the form
// starts half a page into a page (see records.cpp); the area stays until
// the process ends.
MAY_END_RUN uint8_t* allocateRecordArea(uint32_t length, StreamForm form);
