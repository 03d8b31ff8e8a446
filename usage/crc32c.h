// CRC-32C (Castagnoli), as the file systems that checksum their metadata
// with it compute it: reflected polynomial 0x82F63B78, initial value and
// final xor ~0.
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t crc32c(const uint8_t* bytes, size_t length);
