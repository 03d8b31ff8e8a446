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
#include "stream/differential.h"
#include "stream/mount_check.h"
#include "stream/partition_walk.h"
#include "stream/progress.h"
#include "stream/records.h"
#include "stream/stream_input.h"
#include "usage/used_pieces.h"

namespace {

constexpr uint32_t BytesPerSector = 512;

}  // namespace

// Every record leaves in one write; a failed or short write cuts the stream
// and ends the run, since a stream with a hole in its framing is unreadable.
void writeStreamBytes(const void* bytes, uint32_t length) {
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

namespace {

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
    // Both fields are 32 bits wide and saturate: the size field from 4 GiB
    // on, when the readers fall back on the sector count, and the sector
    // count from 2^32 sectors on, when the size record holds the true one.
    header.sectorCount = static_cast<uint32_t>(std::min<uint64_t>(entry.sectorCount, SaturatedSectorCount));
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

// A run of tracks that held no sector in use, not yet written: it grows
// until a track in use, the walk's end or a track that cannot be reached.
struct FreeRun {
    uint64_t first = 0;
    uint64_t sectors = 0;
};

MAY_END_RUN void writeFreeRun(FreeRun& run, StreamForm form) {
    if (run.sectors == 0) return;
    uint8_t record[WideFreeRangeRecordLength];
    writeStreamBytes(record, encodeFreeRangeRecord(record, {run.first, run.sectors}, form));
    run = {};
}

}  // namespace

void walkPartition(const PartitionWalk& walk) {
    const PartitionEntry& entry = *walk.entry;
    const uint32_t sectorsPerTrack = walk.sectorsPerTrack;
    FreeRun freeRun;
    // 64-bit so that the step past the last piece cannot wrap to a small
    // first sector and start the partition over.
    for (uint64_t first = 0; first < entry.sectorCount; first += sectorsPerTrack) {
        // The last piece may be shorter than a track; it goes out as a
        // shorter record rather than being lost from the backup.
        const auto sectors = static_cast<uint32_t>(std::min<uint64_t>(sectorsPerTrack, entry.sectorCount - first));
        reportReadProgress(first, sectors, entry.sectorCount);
        // A start off the disk, or a piece past cylinder 65535, leaves every
        // later piece unreachable too: one refusal ends the pieces, not one
        // for every track of a sector count from a damaged table.
        DiskAddress address = {};
        if (mapPartitionSector(entry, first, sectors, &address) != StatusDone) break;
        BaseInput* const base = walk.base;
        const BaseTrack inBase = base != nullptr ? positionBase(*base, first) : BaseTrack::Lacks;
        if (walk.map != nullptr && !isPieceUsed(*walk.map, first / sectorsPerTrack)) {
            // A differential frees only what its base held as data.
            if (base != nullptr && inBase != BaseTrack::Data) {
                writeFreeRun(freeRun, walk.form);
                continue;
            }
            freeRun.first = freeRun.sectors == 0 ? walk.recordBase + first : freeRun.first;
            freeRun.sectors += sectors;
            if (base != nullptr) ++base->freedTracks;
            continue;
        }
        writeFreeRun(freeRun, walk.form);
        // No clearing of the buffer first: a piece that is not read whole is
        // not written, and one that is read fills every byte that goes out.
        if (readSectorsAt(entry, address, static_cast<uint16_t>(sectors), sectorDataOf(walk.record, walk.form)) !=
            StatusDone) {
            // A partition that starts past its disk's last cylinder has no
            // piece on the disk at all: one refusal, not one for each track.
            if (first == 0 && address.cylinder >= entry.disk->geometry.cylinders) break;
            continue;  // reported below us; the piece is left out of the stream
        }
        if (base != nullptr) {
            if (inBase == BaseTrack::Data && std::memcmp(sectorDataOf(walk.record, walk.form),
                                                         sectorDataOf(base->record, base->layout.form),
                                                         size_t{sectors} * BytesPerSector) == 0) {
                continue;
            }
            ++base->changedTracks;
        }
        writeStreamBytes(walk.record, encodeDataRecordHead(walk.record, {walk.recordBase + first, sectors}, walk.form));
    }
    writeFreeRun(freeRun, walk.form);
}

namespace {

// The one line that tells what the stream will hold, before its header. A
// differential streams only the tracks among them that differ from the base.
void reportUsage(const PartitionEntry& entry, const PartitionUsage& usage, uint64_t streamedSectors,
                 Selection selection) {
    const auto fileSystem = printableText(usage.fileSystem);
    const bool differential = selection == Selection::ChangedSectors;
    char tail[96] = {};
    std::snprintf(tail, sizeof tail, differential ? "the tracks that differ from the backup on stdin are streamed%s"
                                                  : "all %s sectors are streamed",
                  differential ? "" : groupedNumber(entry.sectorCount).text);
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

// The end record, and the stream flushed: the run ends. A differential
// says how it stands against its base first.
[[noreturn]] void endStream(const BaseInput* base = nullptr) {
    uint8_t endRecord[EndRecordLength];
    encodeEndRecord(endRecord);
    writeStreamBytes(endRecord, EndRecordLength);

    const APIRET rc = DosResetBuffer(AllHandles);
    if (rc != NO_ERROR) {
        std::fprintf(stderr, "KALVORN Write to stdout failed, unable to continue, DosResetBuffer=%u\n",
                     static_cast<unsigned>(rc));
        endProcess(ExitFatal);
    }
    if (base != nullptr) {
        std::fprintf(stderr, "KALVORN %s tracks differ from the backup of %s at %s, %s it held are no longer in use\n",
                     groupedNumber(base->changedTracks).text, printableText(base->header.backupDate).text,
                     printableText(base->header.backupTime).text, groupedNumber(base->freedTracks).text);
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
    const StreamForm form = streamFormFor(entry.sectorCount);
    const uint32_t sectorsPerTrack = entry.disk->geometry.sectorsPerTrack;
    if (sectorsPerTrack == 0) {
        std::fprintf(stderr, "KALVORN Disk(%u) reports no sectors per track, unable to read partition %u\n",
                     static_cast<unsigned>(entry.disk->number), number);
        endProcess(ExitFatal);
    }
    const uint32_t dataRecordLength = dataRecordHeadLength(form) + sectorsPerTrack * BytesPerSector;

    uint8_t* const record = allocateRecordArea(dataRecordLength, form);
    if (record == nullptr) endProcess(ExitFatal);

    PartitionUsage usage = {};
    uint64_t streamedSectors = entry.sectorCount;
    BaseInput base = {};
    if (selection != Selection::AllSectors) {
        refuseReadWriteSource(entry);
        if (selection == Selection::ChangedSectors) openBaseInput(base, entry, sectorsPerTrack);
        usage = findPartitionUsage(entry, sectorsPerTrack);
        if (usage.map.usedPieces != nullptr) streamedSectors = sectorsInUsedPieces(usage.map);
        reportUsage(entry, usage, streamedSectors, selection);
    } else {
        reportMountedSource(entry);
        std::fprintf(stderr, "KALVORN Writing %llu sectors from %s to stdout\n",
                     static_cast<unsigned long long>(entry.sectorCount), printableText(entry.name).text);
    }
    const PieceMap* const map = usage.map.usedPieces != nullptr ? &usage.map : nullptr;

    // The sectors are only passed on, so the platform may move them to the
    // output without copying them through the record; it is told how many
    // bytes the reads will ask for, the tracks in use only. A differential
    // compares them with the base's first.
    if (selection != Selection::ChangedSectors) {
        DosSetPassThroughArea(sectorDataOf(record, form), sectorsPerTrack * BytesPerSector,
                              streamedSectors * BytesPerSector);
    }

    const StreamHeader header = buildHeader(entry, sectorsPerTrack, dataRecordLength);
    writeStreamBytes(&header, StreamHeaderLength);
    if (form == StreamForm::Wide) {
        uint8_t size[SizeRecordLength];
        encodeSizeRecord(size, entry.sectorCount);
        writeStreamBytes(size, SizeRecordLength);
    }

    if (selection == Selection::ChangedSectors) {
        uint8_t baseRecord[BaseRecordLength];
        encodeBaseRecord(baseRecord, base.identity);
        writeStreamBytes(baseRecord, BaseRecordLength);
    }

    walkPartition({&entry, sectorsPerTrack, map, form, 0, record,
                   selection == Selection::ChangedSectors ? &base : nullptr});
    if (selection == Selection::ChangedSectors) {
        finishBase(base);
        uint8_t checkRecord[BaseCheckRecordLength];
        encodeBaseCheckRecord(checkRecord, base.identity);
        writeStreamBytes(checkRecord, BaseCheckRecordLength);
        endStream(&base);
    }
    endStream();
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
    header.sectorCount = static_cast<uint32_t>(std::min<uint64_t>(disk.totalSectors, SaturatedSectorCount));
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

// Sectors of the disk sent whole, as an entry of their own for the walk:
// its start as the track requests address it.
PartitionEntry stretchEntry(const PartitionEntry& whole, const DiskStretch& stretch) {
    PartitionEntry entry = whole;
    const DiskGeometry& g = whole.disk->geometry;
    const uint64_t track = stretch.first / g.sectorsPerTrack;
    entry.startCylinder = static_cast<uint16_t>(std::min<uint64_t>(track / g.heads, 0xFFFF));
    entry.startHead = static_cast<uint16_t>(track % g.heads);
    entry.startSector = static_cast<uint16_t>(stretch.first % g.sectorsPerTrack + 1);
    entry.startLinear = stretch.first;
    entry.sectorCount = stretch.end - stretch.first;
    return entry;
}

}  // namespace

void backupDisk(unsigned number) {
    if (isTerminal(StdoutHandle)) {
        std::fprintf(stderr, "KALVORN Standard output is a terminal; send the stream to a file or a pipe\n");
        endProcess(ExitFatal);
    }
    DiskInfo& disk = TheDiskTable.disks[number - 1];
    const uint32_t sectorsPerTrack = disk.geometry.sectorsPerTrack;
    if (sectorsPerTrack == 0 || disk.geometry.heads == 0) {
        std::fprintf(stderr, "KALVORN Disk(%u) reports no sectors per track, unable to read it\n", number);
        endProcess(ExitFatal);
    }
    static PartitionEntry whole;
    whole = wholeDiskEntry(disk);
    const StreamForm form = streamFormFor(disk.totalSectors);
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
        reportUsage(*stretch.partition, usage, sectors, Selection::UsedSectors);
        streamedSectors += sectors;
        ++p;
    }
    std::fprintf(stderr, "KALVORN Writing Disk %u to stdout: %s sectors, table %s, %u partition%s\n", number,
                 groupedNumber(disk.totalSectors).text, tableKindName(layout.tableKind),
                 static_cast<unsigned>(layout.partitionCount), layout.partitionCount == 1 ? "" : "s");

    const uint32_t dataRecordLength =
        std::max(dataRecordHeadLength(form) + sectorsPerTrack * BytesPerSector, MaxDiskRecordLength);
    uint8_t* const record = allocateRecordArea(dataRecordLength, form);
    if (record == nullptr) endProcess(ExitFatal);
    DosSetPassThroughArea(sectorDataOf(record, form), sectorsPerTrack * BytesPerSector,
                          streamedSectors * BytesPerSector);

    const StreamHeader header = buildDiskHeader(disk, dataRecordLength);
    writeStreamBytes(&header, StreamHeaderLength);
    if (form == StreamForm::Wide) {
        uint8_t size[SizeRecordLength];
        encodeSizeRecord(size, disk.totalSectors);
        writeStreamBytes(size, SizeRecordLength);
    }
    static uint8_t diskRecord[MaxDiskRecordLength];
    writeStreamBytes(diskRecord, encodeDiskRecord(diskRecord, layout));

    FreeRun unallocated;
    uint64_t reached = 0;
    for (uint16_t i = 0, p = 0; i < plan.count; ++i) {
        const DiskStretch& stretch = plan.stretches[i];
        // Unallocated: nothing to read, and nothing a restore should touch.
        if (stretch.first > reached) {
            unallocated = {reached, stretch.first - reached};
            writeFreeRun(unallocated, form);
        }
        if (stretch.partition != nullptr) {
            const PieceMap* map = usages[p].map.usedPieces != nullptr ? &usages[p].map : nullptr;
            walkPartition({stretch.partition, sectorsPerTrack, map, form, stretch.partition->startLinear, record});
            ++p;
        } else {
            const PartitionEntry entry = stretchEntry(whole, stretch);
            walkPartition({&entry, sectorsPerTrack, nullptr, form, stretch.first, record});
        }
        reached = std::max(reached, stretch.end);
    }
    if (disk.totalSectors > reached) {
        unallocated = {reached, disk.totalSectors - reached};
        writeFreeRun(unallocated, form);
    }
    endStream();
}

void backupPartition(unsigned number) { streamPartition(number, Selection::AllSectors); }

void backupUsedSectors(unsigned number) { streamPartition(number, Selection::UsedSectors); }

void backupChangedSectors(unsigned number) { streamPartition(number, Selection::ChangedSectors); }
