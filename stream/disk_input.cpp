/*
 * Opens a whole-disk stream on standard input and prints what a disk or such a stream holds.
 * openDiskStream reads the header, then readDiskStreamStart checks it, allocates the record area,
 * and decodes the disk record that must come first into a DiskLayout. A stream that fails a check
 * ends the run with a line on stderr, so callers get back only a layout that agrees with its
 * header. The printing functions write to stderr as well, which leaves stdout alone.
 */
#include "stream/disk_input.h"

#include <cstdio>

#include "common/printable.h"
#include "partitions/partition_table.h"
#include "report/formatting.h"
#include "stream/disk_layout.h"
#include "stream/stream_input.h"

namespace {

constexpr uint32_t BytesPerSector = 512;
constexpr uint32_t MaxSectorsPerTrack = 0xFFFF;

[[noreturn]] void refuseDiskRecord(DiskRecordFault fault) {
    // This text stands for the faults the switch does not name, so a new DiskRecordFault without a
    // case of its own would be reported as a length mismatch.
    const char* why = "its length does not match its partitions";
    switch (fault) {
    case DiskRecordFault::TooManyPartitions:
        why = "it counts more partitions than a disk holds";
        break;
    case DiskRecordFault::UnknownSectorSize:
        why = "its sector size is neither 512 nor 4096 bytes";
        break;
    case DiskRecordFault::UnknownTable:
        why = "its partition table is of no known kind";
        break;
    case DiskRecordFault::WrongSize:
        why = "its disk's size is not the header's";
        break;
    case DiskRecordFault::OutsideDisk:
        why = "a partition lies past the end of its disk";
        break;
    default:
        break;
    }
    std::fprintf(stderr, "KALVORN failed, the disk record in stdin is not valid: %s\n", why);
    endProcess(ExitFatal);
}

void printPartitionLine(const char* indent, unsigned number, uint64_t first, uint64_t sectors, const char* what) {
    std::fprintf(stderr, "%sPartition %u: sectors %s", indent, number, groupedNumber(first).text);
    // The end shown is the last sector itself, not the one past it: 1000 sectors from 2048 print
    // as 2048 to 3047.
    std::fprintf(stderr, " to %s (%s sectors), %s\n", groupedNumber(first + sectors - 1).text,
                 groupedNumber(sectors).text, what);
}

}  // namespace

void refuseDiskStream(const StreamHeader& header, const char* diskCommand) {
    if (header.area != DiskStreamArea) return;
    std::fprintf(stderr, "KALVORN failed, the stream in stdin holds a whole disk; %s=d takes it\n", diskCommand);
    endProcess(ExitFatal);
}

uint8_t* readDiskStreamStart(const StreamHeader& header, const StreamLayout& stream, DiskLayout* layout) {
    if (header.area != DiskStreamArea) {
        std::fprintf(stderr, "KALVORN failed, the stream in stdin holds one partition, not a whole disk\n");
        endProcess(ExitFatal);
    }
    const uint64_t trackRecord =
        uint64_t{dataRecordHeadLength(stream.form)} + uint64_t{header.sectorsPerTrack} * BytesPerSector;
    // One area takes both the disk record and the data records after it, so the announced length
    // must have room for the larger of a full track with its head and the longest disk record.
    if (header.sectorsPerTrack == 0 || header.sectorsPerTrack > MaxSectorsPerTrack ||
        trackRecord > header.dataRecordLength || header.dataRecordLength < MaxDiskRecordLength) {
        std::fprintf(stderr, "KALVORN failed, data record contains an invalid number of sectors\n");
        endProcess(ExitFatal);
    }
    refuseOversizedRecordArea(header);
    uint8_t* record = allocateRecordArea(header.dataRecordLength, stream.form);
    if (record == nullptr) endProcess(ExitFatal);
    readStreamRecord(header, record);
    const RecordHead head = decodeRecordHead(record);
    if (head.recordId != DiskRecordId) {
        std::fprintf(stderr, "KALVORN invalid record (ID=%02X, Size=%u) in stdin, unable to continue\n",
                     static_cast<unsigned>(head.recordId), static_cast<unsigned>(head.recordLength));
        endProcess(ExitFatal);
    }
    const DiskRecordFault fault = decodeDiskRecord(record, head.recordLength, layout);
    if (fault != DiskRecordFault::None) refuseDiskRecord(fault);
    // A header's count saturates from 2^32 sectors on; the size record then
    // holds the true one.
    if (stream.sectorCount != layout->diskSectors) refuseDiskRecord(DiskRecordFault::WrongSize);
    // The form must also be the one this disk size calls for, since it decides how the heads of
    // all later records are decoded.
    if (streamFormFor(layout->diskSectors) != stream.form) refuseDiskRecord(DiskRecordFault::WrongSize);
    // The area still holds the disk record here and passes to the caller; the next record read
    // into it overwrites that, but `layout` has been filled by then.
    return record;
}

void openDiskStream(DiskInfo& disk, DiskStreamInput& input) {
    input.whole = wholeDiskEntry(disk);
    const StreamLayout stream = readStreamHeader(input.header);
    input.form = stream.form;
    input.record = readDiskStreamStart(input.header, stream, &input.layout);
}

void printDiskSummary(uint64_t sectors, uint32_t sectorSize, uint8_t tableKind) {
    std::fprintf(stderr, "%s sectors", groupedNumber(sectors).text);
    // Sectors count as 512-byte units whatever `sectorSize` says: 2048 of them give 1048576 bytes
    // on a disk with 4096-byte sectors too.
    std::fprintf(stderr, " (%s bytes), %u-byte sectors, table %s\n", groupedNumber(sectors * BytesPerSector).text,
                 static_cast<unsigned>(sectorSize), tableKindName(tableKind));
}

void printDiskPartitions(const DiskLayout& layout, const char* indent) {
    for (uint16_t i = 0; i < layout.partitionCount; ++i) {
        const DiskPartition& p = layout.partitions[i];
        if (p.area == static_cast<uint8_t>(PartitionArea::Extended)) {
            printPartitionLine(indent, p.number, p.firstSector, p.sectorCount, "extended");
            continue;
        }
        char what[64] = {};
        const auto fileSystem = printableText(p.fileSystem);
        // snprintf cuts the text to the 63 characters that fit and still ends it with a zero.
        std::snprintf(what, sizeof what, "%s, %s", p.fileSystem[0] != '\0' ? fileSystem.text : "no file system",
                      p.carried == Carried::UsedSectors ? "the sectors in use" : "every sector");
        printPartitionLine(indent, p.number, p.firstSector, p.sectorCount, what);
    }
}

void printDiskPartitions(const DiskInfo& disk, const char* indent) {
    for (unsigned n = 1; n <= ThePartitionTable.count; ++n) {
        const PartitionEntry& entry = partitionEntry(n);
        // The table spans disks and is matched by address, so `disk` must be the very object the
        // entries point to; a copy would list nothing. Empty entries are left out, as they have no
        // last sector to print.
        if (entry.disk != &disk || entry.sectorCount == 0 || entry.area == PartitionArea::Extended) continue;
        printPartitionLine(indent, entry.number, entry.startLinear, entry.sectorCount,
                           printableText(entry.description).text);
    }
}
