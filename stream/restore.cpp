#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/printable.h"
#include "common/run_control.h"
#include "disk/disk_table.h"
#include "partitions/partition_sectors.h"
#include "partitions/partition_table.h"
#include "platform/os2.h"
#include "report/formatting.h"
#include "stream/commands.h"
#include "stream/coverage.h"
#include "stream/disk_input.h"
#include "stream/disk_layout.h"
#include "stream/differential.h"
#include "stream/mount_check.h"
#include "stream/progress.h"
#include "stream/records.h"
#include "stream/stream_input.h"

namespace {

constexpr uint32_t BytesPerSector = 512;
constexpr size_t ProgressTextSize = 20;
constexpr uint32_t MaxSectorsPerRequest = 0xFFFF;

constexpr int KeyUpperP = 0x50;
constexpr int KeyLowerP = 0x70;

// Every record or header whose lengths cannot hold the sectors it claims
// ends the restore, so nothing is written from beyond the bytes that arrived.
[[noreturn]] void refuseInvalidSectorCount() {
    std::fprintf(stderr, "\nKALVORN Processing terminated, data record contains an invalid number of sectors\n");
    endProcess(ExitFatal);
}

bool criticalCharacteristicsDiffer(const StreamHeader& header, const StreamLayout& layout,
                                   const PartitionEntry& entry) {
    return header.typeId != entry.typeId || header.sectorsPerTrack != entry.disk->geometry.sectorsPerTrack ||
           layout.sectorCount != entry.sectorCount;
}

void printInformationBlock(const StreamHeader& header, const StreamLayout& layout, const PartitionEntry& entry) {
    const auto originName = printableText(header.name);
    const auto originDescription = printableText(header.description);
    const auto backupDate = printableText(header.backupDate);
    const auto backupTime = printableText(header.backupTime);
    const auto destinationName = printableText(entry.name);
    const auto destinationDescription = printableText(entry.description);

    const double originSize = static_cast<double>(streamSizeBytes(header, layout));

    std::fprintf(stderr, "KALVORN Partition Information\n");
    std::fprintf(stderr, " Origional   Partition Number ....... %u\n", static_cast<unsigned>(header.partitionNumber));
    std::fprintf(stderr, "             Area ................... %s\n", areaName(header.area));
    std::fprintf(stderr, "             Label .................. %s\n", originName.text);
    std::fprintf(stderr, "             Description ............ %s\n", originDescription.text);
    std::fprintf(stderr, "             Sectors per Track ...... %u\n", static_cast<unsigned>(header.sectorsPerTrack));
    std::fprintf(stderr, "             Sectors in Partition.... %llu\n",
                 static_cast<unsigned long long>(layout.sectorCount));
    std::fprintf(stderr, "             Size ................... %s bytes\n",
                 formatGroupedNumber(originSize));
    std::fprintf(stderr, "             Backed up on............ %s at %s\n", backupDate.text, backupTime.text);
    std::fprintf(stderr, " Destination Partition Number ....... %u\n", static_cast<unsigned>(entry.number));
    std::fprintf(stderr, "             Area ................... %s\n", areaName(static_cast<uint8_t>(entry.area)));
    std::fprintf(stderr, "             Label .................. %s\n", destinationName.text);
    std::fprintf(stderr, "             Description ............ %s\n", destinationDescription.text);
    std::fprintf(stderr, "             Sectors per Track ...... %u\n",
                 static_cast<unsigned>(entry.disk->geometry.sectorsPerTrack));
    std::fprintf(stderr, "             Size ................... %s bytes\n",
                 formatGroupedNumber(static_cast<double>(entry.sizeBytes)));
}

void printWarningBox() {
    std::fputs(" +-------------------------------- WARNING ----------------------------------+\n", stderr);
    std::fputs(" | The critical characteristics of the two partitions are not the same. If   |\n", stderr);
    std::fputs(" | the origional partition contained a FAT file system, it will NOT be       |\n", stderr);
    std::fputs(" | useable. HPFS & NTFS file systems may be useable, but you will need to    |\n", stderr);
    std::fputs(" | update the Partition Tables and Boot Sector in the destination Partition. |\n", stderr);
    std::fputs(" +-------------------------------- WARNING ----------------------------------+\n", stderr);
}

// The record area is dataRecordLength bytes: it must hold a full track of
// the stream behind the head, and the five-byte head itself, before any
// record is read; a track must also fit one sector request. Nor may it be
// longer than the bound on record areas.
MAY_END_RUN void checkRecordLengthHoldsTrack(const StreamHeader& header, StreamForm form) {
    const uint64_t trackRecord =
        uint64_t{dataRecordHeadLength(form)} + uint64_t{header.sectorsPerTrack} * BytesPerSector;
    if (header.sectorsPerTrack > MaxSectorsPerRequest || trackRecord > header.dataRecordLength) {
        refuseInvalidSectorCount();
    }
    refuseOversizedRecordArea(header);
}

// The header tells the size of the partition the stream was made from; a
// restore of it onto a smaller one would stop at the first record past the
// end and leave a file system cut off there.
MAY_END_RUN void checkStreamFitsDestination(const StreamLayout& layout, const PartitionEntry& entry) {
    if (layout.sectorCount <= entry.sectorCount) return;
    char streamText[ProgressTextSize] = {};
    std::snprintf(streamText, sizeof streamText, "%s",
                  formatGroupedNumber(static_cast<double>(layout.sectorCount)));
    std::fprintf(stderr, "KALVORN Processing terminated, the stream holds %s sectors and the destination only %s\n",
                 streamText, formatGroupedNumber(static_cast<double>(entry.sectorCount)));
    endProcess(ExitFatal);
}

// Before the prompt, so that a destination that cannot be written, or that
// another program holds locked, is refused before the operator is asked; and
// after it, since the path may have been given another file or device, or
// the file another size, while the operator was asked.
MAY_END_RUN void openDestinationForWriting(const PartitionEntry& entry) {
    const APIRET rc = DosOpenPhysicalDiskForWriting(entry.disk->ioctlHandle);
    if (rc == NO_ERROR) return;
    if (rc == ERROR_DRIVE_LOCKED) {
        std::fprintf(stderr, "KALVORN Processing terminated, Disk %u is locked by another process, nothing was written\n",
                     static_cast<unsigned>(entry.disk->number));
    } else if (rc == ERROR_DISK_CHANGE) {
        std::fprintf(stderr, "KALVORN Processing terminated, Disk %u is not the disk that was read, nothing was written\n",
                     static_cast<unsigned>(entry.disk->number));
    } else {
        std::fprintf(stderr, "KALVORN Processing terminated, Disk %u cannot be opened for writing, rc=%u\n",
                     static_cast<unsigned>(entry.disk->number), static_cast<unsigned>(rc));
    }
    printDiskFailureReason(*entry.disk);
    endProcess(ExitFatal);
}

MAY_END_RUN void askToProceed() {
    std::fprintf(stderr, "\nKALVORN Press 'P' to proceed, any other key to abort\n");
    const int key = readConsoleKey();
    if (key != KeyUpperP && key != KeyLowerP) {
        std::fprintf(stderr, "\nKALVORN Processing aborted\n");
        endProcess(ExitFatal);
    }
}

// A record without sectors writes nothing and shows no range: its last
// sector would be the one before its first. On the operator's terminal the
// one line is redrawn instead; scripts and logs read a line per record.
void showProgress(const DataRecordHead& data, uint64_t partitionSectors) {
    if (data.sectorsInRecord == 0) return;
    if (reportWriteProgress(data.firstSector, data.sectorsInRecord, partitionSectors)) return;
    const uint64_t first = data.firstSector;
    // A record's count is at most a track's once checked; one shown before
    // its refusal may claim more, and its last sector saturates.
    const uint64_t last = data.sectorsInRecord - 1 > UINT64_MAX - first ? UINT64_MAX : first + data.sectorsInRecord - 1;
    char firstText[ProgressTextSize] = {};
    char lastText[ProgressTextSize] = {};
    std::snprintf(firstText, sizeof firstText, "%s", formatGroupedNumber(static_cast<double>(first)));
    std::snprintf(lastText, sizeof lastText, "%s", formatGroupedNumber(static_cast<double>(last)));
    std::fprintf(stderr, "KALVORN writing sectors %-s to %-s\r", firstText, lastText);
}

// The data must be on the device before the restore calls itself complete;
// a restore whose data may never have reached it is not complete.
MAY_END_RUN void flushDestination(const PartitionEntry& entry) {
    const APIRET rc = DosFlushPhysicalDisk(entry.disk->ioctlHandle);
    if (rc != NO_ERROR) {
        std::fprintf(stderr, "\nKALVORN Unable to flush Disk %u to the device, rc=%u\n",
                     static_cast<unsigned>(entry.disk->number), static_cast<unsigned>(rc));
        endProcess(ExitFatal);
    }
}

// What was written is flushed like a whole restore, and the operator is
// told where the partition now stops being the stream's.
[[noreturn]] void endInterrupted(const PartitionEntry& entry, uint64_t writtenTo, bool inDifferential,
                                const char* what = "partition") {
    flushDestination(entry);
    if (inDifferential) {
        std::fprintf(stderr, "\nKALVORN Interrupted, the partition holds the full backup with only part of the "
                             "differential over it\n");
    } else if (writtenTo == 0) {
        std::fprintf(stderr, "\nKALVORN Interrupted, no sector was restored, the %s was left as it was\n", what);
    } else {
        std::fprintf(stderr,
                     "\nKALVORN Interrupted, sectors 0 to %s were restored, the rest of the %s was left as it was\n",
                     formatGroupedNumber(static_cast<double>(writtenTo - 1)), what);
    }
    endProcess(ExitFatal);
}

[[noreturn]] void refuseInvalidRecord(const RecordHead& head) {
    std::fprintf(stderr, "\nKALVORN invalid record (ID=%02X, Size=%u) in stdin, unable to continue\n",
                 static_cast<unsigned>(head.recordId), static_cast<unsigned>(head.recordLength));
    endProcess(ExitFatal);
}

// Sectors the file system did not use when the stream was made: they keep
// what the destination holds, and count as restored. One that runs past
// the partition is refused as a data record that does.
MAY_END_RUN void leaveFreeRange(const uint8_t* record, const RecordHead& head, const PartitionEntry& entry,
                                StreamForm form, SectorCoverage& coverage) {
    switch (coverFreeRange(coverage, record, head.recordLength, entry.sectorCount, PartitionReach::AllSectors,
                           form)) {
    case RecordFault::None:
        break;
    case RecordFault::OutsidePartition:
        std::fprintf(stderr, "\nKALVORN Processing terminated, sector number outside partition\n");
        endProcess(ExitFatal);
    case RecordFault::NoSectors:
        refuseInvalidSectorCount();
    default:
        refuseInvalidRecord(head);
    }
}

// Every record but a data record and the end record is taken here: a free
// range left, any other refused. Answers the record's kind.
MAY_END_RUN RecordKind takeRecordWithoutSectors(const uint8_t* record, const RecordHead& head,
                                                const PartitionEntry& entry, StreamForm form,
                                                SectorCoverage& coverage) {
    const RecordKind kind = recordKind(head.recordId, form);
    if (kind == RecordKind::FreeRange) leaveFreeRange(record, head, entry, form, coverage);
    if (kind == RecordKind::Other) refuseInvalidRecord(head);
    return kind;
}

void printDiskInformationBlock(const StreamHeader& header, const DiskLayout& layout, const DiskInfo& disk) {
    const auto backupDate = printableText(header.backupDate);
    const auto backupTime = printableText(header.backupTime);
    std::fprintf(stderr, "KALVORN Disk Information\n");
    std::fprintf(stderr, " Origional   Disk Number ............ %u\n", static_cast<unsigned>(header.partitionNumber));
    std::fprintf(stderr, "             Disk ................... ");
    printDiskSummary(layout.diskSectors, layout.logicalSectorSize, layout.tableKind);
    printDiskPartitions(layout, "             ");
    std::fprintf(stderr, "             Backed up on............ %s at %s\n", backupDate.text, backupTime.text);
    std::fprintf(stderr, " Destination Disk Number ............ %u\n", static_cast<unsigned>(disk.number));
    std::fprintf(stderr, "             Disk ................... ");
    printDiskSummary(disk.totalSectors, disk.logicalSectorSize, static_cast<uint8_t>(disk.tableKind));
    printDiskPartitions(disk, "             ");
}

// A stream of a disk with sectors of one size holds tables that count
// sectors of that size; on a disk of the other size they would place every
// partition elsewhere.
MAY_END_RUN void checkSameSectorSize(const DiskLayout& layout, const DiskInfo& disk) {
    if (layout.logicalSectorSize == disk.logicalSectorSize) return;
    std::fprintf(stderr,
                 "KALVORN Processing terminated, the stream holds a disk of %u-byte sectors and Disk %u has %u-byte "
                 "sectors\n",
                 static_cast<unsigned>(layout.logicalSectorSize), static_cast<unsigned>(disk.number),
                 static_cast<unsigned>(disk.logicalSectorSize));
    endProcess(ExitFatal);
}

// Every partition must fit the destination, and on a GPT disk the backup
// entries and header after them too; what lies past the last partition is
// free or the GPT's backup, which moves to the new end.
MAY_END_RUN void checkDiskFits(const DiskLayout& layout, const DiskInfo& disk) {
    uint64_t needed = 0;
    for (uint16_t i = 0; i < layout.partitionCount; ++i) {
        needed = std::max(needed, layout.partitions[i].firstSector + layout.partitions[i].sectorCount);
    }
    if (layout.tableKind == static_cast<uint8_t>(TableKind::Gpt)) needed += layout.backupTableSectors;
    if (needed <= disk.totalSectors) return;
    std::fprintf(stderr, "KALVORN Processing terminated, the stream's disk holds %s sectors", 
                 groupedNumber(layout.diskSectors).text);
    std::fprintf(stderr, " and its partitions need %s, but Disk %u holds only %s\n", groupedNumber(needed).text,
                 static_cast<unsigned>(disk.number), groupedNumber(disk.totalSectors).text);
    endProcess(ExitFatal);
}

// The kernel's view of the disk's partitions is the old table's until it
// reads the new one.
void rereadPartitionTable(const DiskInfo& disk) {
    const APIRET rc = DosRereadPartitionTable(disk.ioctlHandle);
    if (rc == NO_ERROR) return;
    std::fprintf(stderr,
                 "\nKALVORN Warning, the system did not read the new partition table of Disk %u, rc=%u; unplug the "
                 "disk or restart before using its partitions\n",
                 static_cast<unsigned>(disk.number), static_cast<unsigned>(rc));
    ReturnCode = StatusWarning;
}

// The records of a chain on standard input: a full stream, and perhaps
// one differential of it after its end record.
struct Chain {
    BaseIdentity full;
    bool inDifferential = false;
    bool baseChecked = false;
    StreamHeader differentialHeader = {};
};

// The full stream's end record has been restored: the restore is complete,
// or a differential of it follows. Anything else ends the run with the
// full backup on the partition.
MAY_END_RUN void endFullStream(Chain& chain, const StreamHeader& header, uint8_t* record,
                               const PartitionEntry& entry, const SectorCoverage& coverage) {
    // The full backup is on the device before the run waits for the input
    // to end or a differential to come.
    flushDestination(entry);
    BaseIdentity named = {};
    const FollowingStream following = readFollowingStream(header, chain.full, chain.differentialHeader, record, named);
    if (following == FollowingStream::Differential) {
        std::fprintf(stderr, "\nKALVORN Full backup of %s at %s restored, now its differential of %s at %s\n",
                     printableText(header.backupDate).text, printableText(header.backupTime).text,
                     printableText(chain.differentialHeader.backupDate).text,
                     printableText(chain.differentialHeader.backupTime).text);
        chain.inDifferential = true;
        return;
    }
    // The writer of the pipe may hold it open after the full stream: an
    // interrupt while the run waits for its end leaves the full backup.
    if (following == FollowingStream::Interrupted) {
        std::fprintf(stderr,
                     "\nKALVORN Interrupted, the partition holds the full backup of %s at %s, restored completely; "
                     "no differential was applied\n",
                     printableText(header.backupDate).text, printableText(header.backupTime).text);
        endProcess(ExitFatal);
    }
    if (following == FollowingStream::Nothing) {
        reportUncoveredSectors(coverage, entry.sectorCount, "left as they were");
        std::fprintf(stderr, "\nKALVORN Processing complete\n");
        endProcess(ReturnCode);
    }
    if (following == FollowingStream::OtherBase) {
        std::fprintf(stderr,
                     "\nKALVORN Processing terminated, the differential on stdin is of a backup of %s at %s, not of "
                     "the one before it; the partition holds that full backup of %s at %s\n",
                     printableText(named.date).text, printableText(named.time).text,
                     printableText(header.backupDate).text, printableText(header.backupTime).text);
    } else {
        std::fprintf(stderr,
                     "\nKALVORN Processing terminated, what follows the stream on stdin is not a differential of it; "
                     "the partition holds the full backup of %s at %s\n",
                     printableText(header.backupDate).text, printableText(header.backupTime).text);
    }
    endProcess(ExitFatal);
}

// The differential's end record: its base check must have come, and
// nothing but padding may follow, since each differential is made against
// the full backup alone.
MAY_END_RUN void endDifferential(const Chain& chain, const StreamHeader& fullHeader, const PartitionEntry& entry,
                                 const SectorCoverage& coverage) {
    flushDestination(entry);
    if (!chain.baseChecked) {
        std::fprintf(stderr, "\nKALVORN Processing terminated, the differential lacks its check of the full backup\n");
        endProcess(ExitFatal);
    }
    bool interrupted = false;
    const bool ends = inputEndsHere(&interrupted);
    if (interrupted) {
        std::fprintf(stderr,
                     "\nKALVORN Interrupted, the partition holds the full backup of %s at %s and its differential of "
                     "%s at %s, both restored completely; stdin was not read to its end\n",
                     printableText(fullHeader.backupDate).text, printableText(fullHeader.backupTime).text,
                     printableText(chain.differentialHeader.backupDate).text,
                     printableText(chain.differentialHeader.backupTime).text);
        endProcess(ExitFatal);
    }
    if (!ends) {
        std::fprintf(stderr,
                     "\nKALVORN Processing terminated, stdin holds more after the differential; a chain is a full "
                     "backup and one differential of it, and the partition holds those two\n");
        endProcess(ExitFatal);
    }
    reportUncoveredSectors(coverage, entry.sectorCount, "left as they were");
    std::fprintf(stderr, "\nKALVORN Processing complete\n");
    endProcess(ReturnCode);
}

}  // namespace

