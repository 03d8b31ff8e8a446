// The discovery walk of a disk whose master boot record protects a GUID
// partition table.
#pragma once

#include <cstdint>

#include "common/run_control.h"
#include "disk/disk_table.h"

// The walk's answer when the disk is to be walked by its master boot record.
constexpr uint16_t StatusNoGuidTable = 32;

// One entry per used slot of the entry array, in array order, from the
// primary table or, when that is damaged, from the backup (reported,
// ReturnCode 4). Entries that do not lie in the usable area are reported and
// skipped (ReturnCode 4) without stopping the walk. Answers 0, 4 (the
// partition table is full, or a label is a duplicate), 8 (no storage), or
// StatusNoGuidTable when neither copy is sound (reported, ReturnCode 4).
MAY_END_RUN uint16_t walkGuidPartitionTable(DiskInfo& disk);
