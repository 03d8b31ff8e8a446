#include "partitions/gpt_walk.h"

#include <cstdio>
#include <cstring>

#include "common/run_control.h"
#include "common/storage.h"
#include "disk/tracks.h"
#include "partitions/gpt.h"
#include "partitions/partition_table.h"
#include "partitions/volume_names.h"

namespace {

constexpr uint32_t UnitBytes = 512;  // every count KALVORN keeps is in 512-byte sectors
constexpr uint64_t MaxReadUnits = 4096;

struct GptCopy {
    GptHeader header;
    uint8_t* array;  // the header's entries, from checked storage
};

struct Place {
    uint64_t cylinder;
    uint16_t head;
    uint16_t sector;
};

Place placeOf(const DiskGeometry& g, uint64_t linear) {
    return {linear / (uint64_t{g.heads} * g.sectorsPerTrack), static_cast<uint16_t>((linear / g.sectorsPerTrack) % g.heads),
            static_cast<uint16_t>(linear % g.sectorsPerTrack + 1)};
}

// Reads `count` 512-byte sectors from linear sector `first`, which the
// caller has checked against the disk's end.
MAY_END_RUN uint16_t readUnits(DiskInfo& disk, uint64_t first, uint64_t count, uint8_t* buffer) {
    while (count > 0) {
        const uint64_t piece = count < MaxReadUnits ? count : MaxReadUnits;
        const Place at = placeOf(disk.geometry, first);
        if (at.cylinder > 0xFFFF) return StatusWarning;
        if (readTracks(disk, static_cast<uint16_t>(at.cylinder), at.head, at.sector, static_cast<uint16_t>(piece),
                       buffer) != StatusDone) {
            return StatusWarning;
        }
        first += piece;
        count -= piece;
        buffer += piece * UnitBytes;
    }
    return StatusDone;
}

// What a GUID partition table means by a sector: one logical sector of the
// disk, which holds a whole number of 512-byte sectors.
struct Scale {
    uint32_t logicalBytes;
    uint32_t unitsPerSector;
    uint64_t logicalSectors;
};

Scale scaleOf(const DiskInfo& disk) {
    const uint32_t logicalBytes = disk.logicalSectorSize < UnitBytes ? UnitBytes : disk.logicalSectorSize;
    const uint32_t units = logicalBytes / UnitBytes;
    return {logicalBytes, units, disk.totalSectors / units};
}

// The header at `lba` and its entries; false when either is unreadable or
// unsound. `headerSeen` tells whether the header alone was sound.
MAY_END_RUN uint16_t loadCopy(DiskInfo& disk, const Scale& scale, uint64_t lba, bool isBackup, GptCopy* copy,
                              bool* headerSeen) {
    *headerSeen = false;
    if (lba >= scale.logicalSectors) return StatusWarning;
    auto* sector = static_cast<uint8_t*>(allocateChecked(scale.logicalBytes));
    if (sector == nullptr) return StatusStop;
    const bool headerSound =
        readUnits(disk, lba * scale.unitsPerSector, scale.unitsPerSector, sector) == StatusDone &&
        validateGptHeader(sector, scale.logicalBytes, lba, scale.logicalSectors, isBackup, &copy->header);
    releaseChecked(sector);
    if (!headerSound) return StatusWarning;
    *headerSeen = true;

    const uint64_t arraySectors = gptEntryArraySectors(copy->header, scale.logicalBytes);
    // An empty array still gets a block, so that every sound copy has one.
    const uint64_t arrayBytes = arraySectors == 0 ? scale.logicalBytes : arraySectors * scale.logicalBytes;
    copy->array = static_cast<uint8_t*>(allocateChecked(static_cast<uint32_t>(arrayBytes)));
    if (copy->array == nullptr) return StatusStop;
    if (readUnits(disk, copy->header.entryArrayLba * scale.unitsPerSector, arraySectors * scale.unitsPerSector,
                  copy->array) == StatusDone &&
        entryArrayMatches(copy->header, copy->array)) {
        return StatusDone;
    }
    releaseChecked(copy->array);
    copy->array = nullptr;
    return StatusWarning;
}

// The primary copy, else the backup at the disk's last sector or where the
// primary header says it is. 0 with a copy, 4 when neither is sound, 8.
MAY_END_RUN uint16_t findSoundCopy(DiskInfo& disk, const Scale& scale, GptCopy* copy) {
    bool headerSeen = false;
    uint16_t outcome = loadCopy(disk, scale, 1, false, copy, &headerSeen);
    if (outcome != StatusWarning) return outcome;
    const uint64_t alternate = headerSeen ? copy->header.alternateLba : 0;

    bool ignored = false;
    const uint64_t last = scale.logicalSectors - 1;
    outcome = loadCopy(disk, scale, last, true, copy, &ignored);
    if (outcome == StatusWarning && alternate != 0 && alternate != last) {
        outcome = loadCopy(disk, scale, alternate, true, copy, &ignored);
    }
    if (outcome != StatusDone) return outcome;
    std::fprintf(stderr, "KALVORN The primary GPT of physical disk %u is damaged, its backup is used\n",
                 static_cast<unsigned>(disk.number));
    ReturnCode = StatusWarning;
    return StatusDone;
}

// The row's type: the MBR type id that goes with the GUID, the catalogue's
// short name for that id where it has one, and the GUID's description or,
// for a GUID the table does not know, the GUID itself.
void describeType(PartitionEntry& entry, const GptEntry& slot) {
    const GptType type = lookupGptType(slot.typeGuid);
    entry.typeId = type.typeId;
    const PartitionType catalogued = classifyPartitionType(type.typeId);
    const bool hasShortName = type.typeId != 0 && catalogued.partitionClass != PartitionClass::Unrecognised;
    copyText(entry.typeName, sizeof entry.typeName, hasShortName ? catalogued.shortName : "GPT       ");
    char guidText[GptGuidTextLength + 1];
    formatGuid(slot.typeGuid, guidText);
    copyText(entry.description, sizeof entry.description, type.description != nullptr ? type.description : guidText);
}

MAY_END_RUN uint16_t addGptEntry(DiskInfo& disk, const Scale& scale, const GptEntry& slot, uint32_t entryNumber) {
    PartitionEntry* created = nullptr;
    const uint16_t added = addPartitionEntry(disk, &created);
    if (added != StatusDone) return added;
    PartitionEntry& entry = *created;
    entry.area = PartitionArea::Gpt;
    std::memcpy(entry.typeGuid, slot.typeGuid, sizeof entry.typeGuid);
    std::memcpy(entry.uniqueGuid, slot.uniqueGuid, sizeof entry.uniqueGuid);
    entry.gptEntryNumber = entryNumber;
    describeType(entry, slot);

    const uint64_t first = slot.firstLba * scale.unitsPerSector;
    const uint64_t sectors = (slot.lastLba - slot.firstLba + 1) * scale.unitsPerSector;
    entry.sectorCount = sectors;
    entry.sizeBytes = sectors * UnitBytes;
    entry.startLinear = first;
    const Place at = placeOf(disk.geometry, first);
    // Past cylinder 65535 the start is on no cylinder of the disk, and every
    // access to the entry is refused.
    entry.startCylinder = at.cylinder > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(at.cylinder);
    entry.startHead = at.head;
    entry.startSector = at.sector;

    if (readUnits(disk, first, 1, entry.bootRecord) != StatusDone) {
        entry.recordState = RecordState::NotValid;
        entry.fsClass = PartitionClass::Other;
        return StatusDone;
    }
    entry.recordState = RecordState::BootSectorRead;
    char givenName[12];
    gptNameText(slot.name, givenName);
    return nameByContents(entry, givenName);
}

void reportSkippedEntry(const DiskInfo& disk, uint32_t index, const GptEntry& slot) {
    std::fprintf(stderr,
                 "KALVORN GPT entry %u of physical disk %u (sectors %llu to %llu) is not within the disk's usable "
                 "area and is skipped\n",
                 static_cast<unsigned>(index), static_cast<unsigned>(disk.number),
                 static_cast<unsigned long long>(slot.firstLba), static_cast<unsigned long long>(slot.lastLba));
    ReturnCode = StatusWarning;
}

}  // namespace

