// The sectors a stream's records covered, in 64-bit ranges: overlaps and
// repeats count once, and nothing past the partition counts at all.
#include <cstdint>
#include <map>

#include <gtest/gtest.h>

#include "stream/coverage.h"

namespace {

constexpr uint64_t TwoTo32 = uint64_t{1} << 32;

TEST(SectorCoverage, RangesPastSector2To32MergeAndCountOnce) {
    struct Step {
        uint64_t first;
        uint64_t count;
    };
    struct Case {
        const char* what;
        uint64_t partitionSectors;
        std::initializer_list<Step> steps;
        std::map<uint64_t, uint64_t> ranges;
    };
    constexpr uint64_t Big = 3 * TwoTo32;
    const Case cases[] = {
        {"in order across 2^32", Big, {{TwoTo32 - 63, 63}, {TwoTo32, 63}}, {{TwoTo32 - 63, TwoTo32 + 63}}},
        // Cut to 32 bits the second would land on sectors 0 to 62.
        {"two apart by 2^32", Big, {{0, 63}, {TwoTo32, 63}}, {{0, 63}, {TwoTo32, TwoTo32 + 63}}},
        {"a repeat counts once", Big, {{TwoTo32, 63}, {TwoTo32, 63}}, {{TwoTo32, TwoTo32 + 63}}},
        {"a free range of more than 2^32 sectors", Big, {{5, 2 * TwoTo32}}, {{5, 5 + 2 * TwoTo32}}},
        {"cut at the partition's end", Big, {{Big - 10, 63}}, {{Big - 10, Big}}},
        // A sum of first and count would wrap to sector 9.
        {"a count that would wrap", Big, {{10, UINT64_MAX}}, {{10, Big}}},
        {"a first sector past the end", Big, {{Big, 1}, {UINT64_MAX, 2}}, {}},
        {"an overlap joins two ranges", Big, {{0, 10}, {20, 10}, {5, 20}}, {{0, 30}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SectorCoverage coverage;
        for (const Step& s : c.steps) coverSectors(coverage, s.first, s.count, c.partitionSectors);
        EXPECT_EQ(coverage.ranges, c.ranges);
        uint64_t covered = 0;
        for (const auto& [from, to] : c.ranges) covered += to - from;
        EXPECT_EQ(coverage.covered, covered);
    }
}

}  // namespace