void restoreDisk(unsigned number) {
    DiskInfo& disk = TheDiskTable.disks[number - 1];
    static DiskStreamInput input;
    openDiskStream(disk, input);
    auto& [whole, header, form, layout, record] = input;

    printDiskInformationBlock(header, layout, disk);
    checkSameSectorSize(layout, disk);
    checkDiskFits(layout, disk);
    checkMountedDestination(whole);
    openDestinationForWriting(whole);
    askToProceed();
    openDestinationForWriting(whole);

    // A GPT's backup lies at its disk's end; on a disk of another size it is
    // made anew at that disk's end after the stream, from the primary.
    const bool moveGpt =
        layout.tableKind == static_cast<uint8_t>(TableKind::Gpt) && layout.diskSectors != disk.totalSectors;
    // The stream's records are checked against the disk it was made from.
    PartitionEntry source = whole;
    source.sectorCount = layout.diskSectors;
    SectorCoverage coverage;
    uint64_t writtenTo = 0;
    DosHoldInterrupts();
    for (;;) {
        if (DosInterrupted() || !readStreamRecordUnlessInterrupted(header, record)) {
            endInterrupted(whole, writtenTo, false, "disk");
        }
        const RecordHead head = decodeRecordHead(record);
        const RecordKind kind = takeRecordWithoutSectors(record, head, source, form, coverage);
        if (kind == RecordKind::End) {
            if (moveGpt) moveGptToDiskEnd(whole);
            flushDestination(whole);
            rereadPartitionTable(disk);
            reportUncoveredSectors(coverage, layout.diskSectors, "left as they were");
            std::fprintf(stderr, "\nKALVORN Processing complete\n");
            endProcess(ReturnCode);
        }
        if (kind != RecordKind::Data) continue;
        const RecordFault fault =
            checkDataRecord(record, head.recordLength, header, layout.diskSectors, PartitionReach::AllSectors, form);
        if (fault == RecordFault::OutsidePartition) {
            std::fprintf(stderr, "\nKALVORN Processing terminated, sector number outside disk\n");
            endProcess(ExitFatal);
        }
        if (fault != RecordFault::None) refuseInvalidSectorCount();
        const DataRecordHead data = decodeDataRecordHead(record, form);
        coverSectors(coverage, data.firstSector, data.sectorsInRecord, layout.diskSectors);
        if (moveGpt && data.firstSector >= layout.backupTableFirst) continue;
        showProgress(data, disk.totalSectors);
        // The partitions fit the destination; no other record lies past them.
        if (data.firstSector + data.sectorsInRecord > disk.totalSectors) {
            std::fprintf(stderr, "\nKALVORN Processing terminated, sector number outside disk\n");
            endProcess(ExitFatal);
        }
        if (writePartitionSectors(whole, data.firstSector, static_cast<uint16_t>(data.sectorsInRecord),
                                  sectorDataOf(record, form)) == StatusDone) {
            writtenTo = std::max(writtenTo, data.firstSector + data.sectorsInRecord);
        } else if (disk.lastFailureUncounted) {
            endProcess(ExitFatal);
        }
    }
}

