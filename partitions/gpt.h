// GUID partition tables: the header, the entry array and the type GUIDs,
// decoded from sector buffers. Nothing here reads a disk.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t ProtectiveTypeId = 0xEE;
constexpr uint32_t GptMaxEntries = 1024;
constexpr size_t GptNameBytes = 72;  // 36 UTF-16LE code units
constexpr size_t GptGuidBytes = 16;
constexpr size_t GptGuidTextLength = 36;

// A header that passed every check of validateGptHeader. LBAs count the
// disk's logical sectors.
struct GptHeader {
    uint64_t myLba;
    uint64_t alternateLba;
    uint64_t firstUsableLba;
    uint64_t lastUsableLba;
    uint64_t entryArrayLba;
    uint32_t entryCount;
    uint32_t entrySize;
    uint32_t entryArrayCrc;
};

struct GptEntry {
    uint8_t typeGuid[GptGuidBytes];
    uint8_t uniqueGuid[GptGuidBytes];  // the entry's own GUID: its PARTUUID
    uint64_t firstLba;
    uint64_t lastLba;
    uint8_t name[GptNameBytes];
};

// What a type GUID stands for: the MBR type id that tools pair with it
// (0 when none) and its description.
struct GptType {
    uint8_t typeId;
    const char* description;  // nullptr: a GUID the table does not know
};

// True when an MBR slot of type 0xEE asks for a GUID partition table.
bool hasProtectiveSlot(const uint8_t* masterBootRecord);

// Checks the header in `sector` (`sectorBytes` long) as the copy that should
// lie at `expectedLba` on a disk of `diskSectors` logical sectors: signature,
// header size, header CRC, its own LBA (and, for the backup, that its
// alternate is LBA 1), the usable area and the entry array inside the disk,
// the entry size and count. True with `header` filled in.
bool validateGptHeader(const uint8_t* sector, uint32_t sectorBytes, uint64_t expectedLba, uint64_t diskSectors,
                       bool isBackup, GptHeader* header);

// Logical sectors the entry array of a valid header takes.
uint64_t gptEntryArraySectors(const GptHeader& header, uint32_t sectorBytes);

// True when the CRC32 of the header's entries (count x size bytes of
// `array`) is the one the header carries.
bool entryArrayMatches(const GptHeader& header, const uint8_t* array);

// Entry `index` of an array whose CRC matched.
GptEntry decodeGptEntry(const GptHeader& header, const uint8_t* array, uint32_t index);

bool isUnusedGptEntry(const GptEntry& entry);

// True when the entry lies within the header's usable area (and so within
// the disk) and does not end before it starts.
bool gptEntryFits(const GptEntry& entry, const GptHeader& header);

GptType lookupGptType(const uint8_t* typeGuid);

// The GUID in its usual text form, upper-case hexadecimal with dashes:
// 37 bytes with the terminating zero.
void formatGuid(const uint8_t* guid, char* text);

// The partition name as a KALVORN name: cut at the first zero code unit,
// printable ASCII kept and every other code unit as '_', at most 11
// characters, trailing blanks removed. `text` holds 12 bytes.
void gptNameText(const uint8_t* name, char* text);

// Where a GPT's headers and entries go on a disk of `diskSectors` logical
// sectors, from the primary header as it lies in `primary` (one sector of
// `sectorBytes`): the primary's alternate LBA and last usable LBA made to
// fit the disk's end and its CRC set again in `newPrimary`; the backup
// header, at the disk's last sector, naming its entries just before it and
// LBA 1 as its alternate, in `newBackup`. The entries themselves do not
// change. False when `primary` is no GPT header (signature, size, CRC), its
// entries would not fit before the new end, or a used partition's last
// LBA (as `lastUsedLba`) reaches past the new usable area.
struct GptPlacement {
    uint64_t entryArrayLba;        // the primary's entries
    uint64_t backupEntryArrayLba;  // where the backup's go
    uint64_t entryArraySectors;
};
bool placeGptAtDiskEnd(const uint8_t* primary, uint32_t sectorBytes, uint64_t diskSectors, uint64_t lastUsedLba,
                       uint8_t* newPrimary, uint8_t* newBackup, GptPlacement* placement);
