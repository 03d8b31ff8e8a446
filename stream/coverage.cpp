/*
 * Keeps account of which sectors of a partition a stream's records held. Ranges go into a map of
 * merged intervals whose total is kept in step, so the closing report only compares one number
 * with the partition's size. Free-range records are checked before they are decoded and added, and
 * a faulty one leaves the coverage as it was.
 */
#include "stream/coverage.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "common/run_control.h"
#include "report/formatting.h"

void coverSectors(SectorCoverage& coverage, uint64_t first, uint64_t count, uint64_t partitionSectors) {
    if (first >= partitionSectors) return;
    uint64_t from = first;
    // Cut to the partition without a sum that could wrap.
    uint64_t to = count > partitionSectors - first ? partitionSectors : first + count;
    if (from >= to) return;
    // The range that starts at or before `from`, and every later one that
    // touches [from, to), merge into one.
    auto at = coverage.ranges.upper_bound(from);
    if (at != coverage.ranges.begin()) {
        auto before = std::prev(at);
        // A range that ends exactly at `from` is taken too, so neighbours never stay apart: with
        // {0: 63} stored, adding 63 sectors at 63 erases that range, takes its 63 off `covered`,
        // and stores {0: 126} with `covered` at 126.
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

void reportUncoveredSectors(const SectorCoverage& coverage, uint64_t partitionSectors, const char* leftWhat) {
    if (coverage.covered >= partitionSectors) return;
    std::fprintf(stderr, "KALVORN Warning, the stream held %s of the %s sectors of the partition; %s were %s\n",
                 groupedNumber(coverage.covered).text, groupedNumber(partitionSectors).text,
                 groupedNumber(partitionSectors - coverage.covered).text, leftWhat);
    ReturnCode = StatusWarning;
}

RecordFault coverFreeRange(SectorCoverage& coverage, const uint8_t* record, uint32_t recordLength,
                           uint64_t partitionSectors, PartitionReach reach, StreamForm form) {
    const RecordFault fault = checkFreeRangeRecord(record, recordLength, partitionSectors, reach, form);
    if (fault != RecordFault::None) return fault;
    const DataRecordHead range = decodeFreeRangeRecord(record, form);
    coverSectors(coverage, range.firstSector, range.sectorsInRecord, partitionSectors);
    return fault;
}
