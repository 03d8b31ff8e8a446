// The stretches of a map's pieces in use that are asked for ahead of the
// reads: joined where they touch, clipped at the map's and the disk's end,
// and no more of them than the budget needs.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "pieces_ahead.h"

namespace {

using platform::ByteRun;
using platform::PiecesInUse;

struct AheadCase {
    const char* name;
    uint64_t from;
    uint64_t diskEnd;
    uint64_t budget;
    std::vector<ByteRun> runs;
    uint64_t walkedTo;
};

TEST(PiecesAhead, GivesTheStretchesInUseUpToTheBudget) {
    // Twelve pieces of 100 bytes from byte 1000; in use: 0, 1, 4, 5, 6, 9 and 11.
    const PiecesInUse map = {1000, 100, 12, {0x73, 0x0A}};
    constexpr uint64_t Far = 1 << 20;
    const AheadCase cases[] = {
        {"the whole map", 1000, Far, Far, {{1000, 1200}, {1400, 1700}, {1900, 2000}, {2100, 2200}}, 2200},
        {"from inside a piece", 1050, Far, Far, {{1050, 1200}, {1400, 1700}, {1900, 2000}, {2100, 2200}}, 2200},
        {"from a free piece", 1230, Far, Far, {{1400, 1700}, {1900, 2000}, {2100, 2200}}, 2200},
        {"the budget ends inside a stretch", 1000, Far, 150, {{1000, 1200}}, 1200},
        {"the budget reaches past a gap", 1000, Far, 250, {{1000, 1200}, {1400, 1500}}, 1500},
        {"free pieces before the budget is spent are walked", 1700, Far, 100, {{1900, 2000}}, 2000},
        {"the disk ends inside the last piece", 1800, 2150, Far, {{1900, 2000}, {2100, 2150}}, 2150},
        {"the disk ends before the map", 1000, 1450, Far, {{1000, 1200}, {1400, 1450}}, 1450},
        {"at the map's end", 2200, Far, Far, {}, 2200},
        {"before the map", 500, Far, Far, {}, 500},
        {"no budget", 1000, Far, 0, {}, 1000},
    };
    for (const AheadCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ByteRun> runs;
        EXPECT_EQ(platform::piecesAhead(map, c.from, c.diskEnd, c.budget, &runs), c.walkedTo);
        ASSERT_EQ(runs.size(), c.runs.size());
        for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].from, c.runs[i].from) << "run " << i;
            EXPECT_EQ(runs[i].to, c.runs[i].to) << "run " << i;
        }
    }
}

// A walk that goes on where the last one stopped asks for every piece in
// use once, however small the budget of each walk.
TEST(PiecesAhead, WalksInStepsCoverEveryPieceInUseOnce) {
    const PiecesInUse map = {0, 512, 20, {0xF1, 0x0F, 0x09}};
    std::vector<ByteRun> runs;
    uint64_t at = 0;
    for (int step = 0; step < 100 && at < 20 * 512; ++step) at = platform::piecesAhead(map, at, 1 << 20, 700, &runs);
    EXPECT_EQ(at, 20u * 512);
    const std::vector<ByteRun> want = {{0, 512}, {2048, 6144}, {8192, 8704}, {9728, 10240}};
    ASSERT_EQ(runs.size(), want.size());
    for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].from, want[i].from) << "run " << i;
        EXPECT_EQ(runs[i].to, want[i].to) << "run " << i;
    }
}

}  // namespace