uint16_t walkGuidPartitionTable(DiskInfo& disk) {
    const Scale scale = scaleOf(disk);
    GptCopy copy = {};
    // A disk of fewer than three sectors has no room for a header and its
    // backup, let alone a partition.
    const uint16_t found = scale.logicalSectors < 3 ? StatusWarning : findSoundCopy(disk, scale, &copy);
    if (found == StatusStop) {
        ReturnCode = ExitFatal;
        return StatusStop;
    }
    if (found != StatusDone) {
        std::fprintf(stderr, "KALVORN The GPT of physical disk %u is damaged, its master boot record is used\n",
                     static_cast<unsigned>(disk.number));
        ReturnCode = StatusWarning;
        return StatusNoGuidTable;
    }
    disk.tableKind = TableKind::Gpt;

    uint16_t outcome = StatusDone;
    for (uint32_t i = 0; i < copy.header.entryCount && outcome == StatusDone; ++i) {
        const GptEntry slot = decodeGptEntry(copy.header, copy.array, i);
        if (isUnusedGptEntry(slot)) continue;
        if (!gptEntryFits(slot, copy.header)) {
            reportSkippedEntry(disk, i + 1, slot);
            continue;
        }
        outcome = addGptEntry(disk, scale, slot, i + 1);
    }
    releaseChecked(copy.array);
    return outcome;
}
