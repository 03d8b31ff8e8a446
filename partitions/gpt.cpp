/*
 * Turns raw sectors of a GUID partition table into checked header fields, entries and printable
 * text, keeping no state between calls. validateGptHeader comes first: the entry count, entry size
 * and array address it accepts tell the caller how much array to read. entryArrayMatches must then
 * accept that array before decodeGptEntry picks entries out of it, because the decoder checks
 * nothing itself. isUnusedGptEntry and gptEntryFits sort out the entries to pass over, and the
 * remaining functions turn GUIDs and names into types and text.
 */
#include "partitions/gpt.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "common/storage.h"
#include "partitions/boot_record.h"
#include "platform/le_bytes.h"

namespace {

// The last field read, the entry array's CRC, occupies bytes 88 to 91, so a header of this size
// holds every field.
constexpr uint32_t MinHeaderSize = 92;
constexpr uint32_t HeaderCrcOffset = 16;
// Decoding an entry reads up to byte 56 + 72 = 128, so the smallest size accepted still contains
// the whole name.
constexpr uint32_t EntryUnit = 128;
// No tool writes entries larger than a 4096-byte sector; the bound keeps a
// hostile header from asking for gigabytes of array.
constexpr uint32_t MaxEntrySize = 4096;
// A header fills at most one sector, and no disk here has sectors larger.
constexpr uint32_t MaxHeaderBytes = 4096;

// The running value passes from piece to piece, so the split does not alter the result. A length
// of zero gives 0, so an empty entry array matches only a stored CRC of 0.
uint32_t crc32Of(const uint8_t* bytes, uint64_t length) {
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes at most 4 GiB - 1 a call; the array never comes near.
    while (length > 0) {
        const uInt piece = length > 0x40000000u ? 0x40000000u : static_cast<uInt>(length);
        crc = crc32(crc, bytes, piece);
        bytes += piece;
        length -= piece;
    }
    return static_cast<uint32_t>(crc);
}

// The text is compared byte for byte with what formatGuid writes, so a row with lower-case digits
// would never match.
struct KnownType {
    const char* guid;  // upper-case text form
    uint8_t typeId;
    const char* description;
};

// MBR type ids as partitioning tools pair them with these GUIDs when they
// write a hybrid MBR; 0 where no MBR type stands for the GUID.
constexpr KnownType KnownTypes[] = {
    {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", 0xEF, "EFI System"},
    {"21686148-6449-6E6F-744E-656564454649", 0x00, "BIOS boot"},
    {"024DEE41-33E7-11D3-9D69-0008C781F39F", 0x00, "MBR partition scheme"},
    {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 0x07, "Microsoft basic data"},
    {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", 0x00, "Microsoft reserved"},
    {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", 0x27, "Windows recovery environment"},
    {"5808C8AA-7E8F-42E0-85D2-E1E90434CFB3", 0x42, "Microsoft LDM metadata"},
    {"AF9B60A0-1431-4F62-BC68-3311714A69AD", 0x42, "Microsoft LDM data"},
    {"E75CAF8F-F680-4CEE-AFA3-B001E56EFC2D", 0x00, "Microsoft Storage Spaces"},
    {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", 0x83, "Linux filesystem"},
    {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", 0x82, "Linux swap"},
    {"E6D6D379-F507-44C2-A23C-238F2A3DF928", 0x8E, "Linux LVM"},
    {"A19D880F-05FC-4D3B-A006-743F0F84911E", 0xFD, "Linux RAID"},
    {"44479540-F297-41B2-9AF7-D131D5F0458A", 0x83, "Linux root (x86)"},
    {"4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709", 0x83, "Linux root (x86-64)"},
    {"69DAD710-2CE4-4E3C-B16C-21A1D49ABED3", 0x83, "Linux root (ARM)"},
    {"B921B045-1DF0-41C3-AF44-4C6F280D3FAE", 0x83, "Linux root (ARM64)"},
    {"8484680C-9521-48C6-9C11-B0720656F69E", 0x83, "Linux /usr (x86-64)"},
    {"933AC7E1-2EB4-4F13-B844-0E14E2AEF915", 0x83, "Linux home"},
    {"3B8F8425-20E0-4F3B-907F-1A25A76F98E8", 0x83, "Linux server data"},
    {"4D21B016-B534-45C2-A9FB-5C16E091FD53", 0x83, "Linux variable data"},
    {"7EC6F557-3BC5-4ACA-B293-16EF5DF639D1", 0x83, "Linux temporary data"},
    {"BC13C2FF-59E6-4262-A352-B275FD6F7172", 0xEA, "Linux extended boot"},
    {"7FFEC5C9-2D00-49B7-8941-3EA10A5586B7", 0x83, "Linux dm-crypt"},
    {"CA7D7CCB-63ED-4C53-861C-1742536059CC", 0x83, "Linux LUKS"},
    {"8DA63339-0007-60C0-C436-083AC8230908", 0x83, "Linux reserved"},
    {"48465300-0000-11AA-AA11-00306543ECAC", 0xAF, "Apple HFS/HFS+"},
    {"7C3457EF-0000-11AA-AA11-00306543ECAC", 0xAF, "Apple APFS"},
    {"55465300-0000-11AA-AA11-00306543ECAC", 0xA8, "Apple UFS"},
    {"52414944-0000-11AA-AA11-00306543ECAC", 0xAF, "Apple RAID"},
    {"426F6F74-0000-11AA-AA11-00306543ECAC", 0xAB, "Apple boot"},
    {"53746F72-6167-11AA-AA11-00306543ECAC", 0xAF, "Apple Core Storage"},
    {"83BD6B9D-7F41-11DC-BE0B-001560B84F0F", 0xA5, "FreeBSD boot"},
    {"516E7CB4-6ECF-11D6-8FF8-00022D09712B", 0xA5, "FreeBSD disklabel"},
    {"516E7CB5-6ECF-11D6-8FF8-00022D09712B", 0xA5, "FreeBSD swap"},
    {"516E7CB6-6ECF-11D6-8FF8-00022D09712B", 0xA5, "FreeBSD UFS"},
    {"516E7CB8-6ECF-11D6-8FF8-00022D09712B", 0xA5, "FreeBSD Vinum"},
    {"516E7CBA-6ECF-11D6-8FF8-00022D09712B", 0xA5, "FreeBSD ZFS"},
    {"49F48D5A-B10E-11DC-B99B-0019D1879648", 0xA9, "NetBSD FFS"},
    {"824CC7A0-36A8-11E3-890A-952519AD3F61", 0xA6, "OpenBSD data"},
    {"6A82CB45-1DD2-11B2-99A6-080020736631", 0xBF, "Solaris boot"},
    {"6A85CF4D-1DD2-11B2-99A6-080020736631", 0xBF, "Solaris root"},
    {"6A87C46F-1DD2-11B2-99A6-080020736631", 0xBF, "Solaris swap"},
    {"6A898CC3-1DD2-11B2-99A6-080020736631", 0xBF, "Solaris /usr & Apple ZFS"},
    {"FE3A2A5D-4F32-41A7-B725-ACCC3285A309", 0x00, "ChromeOS kernel"},
    {"3CB8E202-3B7E-47DD-8A3C-7FF2A13CFCEC", 0x00, "ChromeOS root"},
    {"D3BFE2DE-3DAF-11DF-BA40-E3A556D89593", 0x84, "Intel Fast Flash"},
    {"AA31E02A-400F-11DB-9590-000C2911D1B8", 0xFB, "VMware VMFS"},
};

}  // namespace

// One matching slot among the four is enough, so a hybrid MBR with ordinary partitions beside it
// counts too. The type id is byte 4 of a slot, which for slot 0 is byte 450 of the sector.
bool hasProtectiveSlot(const uint8_t* masterBootRecord) {
    if (!hasBootSignature(masterBootRecord)) return false;
    for (unsigned i = 0; i < SlotCount; ++i) {
        if (slotOf(masterBootRecord, i)[4] == ProtectiveTypeId) return true;
    }
    return false;
}

bool validateGptHeader(const uint8_t* sector, uint32_t sectorBytes, uint64_t expectedLba, uint64_t diskSectors,
                       bool isBackup, GptHeader* header) {
    // The length test comes first so that the signature and the fixed field offsets below lie
    // inside the buffer.
    if (sectorBytes < MinHeaderSize || std::memcmp(sector, "EFI PART", 8) != 0) return false;
    const uint32_t headerSize = get32le(sector + 12);
    if (headerSize < MinHeaderSize || headerSize > sectorBytes) return false;

    uint8_t copy[MaxHeaderBytes];
    // Sectors may be longer than the local copy, so the bound against the sector's length alone
    // would not protect it.
    if (headerSize > sizeof copy) return false;
    std::memcpy(copy, sector, headerSize);
    // The CRC is defined over the header with its own field zeroed. That is done in a copy, and
    // the stored value is still read from the untouched sector.
    std::memset(copy + HeaderCrcOffset, 0, 4);
    if (crc32Of(copy, headerSize) != get32le(sector + HeaderCrcOffset)) return false;

    GptHeader h = {};
    h.myLba = get64le(sector + 24);
    h.alternateLba = get64le(sector + 32);
    h.firstUsableLba = get64le(sector + 40);
    h.lastUsableLba = get64le(sector + 48);
    h.entryArrayLba = get64le(sector + 72);
    h.entryCount = get32le(sector + 80);
    h.entrySize = get32le(sector + 84);
    h.entryArrayCrc = get32le(sector + 88);

    if (h.myLba != expectedLba) return false;
    // The primary's alternate LBA is not judged here; findSoundCopy uses it as one more place to
    // look for a backup.
    if (isBackup && h.alternateLba != 1) return false;
    // The last usable LBA is inclusive: on a disk of 1000 sectors 999 passes and 1000 does not.
    if (h.firstUsableLba > h.lastUsableLba || h.lastUsableLba >= diskSectors) return false;
    if (h.entrySize < EntryUnit || h.entrySize % EntryUnit != 0 || h.entrySize > MaxEntrySize) return false;
    if (h.entryCount > GptMaxEntries) return false;
    // Both sides are far below 2^64: the array is at most 4 MiB and the
    // LBA is checked against the disk first.
    if (h.entryArrayLba == 0 || h.entryArrayLba > diskSectors) return false;
    // Subtracting cannot wrap, since the line above keeps the array's LBA within diskSectors.
    if (gptEntryArraySectors(h, sectorBytes) > diskSectors - h.entryArrayLba) return false;
    *header = h;
    return true;
}

// Rounds up to whole sectors: 128 entries of 128 bytes are 16384 bytes, 32 sectors of 512 or 4 of
// 4096, while a single entry still takes one. No entries take none.
uint64_t gptEntryArraySectors(const GptHeader& header, uint32_t sectorBytes) {
    const uint64_t bytes = uint64_t{header.entryCount} * header.entrySize;
    return (bytes + sectorBytes - 1) / sectorBytes;
}

// The padding behind the last entry in its sector is not part of the CRC.
bool entryArrayMatches(const GptHeader& header, const uint8_t* array) {
    return crc32Of(array, uint64_t{header.entryCount} * header.entrySize) == header.entryArrayCrc;
}

// The index must be below the header's entry count. Entries are stepped by the header's size, not
// by 128: with 256-byte entries, index 3 starts at byte 768.
GptEntry decodeGptEntry(const GptHeader& header, const uint8_t* array, uint32_t index) {
    const uint8_t* p = array + uint64_t{index} * header.entrySize;
    GptEntry entry = {};
    std::memcpy(entry.typeGuid, p, GptGuidBytes);
    std::memcpy(entry.uniqueGuid, p + 16, GptGuidBytes);
    entry.firstLba = get64le(p + 32);
    entry.lastLba = get64le(p + 40);
    std::memcpy(entry.name, p + 56, GptNameBytes);
    return entry;
}

bool isUnusedGptEntry(const GptEntry& entry) {
    for (uint8_t byte : entry.typeGuid) {
        if (byte != 0) return false;
    }
    return true;
}

// Both ends are inclusive, so equal LBAs mean one sector. The order test also keeps the length
// that addGptEntry computes, last - first + 1, from wrapping.
bool gptEntryFits(const GptEntry& entry, const GptHeader& header) {
    return entry.firstLba <= entry.lastLba && entry.firstLba >= header.firstUsableLba &&
           entry.lastLba <= header.lastUsableLba;
}

// A type id of 0 does not mean an unknown GUID, as several known rows carry it; only the null
// description does.
GptType lookupGptType(const uint8_t* typeGuid) {
    char text[GptGuidTextLength + 1];
    formatGuid(typeGuid, text);
    for (const KnownType& known : KnownTypes) {
        if (std::strcmp(known.guid, text) == 0) return {known.typeId, known.description};
    }
    return {0x00, nullptr};
}

void formatGuid(const uint8_t* g, char* text) {
    // The first three fields are little-endian, the last two bytes in order.
    std::snprintf(text, GptGuidTextLength + 1, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  static_cast<unsigned>(get32le(g)), static_cast<unsigned>(get16le(g + 4)),
                  static_cast<unsigned>(get16le(g + 6)), g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}

void gptNameText(const uint8_t* name, char* text) {
    constexpr unsigned MaxLength = 11;
    unsigned length = 0;
    // A name may fill all 36 units without a zero, so the unit count bounds the loop as well.
    for (unsigned i = 0; i < GptNameBytes / 2 && length < MaxLength; ++i) {
        const uint16_t unit = get16le(name + 2 * i);
        if (unit == 0) break;
        text[length++] = unit >= 0x20 && unit <= 0x7E ? static_cast<char>(unit) : '_';
    }
    text[length] = '\0';
    // Trimming follows the cut, which can itself leave a blank at the end: "Linux data 2" is cut
    // to "Linux data " and ends as "Linux data".
    trimTrailingBlanks(text);
}
