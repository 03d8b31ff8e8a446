/*
 * Computes a CRC byte by byte through a table built at compile time, so no call needs setup.
 */
#include "usage/crc32c.h"

#include <array>

namespace {

constexpr std::array<uint32_t, 256> makeTable() {
    std::array<uint32_t, 256> table = {};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t value = i;
        for (int bit = 0; bit < 8; ++bit) value = (value & 1) != 0 ? (value >> 1) ^ 0x82F63B78u : value >> 1;
        table[i] = value;
    }
    return table;
}

constexpr std::array<uint32_t, 256> Table = makeTable();

}  // namespace

uint32_t crc32c(const uint8_t* bytes, size_t length) {
    uint32_t crc = ~0u;
    // The low byte picks the entry that stands for eight single-bit steps; zero length returns 0.
    for (size_t i = 0; i < length; ++i) crc = Table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}
