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
#include "stream/disk_layout.h"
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

// Every track of the partition, or only those the file system uses.
enum class Selection : uint8_t {
    AllSectors,
    UsedSectors,
};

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

// Sectors that join the run when they follow it, or start a new one.
MAY_END_RUN void addFreeSectors(FreeRun& run, uint64_t first, uint64_t sectors) {
    if (run.sectors != 0 && run.first + run.sectors != first) writeFreeRun(run);
    if (run.sectors == 0) run.first = first;
    run.sectors += sectors;
}

// The one line that tells what the stream will hold, before its header.
void reportUsage(const PartitionEntry& entry, const PartitionUsage& usage, uint64_t streamedSectors) {
    const auto fileSystem = printableText(usage.fileSystem);
    if (usage.map.usedPieces != nullptr) {
        std::fprintf(stderr,
                     "KALVORN Partition %u holds %s; the tracks in use hold %s of its %s sectors, and only they are "
                     "streamed\n",
                     static_cast<unsigned>(entry.number), fileSystem.text, groupedNumber(streamedSectors).text,
                     groupedNumber(entry.sectorCount).text);
    } else if (usage.fileSystem[0] != '\0') {
        std::fprintf(stderr, "KALVORN Partition %u holds %s, which %s: all %s sectors are streamed\n",
                     static_cast<unsigned>(entry.number), fileSystem.text, printableText(usage.reason).text,
                     groupedNumber(entry.sectorCount).text);
    } else {
        std::fprintf(stderr,
                     "KALVORN Partition %u holds no file system that KALVORN can map: all %s sectors are streamed\n",
                     static_cast<unsigned>(entry.number), groupedNumber(entry.sectorCount).text);
    }
}

// Where a walk stands: the entry whose sector numbers the records carry,
// the record area, and the run of free tracks not yet written.
struct Walk {
    const PartitionEntry* entry;
    uint32_t sectorsPerTrack;
    uint8_t* record;
    FreeRun freeRun;
    uint64_t progressTotal;
};

// Streams sectors [first, end) of the walk's entry, a track at a time; the
// tracks count from `origin`, and so do the pieces of `map`, whose unused
// pieces join the free run. 64-bit so that the step past the last piece
// cannot wrap to a small first sector and start over.
MAY_END_RUN void streamStretch(Walk& walk, uint64_t first, uint64_t end, uint64_t origin, const PieceMap* map) {
    const PartitionEntry& entry = *walk.entry;
    const uint32_t sectorsPerTrack = walk.sectorsPerTrack;
    uint8_t* const record = walk.record;
    FreeRun& freeRun = walk.freeRun;
    for (uint64_t at = first; at < end;) {
        const uint64_t pieceIndex = (at - origin) / sectorsPerTrack;
        const uint64_t next = std::min(end, origin + (pieceIndex + 1) * sectorsPerTrack);
        // The last piece may be shorter than a track; it goes out as a
        // shorter record rather than being lost from the backup.
        const DataRecordHead piece = {static_cast<uint32_t>(at), static_cast<uint32_t>(next - at)};
        reportReadProgress(piece.firstSector, piece.sectorsInRecord, static_cast<uint32_t>(walk.progressTotal));
        // A start off the disk, or a piece past cylinder 65535, leaves every
        // later piece unreachable too: one refusal ends the pieces, not one
        // for every track of a sector count from a damaged table.
        DiskAddress address = {};
        if (mapPartitionSector(entry, piece.firstSector, piece.sectorsInRecord, &address) != StatusDone) break;
        if (map != nullptr && !isPieceUsed(*map, pieceIndex)) {
            addFreeSectors(freeRun, at, piece.sectorsInRecord);
            at = next;
            continue;
        }
        writeFreeRun(freeRun);
        // No clearing of the buffer first: a piece that is not read whole is
        // not written, and one that is read fills every byte that goes out.
        if (readSectorsAt(entry, address, static_cast<uint16_t>(piece.sectorsInRecord), record + SectorDataOffset) !=
            StatusDone) {
            // A stretch that starts past its disk's last cylinder has no
            // piece on the disk at all: one refusal, not one for each track.
            if (at == first && address.cylinder >= entry.disk->geometry.cylinders) break;
            at = next;
            continue;  // reported below us; the piece is left out of the stream
        }
        encodeDataRecordHead(record, piece);
        writeStreamBytes(record, DataRecordHeadLength + piece.sectorsInRecord * BytesPerSector);
        at = next;
    }
}

