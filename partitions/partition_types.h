// The fixed catalogue of partition type ids.
#pragma once

#include <cstdint>

enum class PartitionClass : uint8_t {
    Empty = 0,
    Unrecognised = 1,
    Other = 2,
    Extended = 3,
    Fat = 4,
    Hpfs = 5,
    Ntfs = 6,
    BootManager = 7,
};

struct PartitionType {
    uint8_t typeId;
    const char* shortName;  // exactly 10 characters, blank-filled
    PartitionClass partitionClass;
    const char* description;
};

constexpr unsigned PartitionTypeCount = 62;
extern const PartitionType PartitionTypes[PartitionTypeCount];

// What a 0x07 partition holding exFAT (told by its boot sector's OEM name)
// is shown as in place of its catalogue row.
extern const PartitionType ExFatVolume;

// The first row with this type id, or "Unknown" / "Partition ID unknown" /
// Unrecognised when the catalogue lacks it.
PartitionType classifyPartitionType(uint8_t typeId);
