/*
 * Lets a partition of up to 4294967295 sectors pass and ends the run for a larger one, after
 * reporting its size in bytes.
 */
#include "stream/stream_limit.h"

#include <cstdio>

#include "common/run_control.h"
#include "report/formatting.h"

bool fitsBackupStream(const PartitionEntry& entry) { return entry.sectorCount <= MaxStreamSectors; }

void refuseUnstreamablePartition(const PartitionEntry& entry) {
    if (fitsBackupStream(entry)) return;
    const double bytes = static_cast<double>(entry.sectorCount) * 512;
    // The precision stops the name at its field's size, so a name filling it needs no terminating
    // null.
    std::fprintf(stderr,
                 "KALVORN Partition %u%s%.*s%s is %s bytes, too large for a backup stream, which holds less than "
                 "2 TiB\n",
                 static_cast<unsigned>(entry.number), entry.name[0] != '\0' ? " (" : "",
                 static_cast<int>(sizeof entry.name), entry.name, entry.name[0] != '\0' ? ")" : "",
                 formatGroupedNumber(bytes));
    endProcess(ExitFatal);
}
