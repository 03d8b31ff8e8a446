/*
 * Counts the physical disks, and opens, measures and closes a disk through the DiskInfo its caller
 * supplies. The disk's number must be set before openDisk, which stores the handle that
 * readDiskGeometry and closeDisk use; checkLogicalSectorSize in turn relies on the size
 * readDiskGeometry stored. A failed operation is printed on stderr, sets ReturnCode and comes back
 * as a status, so the caller decides whether the run goes on.
 */
#include "disk/disk_table.h"

#include <cstdio>

#include "common/printable.h"
#include "common/run_control.h"

DiskTable TheDiskTable = {};

namespace {

void printAccessBlock() {
    std::fputs("  Possible reasons\n", stderr);
    std::fputs("    1. Disk is locked by another process\n", stderr);
    std::fputs("    2. System Error\n", stderr);
    std::fputs("  Action\n", stderr);
    std::fputs("    Processing terminated\n", stderr);
}

// The track-layout packet has room for 64 sectors, and a disk without heads
// or sectors cannot be addressed at all.
bool geometryIsAddressable(const DEVICEPARAMETERBLOCK& block) {
    return block.cHeads != 0 && block.cSectorsPerTrack != 0 && block.cSectorsPerTrack <= TrackTableSize;
}

}  // namespace

// On failure *count is 0 and the status is StatusStop with ReturnCode 12, where a failure of a
// single disk gives only a warning of 4.
uint16_t countPhysicalDisks(uint16_t* count) {
    *count = 0;
    USHORT reported = 0;
    const APIRET rc = DosPhysicalDisk(INFO_COUNT_PARTITIONABLE_DISKS, &reported, sizeof reported, nullptr, 0);
    if (rc != NO_ERROR) {
        std::fprintf(stderr, "KALVORN Unable to get number of disks installed, DosPhysicalDisk failed with %u\n",
                     static_cast<unsigned>(rc));
        ReturnCode = ExitFatal;
        return StatusStop;
    }
    *count = reported;
    return StatusDone;
}

uint16_t openDisk(DiskInfo& disk) {
    // The longest name, "65535:", takes six characters and its zero.
    char diskName[8];
    const int length = std::snprintf(diskName, sizeof diskName, "%u:", static_cast<unsigned>(disk.number));
    USHORT handle = 0;
    // The length passed includes the terminating zero: for disk 1 the name is "1:" and the length
    // 3.
    const APIRET rc =
        DosPhysicalDisk(INFO_GETIOCTLHANDLE, &handle, sizeof handle, diskName, static_cast<ULONG>(length) + 1);
    if (rc != NO_ERROR) {
        std::fprintf(stderr, "KALVORN Unable to access Disk %u, DosPhysicalDisk failed with %u\n",
                     static_cast<unsigned>(disk.number), static_cast<unsigned>(rc));
        printAccessBlock();
        printDiskFailureReason(disk);
        ReturnCode = StatusWarning;
        return StatusWarning;
    }
    // Stored only on success; a failed open leaves the field as it was.
    disk.ioctlHandle = handle;
    return StatusDone;
}

void printDiskFailureReason(const DiskInfo& disk) {
    char reason[CCHMAXPATH + 128] = {};
    if (DosQueryDiskFailure(disk.number, reason, sizeof reason) != NO_ERROR) return;
    for (char* p = reason; *p != '\0'; ++p) *p = printableByte(*p);
    std::fprintf(stderr, "  %s\n", reason);
}

uint16_t closeDisk(DiskInfo& disk) {
    // The field is 32 bits wide but the call takes a 16-bit handle, so the low half is passed. The
    // entry keeps its ioctlHandle after this call, whatever the result.
    const USHORT handle = static_cast<USHORT>(disk.ioctlHandle & 0xFFFF);
    const APIRET rc = DosPhysicalDisk(INFO_FREEIOCTLHANDLE, nullptr, 0, &handle, sizeof handle);
    if (rc != NO_ERROR) {
        std::fprintf(stderr, "KALVORN Warning, return code %u from DosPhysicalDisk when freeing IOCTL handle\n",
                     static_cast<unsigned>(rc));
        ReturnCode = StatusWarning;
        return StatusWarning;
    }
    return StatusDone;
}

