// Which tracks of a partition READUSED streams: the map of the file system
// found in it, read by KALVORN itself or by the platform's libraries, or
// none, and then every track goes out as READ sends it.
#pragma once

#include "common/run_control.h"
#include "partitions/partition_table.h"
#include "platform/os2.h"
#include "usage/piece_map.h"

struct PartitionUsage {
    // One bit for every track of the partition; usedPieces is nullptr when
    // there is no map to trust and every track is streamed.
    PieceMap map;
    char fileSystem[FileSystemNameLength];  // empty when none was recognised
    char reason[FileSystemReasonLength];    // why there is no map
};

// The pieces are READ's: sectorsPerTrack sectors from the partition's
// first. Reads of the partition go through its sector reads, whose errors
// are reported as any read's; a map that cannot be read is no map.
MAY_END_RUN PartitionUsage findPartitionUsage(const PartitionEntry& entry, uint32_t sectorsPerTrack);
