// Little-endian fields on disk and in the stream, read and written byte by byte.
// The ground of every layer: it includes nothing of the project, so the
// platform and everything above may use it.
#pragma once

#include <cstdint>

inline uint16_t get16le(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline uint32_t get32le(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t get64le(const uint8_t* p) { return uint64_t{get32le(p)} | (uint64_t{get32le(p + 4)} << 32); }

inline void put16le(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void put32le(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline void put64le(uint8_t* p, uint64_t v) {
    put32le(p, static_cast<uint32_t>(v));
    put32le(p + 4, static_cast<uint32_t>(v >> 32));
}
