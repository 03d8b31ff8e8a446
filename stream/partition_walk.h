// The one walk over a partition's tracks that every stream read from a disk
// is made of: READ sends every track, READUSED only the tracks in use, with
// a free-range record for each run of the others.
#pragma once

#include <cstdint>

#include "common/run_control.h"
#include "partitions/partition_table.h"
#include "stream/differential.h"
#include "stream/records.h"
#include "usage/piece_map.h"

struct PartitionWalk {
    const PartitionEntry* entry;
    uint32_t sectorsPerTrack;  // the sectors of each record but the last
    const PieceMap* map;       // the tracks in use; nullptr: every track goes out
    StreamForm form;
    // Added to every record's first sector: 0 in a stream of the partition
    // alone, its place in a stream that holds more than the partition.
    uint64_t recordBase;
    // dataRecordHeadLength(form) and a track, from allocateRecordArea, and
    // declared the pass-through area for its sector data (not for a
    // differential, which compares them first).
    uint8_t* record;
    // A differential's full backup: a track in use goes out only where it
    // differs from the base's, a track out of use as a free range only where
    // the base held it. nullptr for every other stream.
    BaseInput* base = nullptr;
};

// Writes the partition's records to standard output, tracks that cannot be
// read left out as reported below it; no header and no end record.
MAY_END_RUN void walkPartition(const PartitionWalk& walk);

// Writes one record whole to standard output; a failed or short write ends
// the run with 12.
MAY_END_RUN void writeStreamBytes(const void* bytes, uint32_t length);
