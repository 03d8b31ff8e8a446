// The sectors of a partition that a stream's records covered. A stream READ
// made covers every sector once, in order; one that lost a track, or was cut
// or crafted, leaves some out, and a verification or restore that calls
// itself done must say so.
#pragma once

#include <cstdint>
#include <map>

#include "stream/records.h"

// Disjoint, non-adjacent ranges of sectors, first sector to the sector past
// the last; in-order records grow the last range, so a whole stream is one.
struct SectorCoverage {
    std::map<uint64_t, uint64_t> ranges;
    uint64_t covered = 0;  // sectors in all ranges
};

// Adds sectors [first, first + count) cut to the partition's `partitionSectors`;
// overlapping and repeated records count each sector once.
void coverSectors(SectorCoverage& coverage, uint64_t first, uint64_t count, uint64_t partitionSectors);

// When some of the partition's sectors were not covered: one warning line,
// "...; %s were <leftWhat>", and ReturnCode 4. Nothing when all were.
void reportUncoveredSectors(const SectorCoverage& coverage, uint64_t partitionSectors, const char* leftWhat);

// A free-range record of `recordLength` bytes: its sectors are covered when
// it passes checkFreeRangeRecord at `reach`, and the fault is answered for
// the command to refuse in its own words.
RecordFault coverFreeRange(SectorCoverage& coverage, const uint8_t* record, uint32_t recordLength,
                           uint64_t partitionSectors, PartitionReach reach, StreamForm form);
