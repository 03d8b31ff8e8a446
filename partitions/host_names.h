// What the host calls a row of the partition table: the kernel's number and
// node for its partition, its PARTUUID as blkid prints it, and the file
// system's TYPE and LABEL as libblkid reads them.
#pragma once

#include "platform/os2.h"

constexpr unsigned PartUuidTextBytes = 40;

struct HostNames {
    bool diskRow;  // the row of a disk's master boot record: its first
    // 0 where the kernel gives the row no partition: a disk's boot record,
    // the links of an extended chain.
    unsigned kernelNumber;
    char device[CCHMAXPATH];      // its /dev node; empty on an image file or where the kernel has none
    char partUuid[PartUuidTextBytes];  // empty where there is none
    bool hasFileSystem;           // libblkid found one; then type is set and label may be empty
    char fsType[VolumeTypeBytes];
    char label[VolumeLabelBytes];
};

// The names of row `number` (1 to the count). With probeFileSystem the
// file system is looked for too (libblkid reads the partition), in the rows
// that can hold one: not the boot records.
void findHostNames(unsigned number, HostNames* names, bool probeFileSystem);
