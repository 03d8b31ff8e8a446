// A master or extended boot record: four 16-byte slots in front of the
// 0x55AA signature, which ends every boot sector as well.
#pragma once

#include <cstdint>

constexpr unsigned SlotTableOffset = 446;
constexpr unsigned SlotSize = 16;
constexpr unsigned SlotCount = 4;

// The 0x55AA signature in the last two bytes of a 512-byte sector.
inline bool hasBootSignature(const uint8_t* sector) { return sector[510] == 0x55 && sector[511] == 0xAA; }

// Slot 0 to 3 of a boot record held in memory.
inline const uint8_t* slotOf(const uint8_t* bootRecord, unsigned slotIndex) {
    return bootRecord + SlotTableOffset + SlotSize * slotIndex;
}
