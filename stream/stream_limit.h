// What a backup stream can carry: its sector numbers, sector counts and
// record first sectors are 32 bits wide, so a partition of 2^32 sectors
// (2 TiB) or more has no stream.
#pragma once

#include <cstdint>

#include "partitions/partition_table.h"

constexpr uint64_t MaxStreamSectors = 0xFFFFFFFF;

// Whether every sector of the partition can be named in a stream.
bool fitsBackupStream(const PartitionEntry& entry);

// READ, COMPARE and WRITE call this before anything else: a partition too
// large for the stream is refused with one line, exit 12, before standard
// input is read, standard output written or the disk touched.
MAY_END_RUN void refuseUnstreamablePartition(const PartitionEntry& entry);
