// The README's recipes for the backup stores, run as they stand on a local
// repository: a full stream stored, verified and restored from the store,
// and the nightly pattern of a differential against the stored full one.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/roundtrip_fixture.h"
#include "tests/support/harness.h"
#include "tests/support/kalvorn_texts.h"

namespace {

using harness::shellQuoted;
using roundtrip::Alpha;
using roundtrip::Machine;

struct Store {
    const char* name;
    const char* tool;
    // Shell lines with $K for kalvorn and $R for the repository.
    const char* init;
    const char* storeFull;  // READUSED=2 into the store
    const char* fromFull;   // the full stream out of the store, on stdout
    const char* storeDiff;  // the nightly READDIFF=2 into the store
    const char* fromDiff;   // the differential out of the store
};

void PrintTo(const Store& s, std::ostream* os) { *os << s.name; }

class BackupStores : public testing::TestWithParam<Store> {
protected:
    // Runs `line` with bash and pipefail, so a kalvorn that fails fails it.
    harness::RunResult shell(const std::string& line) {
        const std::map<std::string, std::string> env = {
            {"K", harness::kalvornPath()},
            {"R", dir.file("repo")},
            {"KALVORN_MACHINE", m.machineFile},
            {"RESTIC_PASSWORD", "kalvorn-test"},
            {"RESTIC_CACHE_DIR", dir.file("restic-cache")},
            {"BORG_BASE_DIR", dir.file("borg-base")},
            {"BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", "yes"},
            {"BORG_RELOCATED_REPO_ACCESS_IS_OK", "yes"},
            {"TMP", dir.path()},
        };
        return harness::runShell("cd " + shellQuoted(dir.path()) + " && bash -o pipefail -c " + shellQuoted(line),
                                 env);
    }

    harness::TempDir dir;
    Machine m;
};

TEST_P(BackupStores, FullAndNightlyDifferentialComeBackWhole) {
    const Store& s = GetParam();
    if (!harness::haveTool(s.tool)) GTEST_SKIP() << "needs " << s.tool << " on PATH";
    roundtrip::withKeys(m, "[80]");
    ASSERT_EQ(shell(s.init).exitCode, 0);

    const harness::RunResult stored = shell(s.storeFull);
    ASSERT_EQ(stored.exitCode, 0) << stored.err;
    const harness::RunResult verified = shell(std::string(s.fromFull) + " | $K COMPARE=2");
    EXPECT_TRUE(harness::endsWith(verified.err, texts::comparisonComplete(0))) << verified.err;
    EXPECT_EQ(verified.exitCode, 0);

    // A change, and the night's differential against the stored full one.
    fixture::writeBytes(m.image, (uint64_t{Alpha.start} + 200) * fixture::SectorSize, {1, 2, 3, 4});
    const std::string changed = roundtrip::partitionBytes(m.image, Alpha);
    const harness::RunResult night = shell(s.storeDiff);
    ASSERT_EQ(night.exitCode, 0) << night.err;
    EXPECT_NE(night.err.find("KALVORN 1 tracks differ from the backup of 21/12/94 at 09:05"), std::string::npos)
        << night.err;

    const std::string chain = std::string("(") + s.fromFull + "; " + s.fromDiff + ")";
    EXPECT_EQ(shell(std::string(s.fromFull) + " | $K COMPARE=2").exitCode, 4);
    const harness::RunResult chained = shell(chain + " | $K COMPARE=2");
    EXPECT_TRUE(harness::endsWith(chained.err, texts::comparisonComplete(0))) << chained.err;
    EXPECT_EQ(chained.exitCode, 0);

    roundtrip::zeroSectors(m.image, Alpha.start, Alpha.sectors);
    const harness::RunResult written = shell(chain + " | $K WRITE=2");
    EXPECT_TRUE(harness::endsWith(written.err, texts::Complete)) << written.err;
    EXPECT_EQ(written.exitCode, 0);
    EXPECT_TRUE(roundtrip::partitionBytes(m.image, Alpha) == changed);

    // The full stream alone restores what it held.
    roundtrip::zeroSectors(m.image, Alpha.start, Alpha.sectors);
    EXPECT_EQ(shell(std::string(s.fromFull) + " | $K WRITE=2").exitCode, 0);
    EXPECT_EQ(shell(std::string(s.fromFull) + " | $K COMPARE=2").exitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Recipes, BackupStores,
    testing::Values(
        Store{"restic", "restic", "restic -r \"$R\" init -q",
              "$K READUSED=2 | restic -r \"$R\" backup -q --stdin --stdin-filename part2.kvn --tag full",
              "restic -r \"$R\" dump --tag full latest part2.kvn",
              "restic -r \"$R\" dump --tag full latest part2.kvn | $K READDIFF=2 | restic -r \"$R\" backup -q --stdin "
              "--stdin-filename part2.diff.kvn --tag diff",
              "restic -r \"$R\" dump --tag diff latest part2.diff.kvn"},
        // borg holds the repository's lock while it writes: the full stream
        // comes out of it before the pipe that stores the differential.
        Store{"borg", "borg", "borg init -e none \"$R\"", "$K READUSED=2 | borg create \"$R\"::full -",
              "borg extract --stdout \"$R\"::full",
              "borg extract --stdout \"$R\"::full > full.kvn && $K READDIFF=2 < full.kvn | borg create \"$R\"::diff - "
              "&& rm full.kvn",
              "borg extract --stdout \"$R\"::diff"}),
    [](const testing::TestParamInfo<Store>& info) { return std::string(info.param.name); });

}  // namespace
