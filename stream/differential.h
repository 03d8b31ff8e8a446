// A differential stream: READ's header, then a base record naming the full
// backup it was made against, data records for the tracks that differ from
// that backup, free ranges for tracks the backup held as data that the file
// system no longer uses, a base check record, and the end record. Restored
// only after its full backup, in one chain on standard input.
#pragma once

#include <cstdint>

#include "common/run_control.h"
#include "partitions/partition_table.h"
#include "stream/records.h"

// First after the header, so that a reader that knows no differential
// refuses the stream before it writes a sector.
constexpr uint8_t BaseRecordId = 0x13;
// Last before the end record: the base's record heads are only known once
// the whole base has been read.
constexpr uint8_t BaseCheckRecordId = 0x14;

constexpr uint32_t BaseRecordLength = 36;
constexpr uint32_t BaseCheckRecordLength = 9;

#pragma pack(push, 1)
struct BaseRecord {
    uint32_t recordLength;  // 36
    uint8_t recordId;       // 0x13
    char baseDate[9];       // the base header's, as it stands
    char baseTime[6];
    uint64_t baseSectorCount;
    uint32_t baseSectorsPerTrack;
    uint32_t baseHeaderCrc;  // crc32 of the base's 115 header bytes
};

struct BaseCheckRecord {
    uint32_t recordLength;  // 9
    uint8_t recordId;       // 0x14
    uint32_t baseHeadsCrc;  // crc32 of the base's header and every record head, end record included
};
#pragma pack(pop)

static_assert(sizeof(BaseRecord) == BaseRecordLength);
static_assert(offsetof(BaseRecord, baseDate) == 5);
static_assert(offsetof(BaseRecord, baseTime) == 14);
static_assert(offsetof(BaseRecord, baseSectorCount) == 20);
static_assert(offsetof(BaseRecord, baseSectorsPerTrack) == 28);
static_assert(offsetof(BaseRecord, baseHeaderCrc) == 32);
static_assert(sizeof(BaseCheckRecord) == BaseCheckRecordLength);
static_assert(offsetof(BaseCheckRecord, baseHeadsCrc) == 5);

// What a differential knows of its base, and what a reader of a full
// stream gathers to recognise its differential by.
struct BaseIdentity {
    char date[9];
    char time[6];
    uint64_t sectorCount;
    uint32_t sectorsPerTrack;
    uint32_t headerCrc;
    uint32_t headsCrc;  // grows with every record head until the end record
};

// Starts the identity of a full stream from its header and true size.
BaseIdentity startBaseIdentity(const StreamHeader& header, const StreamLayout& layout);
// Adds one record of the full stream, as it lies in the record area: a data
// record's head without its sectors, any other record whole.
void tallyRecordHead(BaseIdentity& base, const uint8_t* record, StreamForm form);

void encodeBaseRecord(uint8_t (&record)[BaseRecordLength], const BaseIdentity& base);
void encodeBaseCheckRecord(uint8_t (&record)[BaseCheckRecordLength], const BaseIdentity& base);
// A base record of the right length and what it names.
bool decodeBaseRecord(const uint8_t* record, uint32_t recordLength, BaseIdentity& base);
// Whether a base record names the full stream `full` (its heads aside).
bool namesBase(const BaseIdentity& named, const BaseIdentity& full);
// Whether a base check record agrees with the whole full stream.
bool checksBase(const uint8_t* record, uint32_t recordLength, const BaseIdentity& full);

// Whether standard input ends here, after zero bytes of padding at most.
// With `interrupted`, an interrupt that came first sets it instead.
MAY_END_RUN bool inputEndsHere(bool* interrupted = nullptr);

// What follows a full stream's end record on standard input.
enum class FollowingStream {
    Nothing,          // the input ends, after zero bytes of padding at most
    NotDifferential,  // bytes that are not a differential's header and base record
    OtherBase,        // a differential of some other full backup
    Differential,     // a differential of this one; its header and base record are read
    Interrupted,      // an interrupt (see DosHoldInterrupts) came before any of those was known
};

// Reads past the end record of the full stream described by `full` and
// `fullHeader`; for a differential, its header goes to `header`, and
// `recordArea`, which holds fullHeader's record length, holds its base
// record. A failed read ends the run as stream reads do.
MAY_END_RUN FollowingStream readFollowingStream(const StreamHeader& fullHeader, const BaseIdentity& full,
                                                StreamHeader& header, uint8_t* recordArea, BaseIdentity& named);

// The full backup READDIFF reads beside the partition, one record ahead of
// the walk: the record in the area is the first that does not end before
// the walk's track.
struct BaseInput {
    StreamHeader header;
    StreamLayout layout;
    BaseIdentity identity;
    uint8_t* record;
    RecordKind kind;
    DataRecordHead range;
    uint64_t reached;  // the sector past the last record read, to keep them in order
    bool ended;
    uint64_t changedTracks;
    uint64_t freedTracks;
};

// What the base holds of one track of the walk.
enum class BaseTrack : uint8_t {
    Lacks,
    Free,
    Data,
};

// The base's header and first record, before anything goes to stdout: a
// terminal, a backup of another partition and a differential are refused
// with one line each.
MAY_END_RUN void openBaseInput(BaseInput& base, const PartitionEntry& entry, uint32_t sectorsPerTrack);
// Reads the base on to the track that starts at `first` (partition sectors,
// in order) and tells what it holds of it; a base that breaks, or whose
// records are not READ's tracks in order, ends the run there.
MAY_END_RUN BaseTrack positionBase(BaseInput& base, uint64_t first);
// Reads the base to its end record, so that every record head is in its
// identity and a base cut short is found.
MAY_END_RUN void finishBase(BaseInput& base);