void restorePartition(unsigned number) {
    const PartitionEntry& entry = partitionEntry(number);

    StreamHeader header;
    const StreamLayout layout = readStreamHeader(header);
    const StreamForm form = layout.form;
    refuseDiskStream(header, "WRITEDISK");

    printInformationBlock(header, layout, entry);
    // Refused before the prompt, so the operator is never asked to start a
    // restore that could not run.
    checkStreamFitsDestination(layout, entry);
    if (criticalCharacteristicsDiffer(header, layout, entry)) printWarningBox();
    checkRecordLengthHoldsTrack(header, form);
    checkMountedDestination(entry);
    openDestinationForWriting(entry);
    askToProceed();
    openDestinationForWriting(entry);

    uint8_t* record = allocateRecordArea(header.dataRecordLength, form);
    if (record == nullptr) endProcess(ExitFatal);

    SectorCoverage coverage;
    Chain chain;
    chain.full = startBaseIdentity(header, layout);
    // The highest sector written so far and one past it, 0 while none is.
    uint64_t writtenTo = 0;
    DosHoldInterrupts();
    for (;;) {
        // An interrupt lets the record in hand be finished and ends here.
        if (DosInterrupted() || !readStreamRecordUnlessInterrupted(header, record)) {
            endInterrupted(entry, writtenTo, chain.inDifferential);
        }
        const RecordHead head = decodeRecordHead(record);

        if (!chain.inDifferential) {
            if (head.recordId == BaseRecordId) {
                std::fprintf(stderr,
                             "\nKALVORN Processing terminated, the stream on stdin is a differential: its full backup "
                             "must come first, nothing was written\n");
                endProcess(ExitFatal);
            }
            tallyRecordHead(chain.full, record, form);
            if (recordKind(head.recordId, form) == RecordKind::End) {
                endFullStream(chain, header, record, entry, coverage);
                continue;
            }
        } else if (recordKind(head.recordId, form) == RecordKind::End) {
            endDifferential(chain, header, entry, coverage);
        } else if (chain.baseChecked) {
            refuseInvalidRecord(head);  // the check is the last record before the end
        } else if (head.recordId == BaseCheckRecordId) {
            if (!checksBase(record, head.recordLength, chain.full)) {
                flushDestination(entry);
                std::fprintf(stderr,
                             "\nKALVORN Processing terminated, the differential was made from another full backup of "
                             "the same date and time; the partition holds neither, restore the full backup again\n");
                endProcess(ExitFatal);
            }
            chain.baseChecked = true;
            continue;
        }
        // The end record was taken above.
        if (takeRecordWithoutSectors(record, head, entry, form, coverage) != RecordKind::Data) continue;
        const RecordFault fault =
            checkDataRecord(record, head.recordLength, header, entry.sectorCount, PartitionReach::AllSectors, form);
        // Without the head's first sector and count there is nothing to show.
        if (fault == RecordFault::ShorterThanHead) refuseInvalidSectorCount();

        const DataRecordHead data = decodeDataRecordHead(record, form);
        showProgress(data, entry.sectorCount);
        switch (fault) {
        case RecordFault::None:
            break;
        case RecordFault::OutsidePartition:
            std::fprintf(stderr, "\nKALVORN Processing terminated, sector number outside partition\n");
            endProcess(ExitFatal);
        case RecordFault::ShorterThanHead:
        case RecordFault::MoreThanTrack:
        case RecordFault::ShorterThanSectors:
        case RecordFault::NotFreeRangeLength:
        case RecordFault::NoSectors:
            refuseInvalidSectorCount();
        }

        coverSectors(coverage, data.firstSector, data.sectorsInRecord, entry.sectorCount);
        // A failed write is reported below us. The medium's errors leave
        // the record out and the restore goes on; a system error (no room,
        // no right, read-only, busy) would fail every later write too, and
        // its block's "Processing terminated" is made true.
        if (writePartitionSectors(entry, data.firstSector, static_cast<uint16_t>(data.sectorsInRecord),
                                  sectorDataOf(record, form)) == StatusDone) {
            writtenTo = std::max(writtenTo, data.firstSector + data.sectorsInRecord);
        } else if (entry.disk->lastFailureUncounted) {
            endProcess(ExitFatal);
        }
    }
}
