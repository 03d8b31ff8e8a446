// Tells the operator when a file system is mounted on the sectors of the
// partition about to be read or overwritten, or another device holds them
// (a LUKS mapping, an active LVM volume, an md array). Only what the running
// system reports is seen; nothing is locked.
#pragma once

#include <cstdint>

#include "partitions/partition_table.h"

// WRITE: one line for every mount on the destination, read-write or
// read-only. A read-only mount leaves the decision to the prompt that
// follows, and ReturnCode as it is; a read-write one ends the run with 12,
// and so does any device that holds the destination's sectors.
MAY_END_RUN void checkMountedDestination(const PartitionEntry& entry);

// READ and COMPARE: one line for every read-write mount on the partition
// and every device that holds it, whose contents may change while they are
// read. 4 (and ReturnCode 4) when there was one, else 0; a read-only mount
// is no reason for a warning.
uint16_t reportMountedSource(const PartitionEntry& entry);

// READUSED: a read-write mount on the partition, or on a device that holds
// it, ends the run with 12; a holder otherwise is warned of, with
// ReturnCode 4. The
// map of sectors in use is taken before the sectors are read, and a block
// the file system allocates in between would be missing from the stream.
MAY_END_RUN void refuseReadWriteSource(const PartitionEntry& entry);