// The free run left, the end record, and the stream flushed: the run ends.
[[noreturn]] void endStream(Walk& walk) {
    writeFreeRun(walk.freeRun);

    uint8_t endRecord[EndRecordLength];
    encodeEndRecord(endRecord);
    writeStreamBytes(endRecord, EndRecordLength);

    const APIRET rc = DosResetBuffer(AllHandles);
    if (rc != NO_ERROR) {
        std::fprintf(stderr, "KALVORN Write to stdout failed, unable to continue, DosResetBuffer=%u\n",
                     static_cast<unsigned>(rc));
        endProcess(ExitFatal);
    }
    std::fprintf(stderr, "KALVORN Completed\n");
    DosClose(StdoutHandle);
    endProcess(ReturnCode);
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
    if (selection == Selection::UsedSectors) {
        refuseReadWriteSource(entry);
        usage = findPartitionUsage(entry, sectorsPerTrack);
        if (usage.map.usedPieces != nullptr) streamedSectors = sectorsInUsedPieces(usage.map);
        reportUsage(entry, usage, streamedSectors);
    } else {
        reportMountedSource(entry);
        std::fprintf(stderr, "KALVORN Writing %u sectors from %s to stdout\n",
                     static_cast<unsigned>(entry.sectorCount), printableText(entry.name).text);
    }
    const PieceMap* const map = usage.map.usedPieces != nullptr ? &usage.map : nullptr;

    // The sectors are only passed on, so the platform may move them to the
    // output without copying them through the record; it is told how many
    // bytes the reads will ask for, the tracks in use only.
    DosSetPassThroughArea(record + DataRecordHeadLength, sectorsPerTrack * BytesPerSector,
                          streamedSectors * BytesPerSector);

    const StreamHeader header = buildHeader(entry, sectorsPerTrack, dataRecordLength);
    writeStreamBytes(&header, StreamHeaderLength);

    Walk walk = {&entry, sectorsPerTrack, record, {}, entry.sectorCount};
    streamStretch(walk, 0, entry.sectorCount, 0, map);
    endStream(walk);
}

// The header of a disk stream: the disk where a partition's stream names
// its partition, and no partition's type.
StreamHeader buildDiskHeader(const DiskInfo& disk, uint32_t dataRecordLength) {
    StreamHeader header;
    std::memset(&header, 0, sizeof header);
    header.recordLength = StreamHeaderLength;
    header.recordId = StreamHeaderId;
    header.dataRecordLength = dataRecordLength;
    header.partitionNumber = static_cast<uint8_t>(disk.number);
    header.area = DiskStreamArea;
    header.startSector = 1;
    header.trackBytes = disk.geometry.sectorsPerTrack * BytesPerSector;
    header.sectorsPerTrack = disk.geometry.sectorsPerTrack;
    header.sectorCount = static_cast<uint32_t>(std::min<uint64_t>(disk.totalSectors, MaxStreamSectors));
    header.sizeBytes =
        static_cast<uint32_t>(std::min<uint64_t>(disk.totalSectors * BytesPerSector, SaturatedSizeBytes));
    std::snprintf(header.typeName, sizeof header.typeName, "DISK");
    std::snprintf(header.description, sizeof header.description, "Whole disk, %s",
                  tableKindName(static_cast<uint8_t>(disk.tableKind)));
    std::snprintf(header.name, sizeof header.name, "DISK%u", static_cast<unsigned>(disk.number));
    formatDateText(header.backupDate);
    formatTimeText(header.backupTime);
    return header;
}

}  // namespace

