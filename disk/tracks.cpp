#include "disk/tracks.h"

#include <algorithm>
#include <cstdio>

#include "common/run_control.h"

namespace {

struct Direction {
    ULONG function;
    const char* word;  // "Read" or "Write" in the messages
};

constexpr Direction Reading = {PDSK_READPHYSTRACK, "Read"};
constexpr Direction Writing = {PDSK_WRITEPHYSTRACK, "Write"};

// The address of the failing piece, as every message shows it.
struct Piece {
    uint32_t cylinder;
    uint32_t head;
    uint32_t first;
    uint32_t last;
};

void printLimitReasons() {
    std::fputs("  Possible reasons\n", stderr);
    std::fputs("    1. Invalid or unknown-format Partition Tables on this disk\n", stderr);
    std::fputs("    2. Internal program error\n", stderr);
    std::fputs("  Action\n", stderr);
    std::fputs("    Processing terminated\n", stderr);
}

// The first line of every refusal of a piece before it reaches the disk.
void printPieceRefused(const DiskInfo& disk, const Direction& direction, const Piece& piece) {
    std::fprintf(stderr, "KALVORN %s error, Disk(%u) Cyl(%u), Head(%u), Sector(%u-%u)\n", direction.word,
                 static_cast<unsigned>(disk.number), piece.cylinder, piece.head, piece.first, piece.last);
}

void printBeyondLimit(const DiskInfo& disk, const Direction& direction, const Piece& piece) {
    printPieceRefused(disk, direction, piece);
    std::fputs("         - This is beyond the limit of the physical disk\n", stderr);
    printLimitReasons();
}

// A disk larger than 65535 cylinders of the most heads can address (about
// 128 TiB) has sectors that no address reaches; they are on the disk, so
// nothing may call them beyond it.
void printPastTheAddresses(const DiskInfo& disk, const Direction& direction, const Piece& piece) {
    printPieceRefused(disk, direction, piece);
    std::fprintf(stderr, "         - This is on the disk but past the %u cylinders that KALVORN can address\n",
                 static_cast<unsigned>(disk.geometry.cylinders));
    std::fputs("  Action\n", stderr);
    std::fputs("    Processing terminated\n", stderr);
}

// Whether the piece's first sector lies on the disk, though past the last
// cylinder any address can name. A disk of fewer cylinders has no sector
// past them, whatever its image holds beyond.
bool isOnTheDisk(const DiskInfo& disk, const Piece& piece) {
    if (disk.geometry.cylinders < 0xFFFF) return false;
    const uint64_t linear =
        (uint64_t{piece.cylinder} * disk.geometry.heads + piece.head) * disk.geometry.sectorsPerTrack + piece.first - 1;
    return linear < disk.totalSectors;
}

// A first sector of 0 or past the end of the track names no sector of any
// track; taking it further would reach sectors that were not asked for.
void printNotOnTrack(const DiskInfo& disk, const Direction& direction, const Piece& piece) {
    printPieceRefused(disk, direction, piece);
    std::fprintf(stderr, "         - This is not a sector of a track, the disk has %u sectors per track\n",
                 static_cast<unsigned>(disk.geometry.sectorsPerTrack));
    printLimitReasons();
}

void printCountedFailure(const DiskInfo& disk, const Direction& direction, const Piece& piece, APIRET rc) {
    std::fprintf(stderr, "KALVORN %s error, Disk(%u) Cyl(%u), Head(%u), Sector(%u-%u), rc=%u\n", direction.word,
                 static_cast<unsigned>(disk.number), piece.cylinder, piece.head, piece.first, piece.last,
                 static_cast<unsigned>(rc));
}

void printSystemError(const DiskInfo& disk, APIRET rc) {
    std::fprintf(stderr, "KALVORN Hard Disk %u access system error, DosDevIOCtl failed with %u\n",
                 static_cast<unsigned>(disk.number), static_cast<unsigned>(rc));
    std::fputs("  Possible reasons\n", stderr);
    std::fputs("    1. Disk is locked by another process\n", stderr);
    std::fputs("    2. System Error\n", stderr);
    std::fputs("    3. Internal program error\n", stderr);
    std::fputs("  Action\n", stderr);
    std::fputs("    Processing terminated\n", stderr);
}

// Counts one error against the disk; the 101st ends the run before its own
// message is printed.
MAY_END_RUN void countError(DiskInfo& disk, const Direction& direction) {
    disk.errorCount += 1;
    if (disk.errorCount > MaxDiskErrors) {
        std::fprintf(stderr, "KALVORN Processing stopped for Disk(%u), too many %s Errors\n",
                     static_cast<unsigned>(disk.number), direction.word);
        endProcess(ExitFatal);
    }
}

bool isCountedClass(ULONG errorClass) {
    switch (errorClass) {
        case ERRCLASS_INTRN:
        case ERRCLASS_HRDFAIL:
        case ERRCLASS_BADFMT:
        case ERRCLASS_MEDIA:
        case ERRCLASS_TIME:
            return true;
        default:
            return false;
    }
}

// The pieces of a write go to the disk in one request when every one of
// them lies on the disk; false when that request is not made or fails, and
// the pieces are then written one by one as ever, so that a failure is told
// and counted against the piece it belongs to.
bool writtenInOneRequest(DiskInfo& disk, uint32_t cylinder, uint32_t head, uint32_t first, uint32_t remaining,
                         uint8_t* buffer) {
    const uint32_t sectorsPerTrack = disk.geometry.sectorsPerTrack;
    MULTITRACKLAYOUT packet {};
    uint64_t linear = (uint64_t{cylinder} * disk.geometry.heads + head) * sectorsPerTrack + first - 1;
    const uint64_t bytes = uint64_t{remaining} * disk.bytesPerSector;
    while (remaining > 0) {
        if (packet.cTracks == MaxTracksPerWrite || cylinder >= disk.geometry.cylinders) return false;
        const uint32_t piece = std::min(remaining, sectorsPerTrack - first + 1);
        if (disk.totalSectors > 0 && linear + piece > disk.totalSectors) return false;
        TRACKLAYOUT& layout = packet.Tracks[packet.cTracks++];
        layout = disk.trackLayout;
        layout.bCommand = 0;
        layout.usHead = static_cast<USHORT>(head);
        layout.usCylinder = static_cast<USHORT>(cylinder);
        layout.usFirstSector = static_cast<USHORT>(first - 1);
        layout.cSectors = static_cast<USHORT>(piece);
        linear += piece;
        remaining -= piece;
        first = 1;
        if (++head >= disk.geometry.heads) {
            head = 0;
            cylinder += 1;
        }
    }
    const ULONG packetLength = static_cast<ULONG>(sizeof packet.cTracks + packet.cTracks * sizeof(TRACKLAYOUT));
    return DosDevIOCtl(disk.ioctlHandle, IOCTL_PHYSICALDISK, PDSK_WRITEPHYSTRACKS, &packet, packetLength, nullptr,
                       buffer, static_cast<ULONG>(bytes), nullptr) == NO_ERROR;
}

MAY_END_RUN uint16_t transfer(DiskInfo& disk, const Direction& direction, uint16_t cylinder, uint16_t head,
                              uint16_t firstSector, uint16_t sectorCount, uint8_t* buffer) {
    const uint32_t sectorsPerTrack = disk.geometry.sectorsPerTrack;
    uint32_t cyl = cylinder;
    uint32_t hd = head;
    uint32_t first = firstSector;
    uint32_t remaining = sectorCount;
    uint8_t* pos = buffer;
    disk.lastFailureUncounted = false;

    if (remaining > 0 && (first == 0 || first > sectorsPerTrack)) {
        printNotOnTrack(disk, direction, {cyl, hd, first, first + remaining - 1});
        ReturnCode = StatusWarning;
        return StatusWarning;
    }
    if (remaining > 0 && direction.function == Writing.function && writtenInOneRequest(disk, cyl, hd, first, remaining, pos)) {
        return StatusDone;
    }

    while (remaining > 0) {
        uint32_t piece = (first + remaining - 1 <= sectorsPerTrack) ? remaining : sectorsPerTrack - first + 1;
        Piece where = {cyl, hd, first, first + piece - 1};

        // The cylinders round the disk's size up, so the last one may name
        // sectors the disk does not have: those are beyond it like any past
        // the last cylinder, and the sectors before them on the same track
        // still move.
        const uint64_t linear = (uint64_t{cyl} * disk.geometry.heads + hd) * sectorsPerTrack + first - 1;
        Piece pastTheEnd = {};
        if (cyl < disk.geometry.cylinders && disk.totalSectors > 0 && linear + piece > disk.totalSectors) {
            const uint32_t onDisk = linear < disk.totalSectors ? static_cast<uint32_t>(disk.totalSectors - linear) : 0;
            if (onDisk == 0) {
                countError(disk, direction);
                printBeyondLimit(disk, direction, where);
                ReturnCode = StatusWarning;
                return StatusWarning;
            }
            pastTheEnd = {cyl, hd, first + onDisk, where.last};
            piece = onDisk;
            where.last = first + piece - 1;
        }

        if (cyl >= disk.geometry.cylinders) {
            countError(disk, direction);
            if (isOnTheDisk(disk, where)) {
                printPastTheAddresses(disk, direction, where);
            } else {
                printBeyondLimit(disk, direction, where);
            }
            ReturnCode = StatusWarning;
            return StatusWarning;
        }

        TRACKLAYOUT& layout = disk.trackLayout;
        layout.bCommand = 0;
        layout.usHead = static_cast<USHORT>(hd);
        layout.usCylinder = static_cast<USHORT>(cyl);
        layout.usFirstSector = static_cast<USHORT>(first - 1);
        layout.cSectors = static_cast<USHORT>(piece);
        const APIRET rc = DosDevIOCtl(disk.ioctlHandle, IOCTL_PHYSICALDISK, direction.function, &layout,
                                      sizeof(TRACKLAYOUT), nullptr, pos, piece * disk.bytesPerSector, nullptr);
        if (rc != NO_ERROR) {
            ULONG errorClass = 0;
            ULONG action = 0;
            ULONG locus = 0;
            DosErrClass(rc, &errorClass, &action, &locus);
            if (isCountedClass(errorClass)) {
                countError(disk, direction);
                printCountedFailure(disk, direction, where, rc);
            } else {
                printSystemError(disk, rc);
                disk.lastFailureUncounted = true;
            }
            ReturnCode = StatusWarning;
            return StatusWarning;
        }

        if (pastTheEnd.first != 0) {
            countError(disk, direction);
            printBeyondLimit(disk, direction, pastTheEnd);
            ReturnCode = StatusWarning;
            return StatusWarning;
        }

        pos += piece * disk.bytesPerSector;
        remaining -= piece;
        first += piece;
        if (first > sectorsPerTrack) {
            first = 1;
            hd += 1;
            if (hd >= disk.geometry.heads) {
                hd = 0;
                cyl += 1;
            }
        }
    }
    return StatusDone;
}

}  // namespace

uint16_t readTracks(DiskInfo& disk, uint16_t cylinder, uint16_t head, uint16_t firstSector, uint16_t sectorCount,
                    void* buffer) {
    return transfer(disk, Reading, cylinder, head, firstSector, sectorCount, static_cast<uint8_t*>(buffer));
}

// The platform call takes one data pointer for both directions; a write only
// reads from it.
uint16_t writeTracks(DiskInfo& disk, uint16_t cylinder, uint16_t head, uint16_t firstSector, uint16_t sectorCount,
                     const void* buffer) {
    return transfer(disk, Writing, cylinder, head, firstSector, sectorCount,
                    const_cast<uint8_t*>(static_cast<const uint8_t*>(buffer)));
}
