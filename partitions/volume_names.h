// Partition names: volume labels of FAT, FAT32 and HPFS volumes, labels of
// other file systems, GPT names, generated names.
#pragma once

#include <cstdint>

#include "common/run_control.h"

struct PartitionEntry;

uint16_t assignGeneratedName(PartitionEntry& entry, const char* prefix, bool duplicate);  // 0 or 4
// Names a partition that the FAT and HPFS rules below do not label, whatever
// table it came from: the label of its file system where one is found in the
// partition's own sectors (tidied like a FAT label, checked for duplicates),
// else a generated name with `prefix`, or no name for a null prefix.
// Answers 0: a duplicate is reported and the walk goes on.
uint16_t nameFromFileSystem(PartitionEntry& entry, const char* prefix);
PartitionEntry* findEntryByName(const char* text);
// 0 or 4 each.
MAY_END_RUN uint16_t probeFatVolume(PartitionEntry& container, PartitionEntry& entry, unsigned slotIndex);
MAY_END_RUN uint16_t scanRootDirectoryLabel(PartitionEntry& entry);
// The volume serial number in a FAT or HPFS entry's boot sector: at 39, or at
// 67 where a FAT32 parameter block pushes it back.
uint32_t volumeSerialNumber(const PartitionEntry& entry);
MAY_END_RUN uint16_t probeHpfsNtfsVolume(PartitionEntry& container, PartitionEntry& entry,
                                         unsigned slotIndex);  // 0 or 4
// Names a partition that no slot describes (an entry of a GUID partition
// table) by what its first sector holds: a FAT volume's label, else the
// label of another file system as nameFromFileSystem finds it, else
// `givenName` (the table's own name, at most 11 characters, never tested
// for duplicates), else a generated name by the file system found. Sets
// `fsClass` by the contents. 0, or 4 as the FAT probe answers it.
MAY_END_RUN uint16_t nameByContents(PartitionEntry& entry, const char* givenName);
