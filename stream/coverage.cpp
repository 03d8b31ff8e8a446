/*
 * Keeps account of which sectors a stream's records have reached, as half-open ranges in an
 * ordered map with a running total beside them. Data and free-range records both end in the same
 * merge, which keeps the total equal to the summed lengths of the ranges. The closing report
 * therefore needs the total alone and walks no range.
 */
#include "stream/coverage.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "common/run_control.h"
#include "report/formatting.h"

void coverSectors(SectorCoverage& coverage, uint32_t first, uint32_t count, uint32_t partitionSectors) {
    uint64_t from = first;
    uint64_t to = std::min<uint64_t>(uint64_t{first} + count, partitionSectors);
    if (from >= to) return;
    // The range that starts at or before `from`, and every later one that
    // touches [from, to), merge into one.
    auto at = coverage.ranges.upper_bound(from);
    // With [0, 63) held, adding 63 sectors at 63 steps back to it because its end touches 63; the
    // loop takes out its 63 and [0, 126) goes in as 126.
    if (at != coverage.ranges.begin()) {
        auto before = std::prev(at);
        if (before->second >= from) at = before;
    }
    while (at != coverage.ranges.end() && at->first <= to) {
        from = std::min(from, at->first);
        to = std::max(to, at->second);
        coverage.covered -= at->second - at->first;
        at = coverage.ranges.erase(at);
    }
    coverage.ranges.emplace_hint(at, from, to);
    coverage.covered += to - from;
}

void reportUncoveredSectors(const SectorCoverage& coverage, uint32_t partitionSectors, const char* leftWhat) {
    if (coverage.covered >= partitionSectors) return;
    std::fprintf(stderr, "KALVORN Warning, the stream held %s of the %s sectors of the partition; %s were %s\n",
                 groupedNumber(coverage.covered).text, groupedNumber(partitionSectors).text,
                 groupedNumber(partitionSectors - coverage.covered).text, leftWhat);
    ReturnCode = StatusWarning;
}

RecordFault coverFreeRange(SectorCoverage& coverage, const uint8_t* record, uint32_t recordLength,
                           uint32_t partitionSectors, PartitionReach reach) {
    // Checked before anything is added, so a faulty record leaves the coverage as it was.
    const RecordFault fault = checkFreeRangeRecord(record, recordLength, partitionSectors, reach);
    if (fault != RecordFault::None) return fault;
    const DataRecordHead range = decodeDataRecordHead(record);
    coverSectors(coverage, range.firstSector, range.sectorsInRecord, partitionSectors);
    return fault;
}
