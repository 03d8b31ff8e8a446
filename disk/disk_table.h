// The table of physical disks: handles and geometry.
#pragma once

#include <cstdint>

#include "platform/os2.h"

constexpr uint16_t MaxDisks = 20;

struct DiskGeometry {
    uint16_t cylinders;
    uint16_t heads;
    uint16_t sectorsPerTrack;
};

// The partition table that discovery went by on a disk.
enum class TableKind : uint8_t { None = 0, Mbr = 1, Gpt = 2 };

struct DiskInfo {
    uint16_t number;  // 1-based physical disk number
    DiskGeometry geometry;
    uint16_t bytesPerSector;  // always 512: the unit of every transfer, record and count
    // The sector size of the disk's own numbering (512, or 4096 on a 4Kn
    // drive): what the numbers of its partition table count.
    uint32_t logicalSectorSize;
    uint64_t totalSectors;    // 512-byte sectors on the disk; the cylinders may round it up
    uint32_t ioctlHandle;     // 0: no handle held
    TRACKLAYOUT trackLayout;
    uint32_t errorCount;      // counted transfer errors, reads and writes together
    // The last failed transfer was a system error (access denied, read-only,
    // busy, full): not the medium, so the next transfer would meet it too.
    bool lastFailureUncounted;
    TableKind tableKind;
};

struct DiskTable {
    DiskInfo disks[MaxDisks];
    uint16_t count;  // disks in use
};

extern DiskTable TheDiskTable;

uint16_t countPhysicalDisks(uint16_t* count);  // 0 or 8
uint16_t openDisk(DiskInfo& disk);             // 0 or 4
uint16_t closeDisk(DiskInfo& disk);            // 0 or 4
uint16_t readDiskGeometry(DiskInfo& disk);     // 0 or 4

// 0 when the disk's logical sectors are 512 or 4096 bytes; otherwise 4,
// reported with ReturnCode 4, and nothing on the disk can be placed.
uint16_t checkLogicalSectorSize(const DiskInfo& disk);
// How many 512-byte sectors one sector of the disk's own numbering holds.
inline uint32_t tableSectorScale(const DiskInfo& disk) { return disk.logicalSectorSize / disk.bytesPerSector; }

// One line "  path: reason" under a failure's block, naming the device and
// the system's reason for the disk's last failed open; nothing when the
// platform knows no reason.
void printDiskFailureReason(const DiskInfo& disk);
