// The slot table of a master or extended boot record: four 16-byte slots
// in front of the 0x55AA signature.
#pragma once

#include <cstdint>

constexpr unsigned SlotTableOffset = 446;
constexpr unsigned SlotSize = 16;
constexpr unsigned SlotCount = 4;

// Slot 0 to 3 of a boot record held in memory.
inline const uint8_t* slotOf(const uint8_t* bootRecord, unsigned slotIndex) {
    return bootRecord + SlotTableOffset + SlotSize * slotIndex;
}
