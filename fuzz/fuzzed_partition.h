// The partition the map targets read from, made of their fuzz input:
//
//   byte 0       sectors per piece - 1
//   bytes 1-4    the partition's sectors (little-endian; cut to 2^22)
//   then records of a 4-byte sector number, its top bit set for a sector
//   that cannot be read, else followed by the sector's 512 bytes
//
// Every other sector reads as zeros. A read outside the partition ends the
// run as a finding; the sectors read are counted, to bound the work.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "platform/le_bytes.h"

namespace fuzzed {

constexpr uint32_t SectorBytes = 512;
constexpr uint32_t MaxPartitionSectors = 1u << 22;

[[noreturn]] inline void fail(const char* target, const char* what) {
    std::fprintf(stderr, "%s: %s\n", target, what);
    std::abort();
}

struct Partition {
    const char* target;
    uint32_t pieceSectors = 1;
    std::map<uint32_t, const uint8_t*> sectors;
    std::set<uint32_t> unreadable;
    uint64_t partitionSectors = 0;
    uint64_t sectorsRead = 0;
    // Called on what a read returns, so that a target may make it right
    // where the fuzzer would rarely get it right itself.
    void (*afterRead)(uint8_t* buffer, uint32_t count) = nullptr;

    // False for an input too short to name a partition. A target may keep
    // bytes of its own between the partition's size and the records.
    bool parse(const uint8_t* data, size_t size, size_t recordsAt = 5) {
        if (size < recordsAt) return false;
        pieceSectors = uint32_t{data[0]} + 1;
        partitionSectors = get32le(data + 1) % MaxPartitionSectors + 1;
        for (size_t at = recordsAt; at + 4 <= size;) {
            const uint32_t word = get32le(data + at);
            at += 4;
            const uint32_t sector = static_cast<uint32_t>((word & 0x7FFFFFFF) % partitionSectors);
            if ((word & 0x80000000) != 0) {
                unreadable.insert(sector);
                continue;
            }
            if (at + SectorBytes > size) break;
            sectors[sector] = data + at;
            at += SectorBytes;
        }
        return true;
    }
};

inline bool read(void* context, uint64_t first, uint32_t count, uint8_t* buffer) {
    auto& p = *static_cast<Partition*>(context);
    if (first > p.partitionSectors || count > p.partitionSectors - first) fail(p.target, "a read outside the partition");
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
