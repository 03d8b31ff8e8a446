// Builds disk images for the tests and the sample disk: boot records with
// partition slots, EBR chains, FAT, HPFS and NTFS boot sectors, root
// directory entries, and simulated-machine files.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace fixture {

constexpr uint32_t SectorSize = 512;
using Sector = std::array<uint8_t, SectorSize>;

struct Geometry {
    uint16_t cylinders = 0;  // 0: derived from the image size
    uint16_t heads = 255;
    uint16_t sectorsPerTrack = 63;
};

// One 16-byte partition-table slot.
struct Slot {
    uint8_t bootIndicator = 0;
    uint8_t typeId = 0;
    uint32_t relativeStart = 0;  // the LBA field, as stored
    uint32_t sectors = 0;
    // The CHS start bytes as stored: head byte, sector byte, cylinder byte.
    uint8_t chsHead = 0, chsSector = 0, chsCylinder = 0;
    // The CHS end bytes, encoded like the start; only written, never read back.
    uint8_t chsEndHead = 0, chsEndSector = 0, chsEndCylinder = 0;
};

// The three CHS bytes (head, sector, cylinder) for the absolute linear
// sector `lba` on geometry g, saturated to 1023/254/63 past cylinder 1023.
std::array<uint8_t, 3> chsBytes(const Geometry& g, uint64_t lba);

// A slot whose CHS start encodes the absolute linear sector `absoluteStart`
// on a disk of geometry `g` (saturated to 1023/254/63 past cylinder 1023,
// 8-bit heads as today's tools write them), with the LBA field `relativeStart`.
Slot slotAt(const Geometry& g, uint8_t typeId, uint32_t absoluteStart, uint32_t relativeStart, uint32_t sectors,
            uint8_t bootIndicator = 0);
// A slot with raw CHS bytes, for tables written by old tools or damaged ones.
Slot slotChs(uint8_t typeId, uint8_t headByte, uint8_t sectorByte, uint8_t cylinderByte, uint32_t relativeStart,
             uint32_t sectors, uint8_t bootIndicator = 0);

// A boot record (MBR or EBR) holding up to four slots.
Sector bootRecord(const std::vector<Slot>& slots, bool signature = true, uint8_t firstByte = 0xFA);

struct FatParams {
    std::string label = "NO NAME    ";  // 11 bytes, blank-filled by the builder
    uint32_t serial = 0x1234ABCD;
    uint8_t extendedSignature = 0x29;
    uint16_t bytesPerSector = 512;
    uint8_t sectorsPerCluster = 4;
    uint16_t reservedSectors = 1;
    uint8_t fatCount = 2;
    uint16_t rootEntries = 512;
    uint8_t media = 0xF8;
    uint16_t sectorsPerFat = 32;
    uint16_t sectorsPerTrack = 63;
    uint16_t heads = 255;
    std::string typeText = "FAT16   ";  // at byte 54, 8 bytes
    uint32_t totalSectors = 0;   // bytes 19-20 when below 65536, else bytes 32-35
    uint32_t hiddenSectors = 0;  // bytes 28-31: the partition's linear start
};
Sector fatBootSector(const FatParams& p);

struct HpfsParams {
    std::string label = "HPFSVOL    ";
    uint32_t serial = 0x0BADF00D;
    uint8_t extendedSignature = 0x28;
    uint16_t bytesPerSector = 512;
};
Sector hpfsBootSector(const HpfsParams& p);
// The serial goes to offset 0x48 as NTFS keeps it, and also to offset 39
// with the label at 43, where a FAT or HPFS volume keeps them, so tests can
// show that an NTFS volume is never named or lettered by those bytes.
Sector ntfsBootSector(const std::string& label = "NTFSLABEL  ", uint32_t serial = 0x11223344);

// A 32-byte directory entry: 11 name bytes and the attribute byte.
std::array<uint8_t, 32> directoryEntry(const std::string& name11, uint8_t attribute);

// An image file of `sectors` sectors, sparse, all zero.
void createImage(const std::string& path, uint64_t sectors);
void writeSector(const std::string& path, uint64_t lba, const Sector& sector);
void writeBytes(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> readBytes(const std::string& path, uint64_t offset, uint64_t length);
// Fills sectors [lba, lba + count) with bytes derived from `seed`, not sparse.
void fillPattern(const std::string& path, uint64_t lba, uint64_t count, uint32_t seed);

// True once any of the file operations above has failed (each failure is
// also reported to the running test).
bool hadIoError();

// Linear sector of a CHS address on geometry g.
uint64_t linearOf(const Geometry& g, uint32_t cylinder, uint32_t head, uint32_t sector);

}  // namespace fixture
