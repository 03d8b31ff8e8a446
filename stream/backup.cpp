#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/printable.h"
#include "common/run_control.h"
#include "partitions/partition_sectors.h"
#include "partitions/partition_table.h"
#include "platform/os2.h"
#include "report/formatting.h"
#include "stream/commands.h"
#include "stream/differential.h"
#include "stream/mount_check.h"
#include "stream/progress.h"
#include "stream/records.h"
#include "stream/stream_limit.h"
#include "stream/stream_input.h"
#include "usage/used_pieces.h"

namespace {

constexpr uint32_t BytesPerSector = 512;

// Every record leaves in one write; a failed or short write cuts the stream
// and ends the run, since a stream with a hole in its framing is unreadable.
MAY_END_RUN void writeStreamBytes(const void* bytes, uint32_t length) {
    ULONG written = 0;
    const APIRET rc = DosWrite(StdoutHandle, bytes, length, &written);
    if (rc != NO_ERROR) {
        std::fprintf(stderr, "KALVORN Write to stdout failed, unable to continue, DosWrite=%u\n",
                     static_cast<unsigned>(rc));
        endProcess(ExitFatal);
    }
    if (written < length) {
        std::fprintf(stderr, "KALVORN failed, only %u of %u bytes written to STDOUT\n", static_cast<unsigned>(written),
                     static_cast<unsigned>(length));
        endProcess(ExitFatal);
    }
}

// Copies an entry's text, which may fill its own field without a zero, into
// a header field that is already zero: at most one byte short of the field,
// so the bytes after the text, and the terminator, stay zero.
template <size_t FieldSize>
void copyHeaderText(char (&field)[FieldSize], const char* text, size_t textCapacity) {
    const size_t length = strnlen(text, std::min(textCapacity, FieldSize - 1));
    std::memcpy(field, text, length);
}

StreamHeader buildHeader(const PartitionEntry& entry, uint32_t sectorsPerTrack, uint32_t dataRecordLength) {
    StreamHeader header;
    std::memset(&header, 0, sizeof header);
    header.recordLength = StreamHeaderLength;
    header.recordId = StreamHeaderId;
    header.dataRecordLength = dataRecordLength;
    header.partitionNumber = entry.number;
    header.area = static_cast<uint8_t>(entry.area);
    header.recordState = static_cast<uint8_t>(entry.recordState);
    header.startCylinder = entry.startCylinder;
    header.startHead = entry.startHead;
    header.startSector = entry.startSector;
    header.trackBytes = sectorsPerTrack * BytesPerSector;
    header.sectorsPerTrack = sectorsPerTrack;
    header.sectorCount = entry.sectorCount;
    // The field is 32 bits wide; a larger partition saturates it and the
    // readers fall back on the sector count.
    header.sizeBytes = static_cast<uint32_t>(std::min<uint64_t>(entry.sizeBytes, SaturatedSizeBytes));
    header.typeId = entry.typeId;
    header.bootIndicator = entry.bootIndicator;
    header.driveLetter = entry.driveLetter;
    copyHeaderText(header.typeName, entry.typeName, sizeof entry.typeName);
    copyHeaderText(header.description, entry.description, sizeof entry.description);
    copyHeaderText(header.name, entry.name, sizeof entry.name);
    formatDateText(header.backupDate);
    formatTimeText(header.backupTime);
    return header;
}

// Every track of the partition, only those the file system uses, or only
// those of them that differ from a full backup on standard input.
enum class Selection : uint8_t {
    AllSectors,
    UsedSectors,
    ChangedSectors,
};

// The full backup a differential is made against, read one record ahead of
// the walk: the record in the area is the first that does not end before
// the walk's track.
struct BaseInput {
    StreamHeader header;
    BaseIdentity identity;
    uint8_t* record = nullptr;
    RecordHead head = {};
    DataRecordHead range = {};
    uint64_t reached = 0;  // the sector past the last record read, to keep them in order
    bool ended = false;
    uint64_t changedTracks = 0;
    uint64_t freedTracks = 0;
};

// What the base holds of one track of the walk.
enum class BaseTrack : uint8_t {
    Lacks,
    Free,
    Data,
};

[[noreturn]] void refuseBase(const char* why) {
    std::fprintf(stderr, "KALVORN The backup on stdin %s, unable to continue\n", why);
    endProcess(ExitFatal);
}

// One record of the base, checked as READ and READUSED write them: whole
// tracks or free runs of them, in order, inside the partition. Anything
// else ends the run there, before the end record goes out.
MAY_END_RUN void readBaseRecord(BaseInput& base) {
    readStreamRecord(base.header, base.record);
    base.head = decodeRecordHead(base.record);
    tallyRecordHead(base.identity, base.record);
    const uint32_t sectorsPerTrack = base.header.sectorsPerTrack;
    const uint64_t sectorCount = base.header.sectorCount;
    if (base.head.recordId == EndRecordId) {
        base.ended = true;
        return;
    }
    if (base.head.recordId == BaseRecordId) refuseBase("is a differential; READDIFF takes a full backup");
    RecordFault fault = RecordFault::None;
    if (base.head.recordId == DataRecordId) {
        fault = checkDataRecord(base.record, base.head.recordLength, base.header,
                                static_cast<uint32_t>(sectorCount), PartitionReach::AllSectors);
    } else if (base.head.recordId == FreeRangeRecordId) {
        fault = checkFreeRangeRecord(base.record, base.head.recordLength, static_cast<uint32_t>(sectorCount),
                                     PartitionReach::AllSectors);
    } else {
        std::fprintf(stderr, "KALVORN The backup on stdin holds an invalid record (ID=%02X, Size=%u), unable to "
                             "continue\n",
                     static_cast<unsigned>(base.head.recordId), static_cast<unsigned>(base.head.recordLength));
        endProcess(ExitFatal);
    }
    if (fault != RecordFault::None) refuseBase("holds a record that does not fit the partition");
    base.range = decodeDataRecordHead(base.record);
    const uint64_t end = uint64_t{base.range.firstSector} + base.range.sectorsInRecord;
    const bool wholeTracks = base.range.firstSector % sectorsPerTrack == 0 &&
                             (end % sectorsPerTrack == 0 || end == sectorCount) &&
                             (base.head.recordId != DataRecordId || base.range.sectorsInRecord == sectorsPerTrack ||
                              end == sectorCount);
    if (base.range.firstSector < base.reached || !wholeTracks) {
        refuseBase("holds records out of order or not of whole tracks");
    }
    base.reached = end;
}

// Reads the base on to the track that starts at `first` and tells what it
// holds of it.
MAY_END_RUN BaseTrack positionBase(BaseInput& base, uint64_t first) {
    while (!base.ended && base.reached <= first) readBaseRecord(base);
    if (base.ended || base.range.firstSector > first) return BaseTrack::Lacks;
    return base.head.recordId == DataRecordId ? BaseTrack::Data : BaseTrack::Free;
}

// The base's header and first record, before anything goes to stdout: a
// terminal, a backup of another partition and a differential are refused.
MAY_END_RUN void openBase(BaseInput& base, const PartitionEntry& entry, uint32_t sectorsPerTrack) {
    readStreamHeader(base.header);
    if (base.header.sectorCount != entry.sectorCount || base.header.sectorsPerTrack != sectorsPerTrack) {
        std::fprintf(stderr,
                     "KALVORN The backup on stdin is of a partition of %s sectors, %u a track; partition %u has %s, "
                     "%u a track\n",
                     groupedNumber(base.header.sectorCount).text, static_cast<unsigned>(base.header.sectorsPerTrack),
                     static_cast<unsigned>(entry.number), groupedNumber(entry.sectorCount).text,
                     static_cast<unsigned>(sectorsPerTrack));
        endProcess(ExitFatal);
    }
    if (uint64_t{DataRecordHeadLength} + uint64_t{sectorsPerTrack} * BytesPerSector > base.header.dataRecordLength) {
        refuseBase("announces records shorter than its track");
    }
    refuseOversizedRecordArea(base.header);
    base.record = allocateRecordArea(base.header.dataRecordLength);
    if (base.record == nullptr) endProcess(ExitFatal);
    base.identity = startBaseIdentity(base.header);
    readBaseRecord(base);
}

// A run of tracks that held no sector in use, not yet written: it grows
// until a track in use, the walk's end or a track that cannot be reached.
struct FreeRun {
    uint64_t first = 0;
    uint64_t sectors = 0;
};

MAY_END_RUN void writeFreeRun(FreeRun& run) {
    if (run.sectors == 0) return;
    uint8_t record[FreeRangeRecordLength];
    encodeFreeRangeRecord(record, {static_cast<uint32_t>(run.first), static_cast<uint32_t>(run.sectors)});
    writeStreamBytes(record, FreeRangeRecordLength);
    run = {};
}

// The one line that tells what the stream will hold, before its header.
// A differential streams only the tracks among them that differ from the
// base.
void reportUsage(const PartitionEntry& entry, const PartitionUsage& usage, uint64_t streamedSectors,
                 Selection selection) {
    const auto fileSystem = printableText(usage.fileSystem);
    const bool differential = selection == Selection::ChangedSectors;
    const char* const allStreamed = differential ? "the tracks that differ from the backup on stdin are streamed"
                                                 : "all %s sectors are streamed";
    char tail[96] = {};
    std::snprintf(tail, sizeof tail, allStreamed, groupedNumber(entry.sectorCount).text);
    if (usage.map.usedPieces != nullptr) {
        std::fprintf(stderr, "KALVORN Partition %u holds %s; the tracks in use hold %s of its %s sectors, and only %s\n",
                     static_cast<unsigned>(entry.number), fileSystem.text, groupedNumber(streamedSectors).text,
                     groupedNumber(entry.sectorCount).text,
                     differential ? "those that differ from the backup on stdin are streamed" : "they are streamed");
    } else if (usage.fileSystem[0] != '\0') {
        std::fprintf(stderr, "KALVORN Partition %u holds %s, which %s: %s\n", static_cast<unsigned>(entry.number),
                     fileSystem.text, printableText(usage.reason).text, tail);
    } else {
        std::fprintf(stderr, "KALVORN Partition %u holds no file system that KALVORN can map: %s\n",
                     static_cast<unsigned>(entry.number), tail);
    }
}

[[noreturn]] void streamPartition(unsigned number, Selection selection) {
    // Megabytes of sectors, escape bytes among them, would go to the screen.
    if (isTerminal(StdoutHandle)) {
        std::fprintf(stderr, "KALVORN Standard output is a terminal; send the stream to a file or a pipe\n");
        endProcess(ExitFatal);
    }
    const PartitionEntry& entry = partitionEntry(number);
    refuseUnstreamablePartition(entry);
    const uint32_t sectorsPerTrack = entry.disk->geometry.sectorsPerTrack;
    if (sectorsPerTrack == 0) {
        std::fprintf(stderr, "KALVORN Disk(%u) reports no sectors per track, unable to read partition %u\n",
                     static_cast<unsigned>(entry.disk->number), number);
        endProcess(ExitFatal);
    }
    const uint32_t dataRecordLength = DataRecordHeadLength + sectorsPerTrack * BytesPerSector;

    uint8_t* const record = allocateRecordArea(dataRecordLength);
    if (record == nullptr) endProcess(ExitFatal);

    PartitionUsage usage = {};
    uint64_t streamedSectors = entry.sectorCount;
    BaseInput base;
    if (selection == Selection::ChangedSectors) {
        refuseReadWriteSource(entry);
        openBase(base, entry, sectorsPerTrack);
    }
    if (selection != Selection::AllSectors) {
        if (selection == Selection::UsedSectors) refuseReadWriteSource(entry);
        usage = findPartitionUsage(entry, sectorsPerTrack);
        if (usage.map.usedPieces != nullptr) streamedSectors = sectorsInUsedPieces(usage.map);
        reportUsage(entry, usage, streamedSectors, selection);
    } else {
        reportMountedSource(entry);
        std::fprintf(stderr, "KALVORN Writing %u sectors from %s to stdout\n",
                     static_cast<unsigned>(entry.sectorCount), printableText(entry.name).text);
    }
    const PieceMap* const map = usage.map.usedPieces != nullptr ? &usage.map : nullptr;

    // The sectors are only passed on, so the platform may move them to the
    // output without copying them through the record; it is told how many
    // bytes the reads will ask for, the tracks in use only. A differential
    // compares them with the base's first.
    if (selection != Selection::ChangedSectors) {
        DosSetPassThroughArea(record + DataRecordHeadLength, sectorsPerTrack * BytesPerSector,
                              streamedSectors * BytesPerSector);
    }

    const StreamHeader header = buildHeader(entry, sectorsPerTrack, dataRecordLength);
    writeStreamBytes(&header, StreamHeaderLength);
    if (selection == Selection::ChangedSectors) {
        uint8_t baseRecord[BaseRecordLength];
        encodeBaseRecord(baseRecord, base.identity);
        writeStreamBytes(baseRecord, BaseRecordLength);
    }

    FreeRun freeRun;
    // 64-bit so that the step past the last piece cannot wrap to a small
    // first sector and start the partition over.
    for (uint64_t first = 0; first < entry.sectorCount; first += sectorsPerTrack) {
        // The last piece may be shorter than a track; it goes out as a
        // shorter record rather than being lost from the backup.
        const DataRecordHead piece = {
            static_cast<uint32_t>(first),
            static_cast<uint32_t>(std::min<uint64_t>(sectorsPerTrack, entry.sectorCount - first)),
        };
        reportReadProgress(piece.firstSector, piece.sectorsInRecord, entry.sectorCount);
        // A start off the disk, or a piece past cylinder 65535, leaves every
        // later piece unreachable too: one refusal ends the pieces, not one
        // for every track of a sector count from a damaged table.
        DiskAddress address = {};
        if (mapPartitionSector(entry, piece.firstSector, piece.sectorsInRecord, &address) != StatusDone) break;
        const BaseTrack inBase =
            selection == Selection::ChangedSectors ? positionBase(base, first) : BaseTrack::Lacks;
        if (map != nullptr && !isPieceUsed(*map, first / sectorsPerTrack)) {
            // A differential frees only what its base held as data.
            if (selection != Selection::ChangedSectors || inBase == BaseTrack::Data) {
                freeRun.first = freeRun.sectors == 0 ? first : freeRun.first;
                freeRun.sectors += piece.sectorsInRecord;
                base.freedTracks += selection == Selection::ChangedSectors ? 1 : 0;
            } else {
                writeFreeRun(freeRun);
            }
            continue;
        }
        writeFreeRun(freeRun);
        // No clearing of the buffer first: a piece that is not read whole is
        // not written, and one that is read fills every byte that goes out.
        if (readSectorsAt(entry, address, static_cast<uint16_t>(piece.sectorsInRecord), record + SectorDataOffset) !=
            StatusDone) {
            // A partition that starts past its disk's last cylinder has no
            // piece on the disk at all: one refusal, not one for each track.
            if (piece.firstSector == 0 && address.cylinder >= entry.disk->geometry.cylinders) break;
            continue;  // reported below us; the piece is left out of the stream
        }
        if (selection == Selection::ChangedSectors) {
            if (inBase == BaseTrack::Data && std::memcmp(record + SectorDataOffset, base.record + SectorDataOffset,
                                                         piece.sectorsInRecord * BytesPerSector) == 0) {
                continue;
            }
            ++base.changedTracks;
        }
        encodeDataRecordHead(record, piece);
        writeStreamBytes(record, DataRecordHeadLength + piece.sectorsInRecord * BytesPerSector);
    }
    writeFreeRun(freeRun);
    if (selection == Selection::ChangedSectors) {
        // The base is read to its end record, so that its every record head
        // is in the check and a base cut short is found.
        while (!base.ended) readBaseRecord(base);
        uint8_t checkRecord[BaseCheckRecordLength];
        encodeBaseCheckRecord(checkRecord, base.identity);
        writeStreamBytes(checkRecord, BaseCheckRecordLength);
    }

    uint8_t endRecord[EndRecordLength];
    encodeEndRecord(endRecord);
    writeStreamBytes(endRecord, EndRecordLength);

    const APIRET rc = DosResetBuffer(AllHandles);
    if (rc != NO_ERROR) {
        std::fprintf(stderr, "KALVORN Write to stdout failed, unable to continue, DosResetBuffer=%u\n",
                     static_cast<unsigned>(rc));
        endProcess(ExitFatal);
    }
    if (selection == Selection::ChangedSectors) {
        std::fprintf(stderr, "KALVORN %s tracks differ from the backup of %s at %s, %s it held are no longer in use\n",
                     groupedNumber(base.changedTracks).text, printableText(base.header.backupDate).text,
                     printableText(base.header.backupTime).text, groupedNumber(base.freedTracks).text);
    }
    std::fprintf(stderr, "KALVORN Completed\n");
    DosClose(StdoutHandle);
    endProcess(ReturnCode);
}

}  // namespace

void backupPartition(unsigned number) { streamPartition(number, Selection::AllSectors); }

void backupUsedSectors(unsigned number) { streamPartition(number, Selection::UsedSectors); }

void backupChangedSectors(unsigned number) { streamPartition(number, Selection::ChangedSectors); }
