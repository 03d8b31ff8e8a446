// Builds GUID partition tables for the tests: a protective MBR, the primary
// header and entry array, and the backup array and header at the disk's end,
// with the CRC32s right; and helpers that damage them on purpose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace gptfixture {

// Type GUIDs in their text form.
inline const std::string EfiSystem = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
inline const std::string BasicData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
inline const std::string LinuxFilesystem = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
inline const std::string LinuxSwap = "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F";

struct Partition {
    std::string typeGuid;  // text form; empty for an unused entry
    uint64_t firstLba = 0;
    uint64_t lastLba = 0;
    std::u16string name;  // UTF-16 code units, at most 36
};

struct Layout {
    uint64_t diskSectors = 0;   // logical sectors of the disk
    uint32_t sectorBytes = 512;  // logical sector size
    uint32_t entryCount = 128;
    uint32_t entrySize = 128;
    uint64_t firstUsableLba = 0;  // 0: just after the primary array
    uint64_t lastUsableLba = 0;   // 0: just before the backup array
};

// The 16 bytes of a GUID given in text form.
std::vector<uint8_t> guidBytes(const std::string& text);

// The entry array of `partitions` (entry i from partitions[i]).
std::vector<uint8_t> entryArray(const Layout& layout, const std::vector<Partition>& partitions);

// Logical sectors the entry array takes.
uint64_t arraySectors(const Layout& layout);

// One header sector; `isBackup` puts it at the last LBA, its array just
// before it.
std::vector<uint8_t> headerSector(const Layout& layout, const std::vector<uint8_t>& array, bool isBackup);

// Writes the protective MBR (one 0xEE slot over the disk), both headers and
// both arrays into an image of layout.diskSectors logical sectors.
void writeGpt(const std::string& image, const Layout& layout, const std::vector<Partition>& partitions);

// Overwrites `bytes` at `offset` in the header at logical `lba`, then puts
// the header's CRC right again, so the header passes its CRC whatever the
// change made of it.
void patchHeader(const std::string& image, uint32_t sectorBytes, uint64_t lba, uint32_t offset,
                 const std::vector<uint8_t>& bytes);

// zlib's CRC32, as the table's own fields take it.
uint32_t crc32Of(const uint8_t* bytes, size_t length);

std::vector<uint8_t> le32(uint32_t value);
std::vector<uint8_t> le64(uint64_t value);

}  // namespace gptfixture
