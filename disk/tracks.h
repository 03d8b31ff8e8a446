// Track-by-track transfers with the per-disk error policy.
#pragma once

#include <cstdint>

#include "common/run_control.h"
#include "disk/disk_table.h"

constexpr uint32_t MaxDiskErrors = 100;

// Both answer 0 (every sector transferred) or 4 (reported, ReturnCode 4), or
// end the process with 12 at a disk's 101st counted error. After a 4 the
// disk's lastFailureUncounted tells a system error from a counted one or a
// sector off the disk.
MAY_END_RUN uint16_t readTracks(DiskInfo& disk, uint16_t cylinder, uint16_t head, uint16_t firstSector,
                                uint16_t sectorCount, void* buffer);
MAY_END_RUN uint16_t writeTracks(DiskInfo& disk, uint16_t cylinder, uint16_t head, uint16_t firstSector,
                                 uint16_t sectorCount, const void* buffer);
