/*
 * Decides which tracks of a partition are in use by asking two sources in turn. The program's own
 * reader goes first, and its verdict is final unless it finds no file system it knows; then the
 * platform is asked to fill the same bitmap. Every way to fail ends in withoutMap, which gives the
 * bitmap back and leaves a name and a reason instead.
 */
#include "usage/used_pieces.h"

#include <cstdio>
#include <cstring>

#include "partitions/partition_sectors.h"
#include "usage/own_maps.h"

namespace {

constexpr uint64_t BytesPerSector = 512;
// The largest count that fits the 16-bit argument of readPartitionSectors; longer reads are split.
constexpr uint32_t MaxSectorsPerRead = 0xFFFF;

bool readEntrySectors(void* context, uint64_t first, uint32_t count, uint8_t* buffer) {
    const auto& entry = *static_cast<const PartitionEntry*>(context);
    while (count > 0) {
        const uint32_t piece = count < MaxSectorsPerRead ? count : MaxSectorsPerRead;
        if (readPartitionSectors(entry, first, static_cast<uint16_t>(piece), buffer) != StatusDone) {
            return false;
        }
        first += piece;
        count -= piece;
        buffer += uint64_t{piece} * BytesPerSector;
    }
    return true;
}

void clearMap(PieceMap& map) { std::memset(map.usedPieces, 0, static_cast<size_t>((map.pieceCount + 7) / 8)); }

// Works on its own copy of usage, so the caller's copy still holds the released pointer: return
// the result at once. An allocation that failed is fine here, as its map is empty.
PartitionUsage withoutMap(PartitionUsage usage, const char* fileSystem, const char* reason) {
    releasePieceMap(usage.map);
    std::snprintf(usage.fileSystem, sizeof usage.fileSystem, "%s", fileSystem);
    std::snprintf(usage.reason, sizeof usage.reason, "%s", reason);
    return usage;
}

}  // namespace

PartitionUsage findPartitionUsage(const PartitionEntry& entry, uint32_t sectorsPerTrack) {
    PartitionUsage usage = {};
    if (!allocatePieceMap(usage.map, entry.sectorCount, sectorsPerTrack)) {
        return withoutMap(usage, "", "cannot be mapped without storage for its map");
    }

    const SectorSource source = {readEntrySectors, const_cast<PartitionEntry*>(&entry), entry.sectorCount};
    const OwnMapResult own = mapOwnFileSystem(source, usage.map);
    switch (own.answer) {
    case OwnMapAnswer::Mapped:
        std::snprintf(usage.fileSystem, sizeof usage.fileSystem, "%s", own.fileSystem);
        return usage;
    case OwnMapAnswer::Untrusted:
        return withoutMap(usage, own.fileSystem, own.reason);
    case OwnMapAnswer::NotFound:
        break;
    }

    // The own reader may have left marks before it answered NotFound, and they would count as used
    // tracks.
    clearMap(usage.map);
    FileSystemMapAnswer answer = {};
    // The platform takes the start and length in bytes, hence the factor on both.
    const APIRET rc = DosQueryFileSystemMap(entry.disk->ioctlHandle, entry.startLinear * BytesPerSector,
                                            entry.sectorCount * BytesPerSector, sectorsPerTrack,
                                            usage.map.usedPieces, usage.map.pieceCount, &answer);
    // Both texts are ended by force before they are used as strings, whatever the call left in
    // them.
    answer.fileSystem[sizeof answer.fileSystem - 1] = '\0';
    answer.reason[sizeof answer.reason - 1] = '\0';
    if (rc == ERROR_NOT_SUPPORTED) return withoutMap(usage, answer.fileSystem, answer.reason);
    if (rc != NO_ERROR) {
        char reason[FileSystemReasonLength];
        std::snprintf(reason, sizeof reason, "could not be mapped, rc=%u", static_cast<unsigned>(rc));
        return withoutMap(usage, answer.fileSystem, reason);
    }
    // Bits past the last piece are no piece's.
    if (usage.map.pieceCount % 8 != 0) {
        // With 13 pieces, byte 1 is masked with (1 << 5) - 1 = 0x1F, keeping pieces 8 to 12. A
        // multiple of 8 must skip this, as the index would lie past the bitmap.
        usage.map.usedPieces[usage.map.pieceCount / 8] &=
            static_cast<uint8_t>((1u << (usage.map.pieceCount % 8)) - 1);
    }
    std::snprintf(usage.fileSystem, sizeof usage.fileSystem, "%s", answer.fileSystem);
    return usage;
}
