// One reset between runs in one process: everything a run left is gone and
// a second run finds what the first found.
#include <gtest/gtest.h>

#include <string>

#include "app/run_state.h"
#include "common/storage.h"
#include "tests/unit/disk_test_machine.h"

namespace {

using disktest::MachineBuilder;
using disktest::stderrOf;
using fixture::slotAt;

const fixture::Geometry G{200, 16, 63};

TEST(RunState, ResetLeavesNothingOfTheRunBehind) {
    harness::TempDir dir;
    MachineBuilder machine(dir);
    const std::string d1 = machine.addDisk(G);
    fixture::writeSector(d1, 0, fixture::bootRecord({slotAt(G, 0x83, 63, 63, 1000), slotAt(G, 0x83, 1071, 1071, 1000)}));
    machine.start();
    ASSERT_EQ(discoverPartitions(), 0);
    ASSERT_EQ(ThePartitionTable.count, 3);
    ASSERT_EQ(ThePartitionTable.generatedNames, 2);
    ASSERT_NE(lastHeapCheckResult, 0);
    DiskInfo& disk = TheDiskTable.disks[0];
    ASSERT_NE(disk.ioctlHandle, 0u);
    ReturnCode = 4;

    resetRunState();
    EXPECT_EQ(ThePartitionTable.count, 0);
    EXPECT_EQ(ThePartitionTable.generatedNames, 0);
    EXPECT_EQ(ThePartitionTable.entries[0], nullptr);
    EXPECT_EQ(TheDiskTable.count, 0);
    EXPECT_EQ(TheDiskTable.disks[0].ioctlHandle, 0u);
    EXPECT_EQ(lastHeapCheckResult, 0);
    EXPECT_EQ(ReturnCode, 0);

    // The same machine again: the same entries, the names counted from 0.
    machine.start();
    const std::string err = stderrOf([] { EXPECT_EQ(discoverPartitions(), 0); });
    EXPECT_EQ(err, "");
    EXPECT_EQ(ThePartitionTable.count, 3);
    EXPECT_STREQ(partitionEntry(2).name, "UNKNOWN_00");
    EXPECT_STREQ(partitionEntry(3).name, "UNKNOWN_01");
    EXPECT_EQ(ReturnCode, 0);
    disktest::stopMachine();
}

}  // namespace
