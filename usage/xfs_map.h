// The map of an XFS (versions 4 and 5) read by KALVORN itself: every block
// of the data device is in use but the free extents that each allocation
// group's free-space tree by block number lists. The superblock, every
// group's header and every tree block is checked (magic, counts, and on
// version 5 its CRC32C, its own address and the file system's UUID) and the
// log must have been left clean; anything that does not hold gives up the
// map, which costs a stream of every sector and never a lost one.
#pragma once

#include <cstdint>

#include "usage/own_maps.h"
#include "usage/piece_map.h"

// `boot` is the partition's first sector. NotFound without the XFS
// superblock's magic; the map must start with no piece marked.
MAY_END_RUN OwnMapResult mapXfs(const SectorSource& source, const uint8_t* boot, PieceMap& map);
