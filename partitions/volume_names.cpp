#include "partitions/volume_names.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/printable.h"
#include "common/run_control.h"
#include "partitions/boot_record.h"
#include "partitions/partition_sectors.h"
#include "platform/os2.h"
#include "partitions/partition_table.h"
#include "platform/le_bytes.h"
#include "common/storage.h"

namespace {

constexpr unsigned SerialOffset = 39;
constexpr unsigned LabelOffset = 43;
constexpr unsigned LabelLength = 11;
constexpr unsigned DirectoryEntrySize = 32;
constexpr uint16_t SuperBlockSectors = 17;

// Eleven label bytes into the name; a zero byte among them ends it early.
void copyLabel(char* name, const uint8_t* label) {
    unsigned i = 0;
    for (; i < LabelLength && label[i] != 0; ++i) name[i] = static_cast<char>(label[i]);
    name[i] = '\0';
}

void takeBootSectorLabel(PartitionEntry& entry, unsigned labelOffset = LabelOffset) {
    copyLabel(entry.name, entry.bootRecord + labelOffset);
    trimTrailingBlanks(entry.name);
    replaceControlCharacters(entry.name);
}

// Every entry of lower number is already in the table, so the first entry
// with this name is either this one or an earlier one. A duplicate is
// reported and the walk goes on: two unlabelled volumes ("NO NAME") or a
// cloned disk must not hide every partition after them.
void requireUniqueName(PartitionEntry& entry) {
    const PartitionEntry* first = findEntryByName(entry.name);
    if (first != nullptr && first != &entry) assignGeneratedName(entry, "", true);
}

void startVolumeProbe(const PartitionEntry& container, PartitionEntry& entry, unsigned slotIndex) {
    entry.name[0] = '\0';
    entry.bootIndicator = slotOf(container.bootRecord, slotIndex)[0];
    entry.sizeBytes = uint64_t{entry.sectorCount} * entry.disk->bytesPerSector;
}

// The FAT ids that later systems brought address their volumes by linear
// sector, so the geometry a formatting tool wrote says nothing about the
// disk; and a FAT32 volume may lie behind any of them.
bool isLbaFatType(uint8_t typeId) {
    switch (typeId) {
        case 0x0B:
        case 0x0C:
        case 0x0E:
        case 0x1B:
        case 0x1C:
        case 0x1E:
            return true;
        default:
            return false;
    }
}

// An entry of a GUID partition table has no CHS address either, nor has a
// volume without a table: only the linear sectors count.
bool addressedByLba(const PartitionEntry& entry) {
    return entry.area == PartitionArea::Gpt || entry.area == PartitionArea::Volume || isLbaFatType(entry.typeId);
}

// The type text must agree with the slot's type id where the id says which
// FAT it is.
bool fatTypeTextMatches(uint8_t typeId, const uint8_t* bootSector) {
    const char* text = reinterpret_cast<const char*>(bootSector + 54);
    if (isLbaFatType(typeId)) return std::memcmp(text, "FAT", 3) == 0;
    switch (typeId) {
        case 0x01:
        case 0x12:
            return std::memcmp(text, "FAT12", 5) == 0;
        case 0x04:
        case 0x06:
        case 0x14:
        case 0x16:
            return std::memcmp(text, "FAT", 3) == 0;
        default:
            return true;
    }
}

// A parameter block that fails any of these is not trusted for a label or a
// root directory.
bool fatParametersUsable(const PartitionEntry& entry, const uint8_t* b) {
    const bool geometryMatches =
        addressedByLba(entry) || get16le(b + 24) == entry.disk->geometry.sectorsPerTrack;
    return b[21] == 0xF8 && get16le(b + 11) == 512 && geometryMatches &&
           b[13] <= 16 && b[16] <= 2 && get16le(b + 22) <= 256 && get16le(b + 17) <= 512 &&
           fatTypeTextMatches(entry.typeId, b);
}

bool isLongNameEntry(uint8_t attribute) { return (attribute & 0x3F) == 0x0F; }

// FAT32's parameter block: no fixed root directory, the FAT's size in 32 bits
// at 36, the root directory's first cluster at 44, the extended signature at
// 66, the label at 71 and the type text at 82.
constexpr unsigned Fat32SectorsPerFatOffset = 36;
constexpr unsigned Fat32RootClusterOffset = 44;
constexpr unsigned Fat32SignatureOffset = 66;
constexpr unsigned Fat32SerialOffset = 67;
constexpr unsigned Fat32LabelOffset = 71;
constexpr unsigned Fat32TypeTextOffset = 82;
// No directory holds more than 65536 entries; a root cluster chain longer
// than that, or than the volume has clusters, loops.
constexpr uint32_t MaxDirectoryBytes = 65536 * DirectoryEntrySize;
constexpr uint32_t FirstDataCluster = 2;
constexpr uint32_t ClusterMask = 0x0FFFFFFF;

bool hasFat32Layout(const PartitionEntry& entry, const uint8_t* b) {
    return addressedByLba(entry) && get16le(b + 22) == 0;
}

bool isPowerOfTwo(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

bool fat32ParametersUsable(const uint8_t* b) {
    return b[21] == 0xF8 && get16le(b + 11) == 512 && isPowerOfTwo(b[13]) && b[13] <= 128 && b[16] >= 1 &&
           b[16] <= 2 && get16le(b + 17) == 0 && get32le(b + Fat32SectorsPerFatOffset) != 0 &&
           (get32le(b + Fat32RootClusterOffset) & ClusterMask) >= FirstDataCluster &&
           std::memcmp(b + Fat32TypeTextOffset, "FAT32", 5) == 0;
}

// The label entries of one directory sector: the last one wins, long-name
// pieces (which carry the label bit too) and free entries do not count.
void takeDirectoryLabel(PartitionEntry& entry, const uint8_t* sector, uint32_t bytesPerSector) {
    for (uint32_t offset = 0; offset + DirectoryEntrySize <= bytesPerSector; offset += DirectoryEntrySize) {
        const uint8_t* directoryEntry = sector + offset;
        if (directoryEntry[0] == 0x00 || directoryEntry[0] == 0xE5) continue;
        const uint8_t attribute = directoryEntry[11];
        if (isLongNameEntry(attribute)) continue;
        if ((attribute & 0x08) != 0) {
            copyLabel(entry.name, directoryEntry);
            trimTrailingBlanks(entry.name);
        }
    }
}

// The root directory of a FAT32 volume, cluster by cluster along its chain
// in the first FAT. The walk is bounded, so a FAT whose chain loops back
// ends the scan with the label found so far.
MAY_END_RUN uint16_t scanRootClusterChain(PartitionEntry& entry) {
    const uint8_t* b = entry.bootRecord;
    const uint32_t bytesPerSector = entry.disk->bytesPerSector;
    const uint32_t sectorsPerCluster = b[13];
    const uint32_t fatStart = get16le(b + 14);
    const uint32_t dataStart = fatStart + get32le(b + Fat32SectorsPerFatOffset) * b[16];
    const uint32_t totalSectors = get16le(b + 19) != 0 ? get16le(b + 19) : get32le(b + 32);
    const uint32_t volumeSectors = static_cast<uint32_t>(std::min<uint64_t>(totalSectors, entry.sectorCount));
    if (volumeSectors <= dataStart) return StatusDone;
    const uint32_t clusterCount = (volumeSectors - dataStart) / sectorsPerCluster;
    const uint32_t maxClusters = std::min(clusterCount, MaxDirectoryBytes / (sectorsPerCluster * bytesPerSector));

    uint8_t* sector = static_cast<uint8_t*>(allocateChecked(bytesPerSector));
    uint8_t* fatSector = static_cast<uint8_t*>(allocateChecked(bytesPerSector));
    if (sector == nullptr || fatSector == nullptr) endProcess(ExitFatal);
    uint16_t outcome = StatusDone;
    uint32_t loadedFatSector = UINT32_MAX;
    uint32_t cluster = get32le(b + Fat32RootClusterOffset) & ClusterMask;
    for (uint32_t visited = 0; visited < maxClusters; ++visited) {
        if (cluster < FirstDataCluster || cluster - FirstDataCluster >= clusterCount) break;
        const uint32_t first = dataStart + (cluster - FirstDataCluster) * sectorsPerCluster;
        for (uint32_t s = 0; s < sectorsPerCluster && outcome == StatusDone; ++s) {
            if (readPartitionSectors(entry, first + s, 1, sector) != StatusDone) {
                outcome = StatusWarning;
            } else {
                takeDirectoryLabel(entry, sector, bytesPerSector);
            }
        }
        if (outcome != StatusDone) break;
        const uint32_t fatByte = cluster * 4;
        const uint32_t wanted = fatStart + fatByte / bytesPerSector;
        if (wanted != loadedFatSector) {
            if (readPartitionSectors(entry, wanted, 1, fatSector) != StatusDone) {
                outcome = StatusWarning;
                break;
            }
            loadedFatSector = wanted;
        }
        cluster = get32le(fatSector + fatByte % bytesPerSector) & ClusterMask;
    }
    releaseChecked(fatSector);
    releaseChecked(sector);
    return outcome;
}

MAY_END_RUN uint16_t probeFat32Volume(PartitionEntry& entry) {
    const uint8_t* b = entry.bootRecord;
    if (b[Fat32SignatureOffset] != 0x29) return assignGeneratedName(entry, "FAT_", false);
    if (!fat32ParametersUsable(b)) return StatusDone;
    const uint32_t sectorsPerCluster = b[13];
    const uint32_t rootCluster = get32le(b + Fat32RootClusterOffset) & ClusterMask;
    entry.rootDirFirstSector = get16le(b + 14) + get32le(b + Fat32SectorsPerFatOffset) * b[16] +
                               (rootCluster - FirstDataCluster) * sectorsPerCluster;
    entry.rootDirSectors = static_cast<uint16_t>(sectorsPerCluster);  // the first cluster of the chain
    takeBootSectorLabel(entry, Fat32LabelOffset);
    if (scanRootClusterChain(entry) != StatusDone) return StatusWarning;
    requireUniqueName(entry);
    return StatusDone;
}

// The label of a FAT12 or FAT16 volume with the extended signature, from its
// boot sector and root directory; the name stays empty when its parameter
// block is not trusted. 0, or 4 when the root directory cannot be read.
uint16_t takeFatLabel(PartitionEntry& entry) {
    const uint8_t* b = entry.bootRecord;
    if (!fatParametersUsable(entry, b)) return StatusDone;

    const uint32_t reservedSectors = get16le(b + 14);
    entry.rootDirFirstSector = reservedSectors + uint32_t{get16le(b + 22)} * b[16];
    entry.rootDirSectors =
        static_cast<uint16_t>(uint32_t{get16le(b + 17)} * DirectoryEntrySize / entry.disk->bytesPerSector);
    takeBootSectorLabel(entry);
    if (scanRootDirectoryLabel(entry) != StatusDone) return StatusWarning;
    requireUniqueName(entry);
    return StatusDone;
}

// FAT12 and FAT16 keep a 16-bit FAT size and their type text at 54; FAT32
// has no 16-bit FAT size and its text at 82.
bool isFat16BootSector(const uint8_t* b) {
    return hasBootSignature(b) && std::memcmp(b + 54, "FAT", 3) == 0 && get16le(b + 22) != 0;
}

bool isFat32BootSector(const uint8_t* b) {
    return hasBootSignature(b) && std::memcmp(b + Fat32TypeTextOffset, "FAT32", 5) == 0 && get16le(b + 22) == 0;
}

// The label the file system in the entry's own sectors has, tidied like a
// FAT label with non-ASCII bytes as '_', and checked for duplicates; false,
// with the name left empty, when there is none (a label of blanks names
// nothing).
bool takeFileSystemLabel(PartitionEntry& entry) {
    entry.name[0] = '\0';
    const uint64_t bytesPerSector = entry.disk->bytesPerSector;
    char label[256];
    if (entry.sectorCount == 0 ||
        DosQueryVolumeLabel(entry.disk->ioctlHandle, uint64_t{entry.startLinear} * bytesPerSector,
                            uint64_t{entry.sectorCount} * bytesPerSector, label, sizeof label) != NO_ERROR) {
        return false;
    }
    unsigned i = 0;
    for (; i < LabelLength && label[i] != '\0'; ++i) {
        const auto byte = static_cast<unsigned char>(label[i]);
        entry.name[i] = byte >= 0x80 ? '_' : static_cast<char>(byte);
    }
    entry.name[i] = '\0';
    trimTrailingBlanks(entry.name);
    replaceControlCharacters(entry.name);
    if (entry.name[0] == '\0') return false;
    requireUniqueName(entry);
    return true;
}

}  // namespace

uint16_t assignGeneratedName(PartitionEntry& entry, const char* prefix, bool duplicate) {
    if (duplicate) {
        std::fprintf(stderr, "KALVORN Duplicate Partition name found '%s'\n", printableText(entry.name).text);
        ReturnCode = StatusWarning;
        return StatusWarning;
    }
    char text[24];
    std::snprintf(text, sizeof text, "%.9s%02u", prefix, static_cast<unsigned>(ThePartitionTable.generatedNames));
    const size_t length = std::min(std::strlen(text), sizeof entry.name - 1);
    std::memcpy(entry.name, text, length);
    entry.name[length] = '\0';
    ThePartitionTable.generatedNames += 1;
    return StatusDone;
}

PartitionEntry* findEntryByName(const char* text) {
    for (unsigned i = 0; i < ThePartitionTable.count; ++i) {
        PartitionEntry* entry = ThePartitionTable.entries[i];
        if (std::strcmp(entry->name, text) == 0) return entry;
    }
    return nullptr;
}

uint16_t probeFatVolume(PartitionEntry& container, PartitionEntry& entry, unsigned slotIndex) {
    startVolumeProbe(container, entry, slotIndex);
    const uint8_t* b = entry.bootRecord;
    if (hasFat32Layout(entry, b)) return probeFat32Volume(entry);
    if (b[38] != 0x29) return assignGeneratedName(entry, "FAT_", false);
    return takeFatLabel(entry);
}

uint32_t volumeSerialNumber(const PartitionEntry& entry) {
    const uint8_t* b = entry.bootRecord;
    const bool fat32 = entry.fsClass == PartitionClass::Fat && hasFat32Layout(entry, b);
    return get32le(b + (fat32 ? Fat32SerialOffset : SerialOffset));
}

uint16_t scanRootDirectoryLabel(PartitionEntry& entry) {
    const uint32_t bytesPerSector = entry.disk->bytesPerSector;
    uint8_t* sector = static_cast<uint8_t*>(allocateChecked(bytesPerSector));
    if (sector == nullptr) endProcess(ExitFatal);
    // Every sector is read and the last label entry wins: a free entry does
    // not end the directory here.
    for (uint32_t s = 0; s < entry.rootDirSectors; ++s) {
        if (readPartitionSectors(entry, entry.rootDirFirstSector + s, 1, sector) != StatusDone) {
            releaseChecked(sector);
            return StatusWarning;
        }
        takeDirectoryLabel(entry, sector, bytesPerSector);
    }
    releaseChecked(sector);
    return StatusDone;
}

uint16_t nameFromFileSystem(PartitionEntry& entry, const char* prefix) {
    entry.name[0] = '\0';
    if (takeFileSystemLabel(entry)) return StatusDone;
    if (prefix == nullptr) return StatusDone;
    return assignGeneratedName(entry, prefix, false);
}

uint16_t probeHpfsNtfsVolume(PartitionEntry& container, PartitionEntry& entry, unsigned slotIndex) {
    startVolumeProbe(container, entry, slotIndex);
    const uint8_t* b = entry.bootRecord;
    // exFAT shares the id; its OEM name tells it apart.
    if (std::memcmp(b + 3, "EXFAT   ", 8) == 0) {
        entry.fsClass = PartitionClass::Other;
        copyText(entry.typeName, sizeof entry.typeName, ExFatVolume.shortName);
        copyText(entry.description, sizeof entry.description, ExFatVolume.description);
        return nameFromFileSystem(entry, "EXFAT_");
    }
    if (std::memcmp(b + 3, "NTFS", 4) == 0) {
        entry.fsClass = PartitionClass::Ntfs;
        return nameFromFileSystem(entry, "NTFS_");
    }
    entry.fsClass = PartitionClass::Hpfs;
    if (b[38] != 0x28) return assignGeneratedName(entry, "HPFS_", false);

    takeBootSectorLabel(entry);
    requireUniqueName(entry);
    if (get16le(b + 11) != 512) return StatusDone;

    entry.superBlockBuffer =
        static_cast<uint8_t*>(allocateChecked(uint32_t{SuperBlockSectors} * entry.disk->bytesPerSector));
    if (entry.superBlockBuffer == nullptr) endProcess(ExitFatal);
    if (readPartitionSectors(entry, 1, SuperBlockSectors, entry.superBlockBuffer) != StatusDone) {
        return StatusWarning;
    }
    return StatusDone;
}

uint16_t nameByContents(PartitionEntry& entry, const char* givenName) {
    entry.name[0] = '\0';
    const uint8_t* b = entry.bootRecord;
    const char* prefix = "UNKNOWN_";
    if (isFat16BootSector(b) || isFat32BootSector(b)) {
        entry.fsClass = PartitionClass::Fat;
        prefix = "FAT_";
        uint16_t outcome = StatusDone;
        if (isFat32BootSector(b) && b[Fat32SignatureOffset] == 0x29) {
            outcome = probeFat32Volume(entry);
        } else if (isFat16BootSector(b) && b[38] == 0x29) {
            outcome = takeFatLabel(entry);
        }
        if (outcome != StatusDone) return outcome;
    } else if (std::memcmp(b + 3, "EXFAT   ", 8) == 0) {
        entry.fsClass = PartitionClass::Other;
        prefix = "EXFAT_";
    } else if (std::memcmp(b + 3, "NTFS", 4) == 0) {
        entry.fsClass = PartitionClass::Ntfs;
        prefix = "NTFS_";
    } else {
        entry.fsClass = PartitionClass::Other;
    }
    if (entry.name[0] != '\0') return StatusDone;
    // The label its user gave the volume says more than the table's name,
    // which tools mostly fill with the type's.
    if (entry.fsClass != PartitionClass::Fat && takeFileSystemLabel(entry)) return StatusDone;

    // A name the table gives is no label: it may repeat.
    const size_t length = std::min(std::strlen(givenName), sizeof entry.name - 1);
    std::memcpy(entry.name, givenName, length);
    entry.name[length] = '\0';
    if (entry.name[0] != '\0') return StatusDone;
    return assignGeneratedName(entry, prefix, false);
}
