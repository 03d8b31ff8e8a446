// The start of a disk stream as its readers take it: the header and the
// disk record behind it.
#pragma once

#include "common/run_control.h"
#include "disk/disk_table.h"
#include "partitions/partition_table.h"
#include "stream/records.h"

// WRITE and COMPARE: a stream of a whole disk is refused with one line
// naming the command that takes it, exit 12.
MAY_END_RUN void refuseDiskStream(const StreamHeader& header, const char* diskCommand);

// WRITEDISK, COMPAREDISK and IDENTIFY, once the header has arrived: a
// stream of one partition is refused, and so is a record length that cannot
// hold a track or the disk record; then the disk record is read and
// decoded, or refused. Answers the record area the rest of the stream is read into.
// The size the header (or the size record after it) tells must be the disk
// record's.
MAY_END_RUN uint8_t* readDiskStreamStart(const StreamHeader& header, const StreamLayout& stream, DiskLayout* layout);

// A disk stream on standard input as WRITEDISK and COMPAREDISK take it to a
// disk: the whole disk as one entry, the header and the disk record, and the
// record area the rest of the stream is read into.
struct DiskStreamInput {
    PartitionEntry whole;
    StreamHeader header;
    StreamForm form;
    DiskLayout layout;
    uint8_t* record;
};

// Reads the header and disk record of the stream for `disk`, as
// readStreamHeader and readDiskStreamStart do.
MAY_END_RUN void openDiskStream(DiskInfo& disk, DiskStreamInput& input);

// One line for each partition of a disk record: "<indent>Partition n ...".
void printDiskPartitions(const DiskLayout& layout, const char* indent);

// One line for each partition discovery found on the disk, in the same form.
void printDiskPartitions(const DiskInfo& disk, const char* indent);

// "1,234,567 sectors (631 MB), 512-byte sectors, GPT"
void printDiskSummary(uint64_t sectors, uint32_t sectorSize, uint8_t tableKind);
