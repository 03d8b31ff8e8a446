// The map of a Btrfs on one device, read by KALVORN itself: the superblock
// and its system chunk array, the chunk tree that places logical addresses
// on the device, and the extent tree's items for what is in use. Every tree
// block read has its checksum, address, file system id and level checked;
// anything the walk cannot vouch for (more devices, a log to replay, RAID
// profiles, checksums of another kind, a block that fails its checks) gives
// up the map, which costs a stream of every sector and never a lost one.
#pragma once

#include "usage/own_maps.h"
#include "usage/piece_map.h"

// NotFound when the partition holds no Btrfs superblock at 64 KiB; the map
// must start with no piece marked, and after anything but Mapped its marks
// mean nothing.
MAY_END_RUN OwnMapResult mapBtrfs(const SectorSource& source, PieceMap& map);
