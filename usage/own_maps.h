// The maps KALVORN reads itself: FAT12/16/32, exFAT, Linux swap and Btrfs, each
// told by the partition's content. Written for hostile input: every count
// and offset is checked against the partition before it is used, every walk
// is bounded, and a map that fails a check is not trusted, which costs a
// stream of every sector and never a lost one.
#pragma once

#include <cstdint>

#include "platform/os2.h"
#include "usage/piece_map.h"

enum class OwnMapAnswer : uint8_t {
    NotFound,   // none of these file systems: another map may know it
    Mapped,     // the map is filled in
    Untrusted,  // one of them, but its map is not to be used (reason says why)
};

struct OwnMapResult {
    OwnMapAnswer answer;
    // "FAT12", "FAT16", "FAT32", "exFAT", "swap"; empty when none was found.
    char fileSystem[FileSystemNameLength];
    // As the platform's reasons: a few words that follow the name.
    char reason[FileSystemReasonLength];
};

// Looks for swap, exFAT and FAT, in that order (a swap header may leave an
// older boot sector in place; the FAT formats overwrite a swap header), and
// marks the pieces of the one found; then the maps of their own files
// (usage/xfs_map.h). The map must start with no piece marked; after
// anything but Mapped its marks mean nothing.
MAY_END_RUN OwnMapResult mapOwnFileSystem(const SectorSource& source, PieceMap& map);
