// Partition names: volume labels of FAT and HPFS volumes, generated names.
#pragma once

#include <cstdint>

struct PartitionEntry;

uint16_t assignGeneratedName(PartitionEntry& entry, const char* prefix, bool duplicate);  // 0 or 4
PartitionEntry* findEntryByName(const char* text);
uint16_t probeFatVolume(PartitionEntry& container, PartitionEntry& entry, unsigned slotIndex);       // 0 or 4
uint16_t scanRootDirectoryLabel(PartitionEntry& entry);                                             // 0 or 4
// The volume serial number in a FAT or HPFS entry's boot sector: at 39, or at
// 67 where a FAT32 parameter block pushes it back.
uint32_t volumeSerialNumber(const PartitionEntry& entry);
uint16_t probeHpfsNtfsVolume(PartitionEntry& container, PartitionEntry& entry, unsigned slotIndex);  // 0 or 4
