#include "stream/mount_check.h"

#include <cstdio>

#include "common/printable.h"
#include "common/run_control.h"
#include "platform/os2.h"

namespace {

// What uses the sectors that the command can touch: from the entry's first
// sector, as many as it counts. The master boot record's entry counts none,
// and neither READ nor WRITE moves a sector of it, so it is never in use
// here. A mount or device table that cannot be read gives no lines: the
// check only adds information and is no reason to stop.
struct InUse {
    MountedRanges mounts;
    HeldRanges held;
};

const InUse& inUseOf(const PartitionEntry& entry) {
    static InUse use;
    if (DosQueryMountedRanges(entry.disk->number, entry.startLinear, entry.sectorCount, &use.mounts) != NO_ERROR) {
        use.mounts.count = 0;
    }
    if (DosQueryHeldRanges(entry.disk->number, entry.startLinear, entry.sectorCount, &use.held) != NO_ERROR) {
        use.held.count = 0;
    }
    return use;
}

// " and mounted on /mnt (read-write)", or nothing for a holder not mounted.
void printHolderMount(const HeldRange& held) {
    if (!held.mounted) return;
    std::fprintf(stderr, ", mounted on %s (%s)", printableText(held.mountPoint).text,
                 held.readWrite ? "read-write" : "read-only");
}

// A source that another device holds may change under the read: one line
// for each holder; true when there was one.
bool warnOfHolders(const PartitionEntry& entry, const InUse& use) {
    for (ULONG i = 0; i < use.held.count; ++i) {
        std::fprintf(stderr, "KALVORN Warning, partition %u is held by %s", static_cast<unsigned>(entry.number),
                     printableText(use.held.held[i].holder).text);
        printHolderMount(use.held.held[i]);
        std::fputs("; its contents may change while they are read\n", stderr);
    }
    return use.held.count > 0;
}

}  // namespace

void checkMountedDestination(const PartitionEntry& entry) {
    const InUse& use = inUseOf(entry);
    bool readWrite = false;
    for (ULONG i = 0; i < use.mounts.count; ++i) {
        std::fprintf(stderr, "KALVORN Warning, the destination partition is in use: mounted on %s (%s)\n",
                     printableText(use.mounts.mounts[i].mountPoint).text,
                     use.mounts.mounts[i].readWrite ? "read-write" : "read-only");
        readWrite = readWrite || use.mounts.mounts[i].readWrite;
    }
    for (ULONG i = 0; i < use.held.count; ++i) {
        std::fprintf(stderr, "KALVORN Warning, the destination partition is in use: held by %s",
                     printableText(use.held.held[i].holder).text);
        printHolderMount(use.held.held[i]);
        std::fputc('\n', stderr);
    }
    // A file system that goes on writing its own blocks over the restored
    // ones leaves neither intact; a device that holds the sectors (an open
    // LUKS mapping, an active LVM volume, a running array) writes them
    // whenever it likes, mounted or not.
    if (use.held.count > 0) {
        std::fprintf(stderr, "KALVORN Processing terminated, stop what holds the destination first\n");
        endProcess(ExitFatal);
    }
    if (readWrite) {
        std::fprintf(stderr, "KALVORN Processing terminated, unmount the destination first\n");
        endProcess(ExitFatal);
    }
}

uint16_t reportMountedSource(const PartitionEntry& entry) {
    const InUse& use = inUseOf(entry);
    uint16_t status = StatusDone;
    for (ULONG i = 0; i < use.mounts.count; ++i) {
        if (!use.mounts.mounts[i].readWrite) continue;
        std::fprintf(stderr,
                     "KALVORN Warning, partition %u is mounted read-write on %s; its contents may change while they "
                     "are read\n",
                     static_cast<unsigned>(entry.number), printableText(use.mounts.mounts[i].mountPoint).text);
        status = StatusWarning;
    }
    if (warnOfHolders(entry, use)) status = StatusWarning;
    if (status == StatusWarning) ReturnCode = StatusWarning;
    return status;
}

void refuseReadWriteSource(const PartitionEntry& entry) {
    const InUse& use = inUseOf(entry);
    for (ULONG i = 0; i < use.mounts.count; ++i) {
        if (!use.mounts.mounts[i].readWrite) continue;
        std::fprintf(stderr,
                     "KALVORN Partition %u is mounted read-write on %s; unmount it or mount it read-only, since its "
                     "map of sectors in use changes while it is read\n",
                     static_cast<unsigned>(entry.number), printableText(use.mounts.mounts[i].mountPoint).text);
        endProcess(ExitFatal);
    }
    for (ULONG i = 0; i < use.held.count; ++i) {
        const HeldRange& held = use.held.held[i];
        if (!held.readWrite) continue;
        std::fprintf(stderr,
                     "KALVORN Partition %u is held by %s, mounted read-write on %s; unmount it or mount it read-only, "
                     "since its map of sectors in use changes while it is read\n",
                     static_cast<unsigned>(entry.number), printableText(held.holder).text,
                     printableText(held.mountPoint).text);
        endProcess(ExitFatal);
    }
    // Held but not written through the holder's file system: read, with a word.
    if (warnOfHolders(entry, use)) ReturnCode = StatusWarning;
}