// The entry is written only after both required queries and the geometry check have succeeded, so
// a failed call leaves its earlier values in place.
uint16_t readDiskGeometry(DiskInfo& disk) {
    DEVICEPARAMETERBLOCK block = {};
    UCHAR command = 0;
    const APIRET rc = DosDevIOCtl(disk.ioctlHandle, IOCTL_PHYSICALDISK, PDSK_GETPHYSDEVICEPARAMS, &command,
                                  sizeof command, nullptr, &block, sizeof block, nullptr);
    if (rc != NO_ERROR) {
        std::fprintf(stderr, "KALVORN Unable to access Hard Disk %u, DosDevIOCtl failed with %u\n",
                     static_cast<unsigned>(disk.number), static_cast<unsigned>(rc));
        printAccessBlock();
        ReturnCode = StatusWarning;
        return StatusWarning;
    }
    if (!geometryIsAddressable(block)) {
        std::fprintf(stderr, "KALVORN Unable to use Hard Disk %u, it reports %u heads and %u sectors per track\n",
                     static_cast<unsigned>(disk.number), static_cast<unsigned>(block.cHeads),
                     static_cast<unsigned>(block.cSectorsPerTrack));
        std::fputs("  Possible reasons\n", stderr);
        std::fputs("    1. Disk geometry has no heads, no sectors or more than 64 sectors per track\n", stderr);
        std::fputs("    2. System Error\n", stderr);
        std::fputs("  Action\n", stderr);
        std::fputs("    Processing terminated\n", stderr);
        ReturnCode = StatusWarning;
        return StatusWarning;
    }
    ULONG logicalSectorSize = 0;
    const APIRET sizeRc = DosQueryLogicalSectorSize(disk.ioctlHandle, &logicalSectorSize);
    if (sizeRc != NO_ERROR) {
        std::fprintf(stderr, "KALVORN Unable to access Hard Disk %u, DosQueryLogicalSectorSize failed with %u\n",
                     static_cast<unsigned>(disk.number), static_cast<unsigned>(sizeRc));
        printAccessBlock();
        ReturnCode = StatusWarning;
        return StatusWarning;
    }
    disk.geometry.cylinders = block.cCylinders;
    disk.geometry.heads = block.cHeads;
    disk.geometry.sectorsPerTrack = block.cSectorsPerTrack;
    disk.bytesPerSector = 512;
    // Kept as reported, whatever the size; judging it is left to checkLogicalSectorSize.
    disk.logicalSectorSize = logicalSectorSize;
    // Without the true size the cylinders are all there is.
    uint64_t totalSectors = 0;
    if (DosQueryPhysicalDiskSectors(disk.ioctlHandle, &totalSectors) != NO_ERROR) {
        // Widening the first operand makes the whole product 64-bit. For example, 1024 cylinders,
        // 255 heads and 63 sectors give 16450560 sectors.
        totalSectors = uint64_t{block.cCylinders} * block.cHeads * block.cSectorsPerTrack;
    }
    disk.totalSectors = totalSectors;
    // The count towards the error cap in the track transfers starts afresh each time the geometry
    // is read.
    disk.errorCount = 0;
    // Sector numbers start at 1, so entry 0 describes sector 1. geometryIsAddressable has already
    // held sectorsPerTrack to the table's size, which keeps the index inside it. The track
    // transfers reuse this table and fill in only the address and count for each request.
    for (unsigned i = 0; i < disk.geometry.sectorsPerTrack; ++i) {
        disk.trackLayout.TrackTable[i].usSectorNumber = static_cast<USHORT>(i + 1);
        disk.trackLayout.TrackTable[i].usSectorSize = disk.bytesPerSector;
    }
    return StatusDone;
}

uint16_t checkLogicalSectorSize(const DiskInfo& disk) {
    // With these two sizes tableSectorScale gives 1 or 8, a whole number of 512-byte sectors for
    // each sector of the disk's own numbering.
    if (disk.logicalSectorSize == 512 || disk.logicalSectorSize == 4096) return StatusDone;
    std::fprintf(stderr, "KALVORN Unable to use Hard Disk %u, its sectors are %u bytes; only 512 and 4096 are supported\n",
                 static_cast<unsigned>(disk.number), static_cast<unsigned>(disk.logicalSectorSize));
    ReturnCode = StatusWarning;
    return StatusWarning;
}
