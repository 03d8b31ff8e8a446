/*
 * Puts the globals of each layer back to their starting values.
 */
#include "app/run_state.h"

#include "common/run_control.h"
#include "common/storage.h"
#include "disk/disk_table.h"
#include "partitions/partition_table.h"
#include "platform/os2.h"
#include "stream/progress.h"

void resetRunState() {
    resetPartitionTable();
    // The assignment only zeroes the entries; it closes no handle.
    TheDiskTable = {};
    resetReadProgress();
    platformForgetRun();
    lastHeapCheckResult = 0;
    ReturnCode = 0;
}
