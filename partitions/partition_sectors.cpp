/*
 * Turns a sector number counted from a partition's start into a cylinder, head and sector, and
 * reads or writes there through the track routines. Reads and writes both map first and touch the
 * disk only when the mapping succeeds. The mapping checks the range, then the entry's start
 * against the disk's geometry, then adds the offset to that start with carries. A refusal prints
 * its own message, then the shared advice, and leaves StatusWarning in ReturnCode.
 */
#include "partitions/partition_sectors.h"

#include <cstdio>

#include "common/run_control.h"
#include "disk/tracks.h"
#include "partitions/partition_table.h"

namespace {

void printNoFurtherAccess() {
    std::fputs("  Possible reasons\n", stderr);
    std::fputs("    1. Invalid or unknown-format Partition Tables on this disk\n", stderr);
    std::fputs("    2. Internal program error\n", stderr);
    std::fputs("  Action\n", stderr);
    std::fputs("    No futher access to this Partition is possible\n", stderr);
}

// Returns the status it records, so a check can end its caller with one return statement.
uint16_t refuse() {
    printNoFurtherAccess();
    ReturnCode = StatusWarning;
    return StatusWarning;
}

}  // namespace

// Only the first sector's address is produced; count serves the range check alone. With
// sectorCount 100, sector 98 passes with count 2 and is refused with count 3. An entry whose
// sectorCount is 0, as on a disk's first row from walkDisk, has no range to check against.
uint16_t mapPartitionSector(const PartitionEntry& entry, uint64_t relativeSector, uint64_t count,
                            DiskAddress* address) {
    // Compared without a sum, which 64-bit numbers from a stream could wrap.
    if (entry.sectorCount > 0 && (relativeSector > entry.sectorCount || count > entry.sectorCount - relativeSector)) {
        std::fprintf(stderr, "KALVORN Trying to access sector %llu but partition %u only has %llu sectors\n",
                     static_cast<unsigned long long>(relativeSector), static_cast<unsigned>(entry.number),
                     static_cast<unsigned long long>(entry.sectorCount));
        return refuse();
    }

    const uint32_t heads = entry.disk->geometry.heads;
    const uint32_t sectorsPerTrack = entry.disk->geometry.sectorsPerTrack;
    // A start off the geometry would need more than one carry, and the
    // address reached would not be the sector asked for.
    if (heads == 0 || sectorsPerTrack == 0 || entry.startSector == 0 || entry.startSector > sectorsPerTrack ||
        entry.startHead >= heads) {
        std::fprintf(stderr, "KALVORN Partition %u starts at Cyl(%u), Head(%u), Sector(%u), which is not on Disk(%u)\n",
                     static_cast<unsigned>(entry.number), static_cast<unsigned>(entry.startCylinder),
                     static_cast<unsigned>(entry.startHead), static_cast<unsigned>(entry.startSector),
                     static_cast<unsigned>(entry.disk->number));
        return refuse();
    }

    // With 255 heads, 63 sectors per track and a start at 0/1/1, sector 16064 gives c 0, h 254, s
    // 63. Adding the start makes head 255, which carries to 1/0/63.
    uint64_t c = relativeSector / (heads * sectorsPerTrack);
    auto h = static_cast<uint32_t>((relativeSector / sectorsPerTrack) % heads);
    auto s = static_cast<uint32_t>(relativeSector % sectorsPerTrack + 1);

    // Both sector numbers count from 1, so one is taken off. The sum is at most twice
    // sectorsPerTrack less one, hence a single carry is enough.
    s = entry.startSector + s - 1;
    if (s > sectorsPerTrack) {
        s -= sectorsPerTrack;
        h += 1;
    }
    h = entry.startHead + h;
    // Must follow the sector carry, which may itself have raised h to heads.
    if (h >= heads) {
        h -= heads;
        c += 1;
    }
    // A cylinder past 65535 already needs no sum, which could wrap.
    const uint64_t cylinder = c > 0xFFFF ? c : uint64_t{entry.startCylinder} + c;
    // Cut to 16 bits this would land on a cylinder of the disk.
    if (cylinder > 0xFFFF) {
        std::fprintf(stderr,
                     "KALVORN Trying to access sector %llu of partition %u, which lies beyond cylinder 65535 of "
                     "Disk(%u)\n",
                     static_cast<unsigned long long>(relativeSector), static_cast<unsigned>(entry.number),
                     static_cast<unsigned>(entry.disk->number));
        return refuse();
    }

    // Written only after the last check, so a refused request leaves the caller's address as it
    // was.
    address->cylinder = static_cast<uint16_t>(cylinder);
    address->head = static_cast<uint16_t>(h);
    address->sector = static_cast<uint16_t>(s);
    return StatusDone;
}

uint16_t readSectorsAt(const PartitionEntry& entry, const DiskAddress& address, uint16_t count, void* buffer) {
    // Any failure becomes StatusWarning, so callers see just two outcomes.
    if (readTracks(*entry.disk, address.cylinder, address.head, address.sector, count, buffer) != StatusDone) {
        return StatusWarning;
    }
    return StatusDone;
}

uint16_t readPartitionSectors(const PartitionEntry& entry, uint64_t relativeSector, uint16_t count, void* buffer) {
    DiskAddress address = {};
    if (mapPartitionSector(entry, relativeSector, count, &address) != StatusDone) return StatusWarning;
    return readSectorsAt(entry, address, count, buffer);
}

uint16_t writePartitionSectors(const PartitionEntry& entry, uint64_t relativeSector, uint16_t count,
                               const void* buffer) {
    DiskAddress address = {};
    // The whole run is checked before the first sector is written, so a refused request changes
    // nothing on the disk.
    if (mapPartitionSector(entry, relativeSector, count, &address) != StatusDone) return StatusWarning;
    if (writeTracks(*entry.disk, address.cylinder, address.head, address.sector, count, buffer) != StatusDone) {
        return StatusWarning;
    }
    return StatusDone;
}
