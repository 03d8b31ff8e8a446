// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78), as file systems
// that check their metadata store it: started at ~0, ended with ~.
#pragma once

#include <cstddef>
#include <cstdint>

// The CRC of `length` bytes, continuing from `crc` (0 to start afresh).
uint32_t crc32c(uint32_t crc, const uint8_t* bytes, size_t length);