void backupDisk(unsigned number) {
    if (isTerminal(StdoutHandle)) {
        std::fprintf(stderr, "KALVORN Standard output is a terminal; send the stream to a file or a pipe\n");
        endProcess(ExitFatal);
    }
    DiskInfo& disk = TheDiskTable.disks[number - 1];
    static PartitionEntry whole;
    whole = wholeDiskEntry(disk);
    refuseUnstreamablePartition(whole);
    const uint32_t sectorsPerTrack = disk.geometry.sectorsPerTrack;
    if (sectorsPerTrack == 0) {
        std::fprintf(stderr, "KALVORN Disk(%u) reports no sectors per track, unable to read it\n", number);
        endProcess(ExitFatal);
    }
    static DiskPlan plan;
    planDisk(disk, whole, &plan);
    // Every partition is checked before any is mapped, and nothing is
    // written before all are.
    for (uint16_t i = 0; i < plan.count; ++i) {
        if (plan.stretches[i].partition != nullptr) refuseReadWriteSource(*plan.stretches[i].partition);
    }
    static DiskLayout layout;
    describeDisk(disk, plan, &layout);
    static PartitionUsage usages[MaxPartitions];
    uint64_t streamedSectors = 0;
    for (uint16_t i = 0, p = 0; i < plan.count; ++i) {
        const DiskStretch& stretch = plan.stretches[i];
        if (stretch.partition == nullptr) {
            streamedSectors += stretch.end - stretch.first;
            continue;
        }
        PartitionUsage& usage = usages[p];
        usage = findPartitionUsage(*stretch.partition, sectorsPerTrack);
        uint64_t sectors = stretch.partition->sectorCount;
        if (usage.map.usedPieces != nullptr) {
            sectors = sectorsInUsedPieces(usage.map);
            layout.partitions[p].carried = Carried::UsedSectors;
        }
        copyHeaderText(layout.partitions[p].fileSystem, usage.fileSystem, sizeof usage.fileSystem);
        reportUsage(*stretch.partition, usage, sectors);
        streamedSectors += sectors;
        ++p;
    }
    std::fprintf(stderr, "KALVORN Writing Disk %u to stdout: %s sectors, table %s, %u partitions\n", number,
                 groupedNumber(disk.totalSectors).text, tableKindName(layout.tableKind),
                 static_cast<unsigned>(layout.partitionCount));

    const uint32_t dataRecordLength =
        std::max(DataRecordHeadLength + sectorsPerTrack * BytesPerSector, MaxDiskRecordLength);
    uint8_t* const record = allocateRecordArea(dataRecordLength);
    if (record == nullptr) endProcess(ExitFatal);
    DosSetPassThroughArea(record + DataRecordHeadLength, sectorsPerTrack * BytesPerSector,
                          streamedSectors * BytesPerSector);

    const StreamHeader header = buildDiskHeader(disk, dataRecordLength);
    writeStreamBytes(&header, StreamHeaderLength);
    static uint8_t diskRecord[MaxDiskRecordLength];
    writeStreamBytes(diskRecord, encodeDiskRecord(diskRecord, layout));

    Walk walk = {&whole, sectorsPerTrack, record, {}, disk.totalSectors};
    uint64_t reached = 0;
    for (uint16_t i = 0, p = 0; i < plan.count; ++i) {
        const DiskStretch& stretch = plan.stretches[i];
        // Unallocated: nothing to read, and nothing a restore should touch.
        if (stretch.first > reached) addFreeSectors(walk.freeRun, reached, stretch.first - reached);
        const PieceMap* map = nullptr;
        uint64_t origin = stretch.first;
        if (stretch.partition != nullptr) {
            origin = stretch.partition->startLinear;
            if (usages[p].map.usedPieces != nullptr) map = &usages[p].map;
            ++p;
        }
        streamStretch(walk, stretch.first, stretch.end, origin, map);
        reached = stretch.end;
    }
    if (disk.totalSectors > reached) addFreeSectors(walk.freeRun, reached, disk.totalSectors - reached);
    endStream(walk);
}

void backupPartition(unsigned number) { streamPartition(number, Selection::AllSectors); }

void backupUsedSectors(unsigned number) { streamPartition(number, Selection::UsedSectors); }
