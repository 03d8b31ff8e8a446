// A disk as a disk stream carries it: the one entry that numbers its sectors
// from the first, the partitions on it, and what of it is sent whole.
#pragma once

#include <cstdint>

#include "common/run_control.h"
#include "disk/disk_table.h"
#include "partitions/partition_table.h"
#include "stream/records.h"

// The whole disk as one entry: its sectors counted from the disk's first,
// read and written through the same track requests as a partition's.
PartitionEntry wholeDiskEntry(DiskInfo& disk);

// A stretch of the disk a disk stream carries in one way. Stretches lie in
// order and never overlap; what lies between them is unallocated.
struct DiskStretch {
    uint64_t first;
    uint64_t end;  // one past the last sector
    // The partition whose sectors these are; nullptr for sectors sent
    // whole: those before the first partition, an extended boot record's
    // track, a GPT's backup entries and header.
    const PartitionEntry* partition;
};

struct DiskPlan {
    uint16_t count;
    DiskStretch stretches[2 * MaxPartitions + 2];
    // A GPT's backup entries and header, which run to the disk's last
    // sector; both 0 without a GPT.
    uint64_t backupTableFirst;
    uint32_t backupTableSectors;
};

// What discovery found on the disk, with the GPT's primary header read
// through `whole` for where its backup lies.
MAY_END_RUN void planDisk(DiskInfo& disk, const PartitionEntry& whole, DiskPlan* plan);

// The disk's size, sector size, table and partitions as a disk record
// tells them: the partitions of the plan in its order, every one carried
// whole (the backup sets how), then the extended partitions.
void describeDisk(const DiskInfo& disk, const DiskPlan& plan, DiskLayout* layout);

// After a restore onto a disk of another size than the stream's: the GPT's
// backup entries and header written at the disk's end and the primary
// header made to name them, as the stream's backup could not be placed
// there; the protective MBR's slot made to cover the disk. 0, or 4 when the
// primary header on the disk is not sound (reported).
MAY_END_RUN uint16_t moveGptToDiskEnd(const PartitionEntry& whole);

// The last sector, counted in the disk's own sectors, of any partition in
// the layout; 0 for none.
uint64_t lastPartitionLba(const DiskLayout& layout);
