// Partition-relative sector numbers turned into physical addresses.
#pragma once

#include <cstdint>

#include "common/run_control.h"

struct PartitionEntry;

struct DiskAddress {
    uint16_t cylinder;
    uint16_t head;
    uint16_t sector;  // 1-based
};

uint16_t mapPartitionSector(const PartitionEntry& entry, uint64_t relativeSector, uint64_t count, DiskAddress* address);
// Reads count sectors at an address that mapPartitionSector gave for the
// entry; for a caller that has mapped already.
MAY_END_RUN uint16_t readSectorsAt(const PartitionEntry& entry, const DiskAddress& address, uint16_t count,
                                   void* buffer);
MAY_END_RUN uint16_t readPartitionSectors(const PartitionEntry& entry, uint64_t relativeSector, uint16_t count,
                                          void* buffer);
MAY_END_RUN uint16_t writePartitionSectors(const PartitionEntry& entry, uint64_t relativeSector, uint16_t count,
                                           const void* buffer);
