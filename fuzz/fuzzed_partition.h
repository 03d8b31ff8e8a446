// A partition made of fuzz input, for the targets that call a map's code
// directly: the sectors that hold anything (every other one reads as
// zeros) and those that cannot be read, as records from `at` on:
//
//   a 4-byte sector number, its top bit set for a sector that cannot be
//   read, else followed by the sector's 512 bytes
//
// Reads outside the partition end the run; every sector read is counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "platform/le_bytes.h"

namespace fuzzed {

constexpr uint32_t SectorBytes = 512;

struct Partition {
    const char* target = "";  // names the target in a failure
    std::map<uint32_t, const uint8_t*> sectors;
    std::set<uint32_t> unreadable;
    uint64_t partitionSectors = 0;
    uint64_t sectorsRead = 0;
    // Called on what a read returns, so that a target may make it right
    // where the fuzzer would rarely get it right itself.
    void (*afterRead)(uint8_t* buffer, uint32_t count) = nullptr;
};

[[noreturn]] inline void fail(const Partition& p, const char* what) {
    std::fprintf(stderr, "%s: %s\n", p.target, what);
    std::abort();
}

inline void readRecords(Partition& p, const uint8_t* data, size_t size, size_t at) {
    while (at + 4 <= size) {
        const uint32_t word = get32le(data + at);
        at += 4;
        const uint32_t sector = static_cast<uint32_t>((word & 0x7FFFFFFF) % p.partitionSectors);
        if ((word & 0x80000000) != 0) {
            p.unreadable.insert(sector);
            continue;
        }
        if (at + SectorBytes > size) break;
        p.sectors[sector] = data + at;
        at += SectorBytes;
    }
}

inline bool read(void* context, uint64_t first, uint32_t count, uint8_t* buffer) {
    auto& p = *static_cast<Partition*>(context);
    if (first > p.partitionSectors || count > p.partitionSectors - first) fail(p, "a read outside the partition");
    p.sectorsRead += count;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t sector = static_cast<uint32_t>(first + i);
        if (p.unreadable.count(sector) != 0) return false;
        const auto at = p.sectors.find(sector);
        if (at == p.sectors.end()) {
            std::memset(buffer + uint64_t{i} * SectorBytes, 0, SectorBytes);
        } else {
            std::memcpy(buffer + uint64_t{i} * SectorBytes, at->second, SectorBytes);
        }
    }
    if (p.afterRead != nullptr) p.afterRead(buffer, count);
    return true;
}

inline bool terminated(const char* text, size_t size) { return std::memchr(text, '\0', size) != nullptr; }

}  // namespace fuzzed
