#include "stream/mount_check.h"

#include <cstdio>

#include "common/printable.h"
#include "common/run_control.h"
#include "platform/os2.h"

namespace {

// The sectors that the command can touch: from the entry's first sector,
// as many as it counts. The master boot record's entry counts none, and
// neither READ nor WRITE moves a sector of it, so it is never in use here.
// A mount table that cannot be read gives no lines: the check only adds
// information and is no reason to stop.
bool mountsOn(const PartitionEntry& entry, MountedRanges* mounts) {
    return DosQueryMountedRanges(entry.disk->number, entry.startLinear, entry.sectorCount, mounts) == NO_ERROR;
}

}  // namespace

void checkMountedDestination(const PartitionEntry& entry) {
    MountedRanges mounts;
    if (!mountsOn(entry, &mounts)) return;
    bool readWrite = false;
    for (ULONG i = 0; i < mounts.count; ++i) {
        std::fprintf(stderr, "KALVORN Warning, the destination partition is in use: mounted on %s (%s)\n",
                     printableText(mounts.mounts[i].mountPoint).text,
                     mounts.mounts[i].readWrite ? "read-write" : "read-only");
        readWrite = readWrite || mounts.mounts[i].readWrite;
    }
    // A file system that goes on writing its own blocks over the restored
    // ones leaves neither intact.
    if (readWrite) {
        std::fprintf(stderr, "KALVORN Processing terminated, unmount the destination first\n");
        endProcess(ExitFatal);
    }
}

uint16_t reportMountedSource(const PartitionEntry& entry) {
    MountedRanges mounts;
    if (!mountsOn(entry, &mounts)) return StatusDone;
    uint16_t status = StatusDone;
    for (ULONG i = 0; i < mounts.count; ++i) {
        if (!mounts.mounts[i].readWrite) continue;
        std::fprintf(stderr,
                     "KALVORN Warning, partition %u is mounted read-write on %s; its contents may change while they "
                     "are read\n",
                     static_cast<unsigned>(entry.number), printableText(mounts.mounts[i].mountPoint).text);
        status = StatusWarning;
    }
    if (status == StatusWarning) ReturnCode = StatusWarning;
    return status;
}

void refuseReadWriteSource(const PartitionEntry& entry) {
    MountedRanges mounts;
    if (!mountsOn(entry, &mounts)) return;
    for (ULONG i = 0; i < mounts.count; ++i) {
        if (!mounts.mounts[i].readWrite) continue;
        std::fprintf(stderr,
                     "KALVORN Partition %u is mounted read-write on %s; unmount it or mount it read-only, since its "
                     "map of sectors in use changes while it is read\n",
                     static_cast<unsigned>(entry.number), printableText(mounts.mounts[i].mountPoint).text);
        endProcess(ExitFatal);
    }
}
