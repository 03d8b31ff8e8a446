#include "partitions/partition_table.h"

#include <cstdio>
#include <new>

#include "common/run_control.h"
#include "disk/tracks.h"
#include "partitions/boot_record.h"
#include "partitions/drive_letters.h"
#include "partitions/gpt.h"
#include "partitions/gpt_walk.h"
#include "partitions/volume_names.h"
#include "platform/le_bytes.h"
#include "common/storage.h"

// Starts zeroed, so the resetPartitionTable call that opens the first discovery finds no entries
// to release.
PartitionTable ThePartitionTable = {};

namespace {

struct ChsAddress {
    uint32_t cylinder;
    uint32_t head;
    uint32_t sector;
};

// The start bytes of a slot as old tools wrote them: 6-bit heads, sectors
// from 1, and 12-bit cylinders from the spare bits of head and sector.
ChsAddress decodeSlotStart(const uint8_t* slot) {
    // The start bytes FE FF FF give cylinder 255 + 768 + 3072 = 4095, head 62 and sector 63: the
    // top two bits of the head byte count as cylinder bits here, so an 8-bit head of 254 is not
    // read as such.
    return {static_cast<uint32_t>(slot[3] + 256 * (slot[2] >> 6) + 1024 * (slot[1] >> 6)),
            static_cast<uint32_t>(slot[1] & 0x3F), static_cast<uint32_t>(slot[2] & 0x3F)};
}

bool isOnDisk(const DiskGeometry& g, const ChsAddress& a) {
    return a.cylinder < g.cylinders && a.head < g.heads && a.sector >= 1 && a.sector <= g.sectorsPerTrack;
}

// With 255 heads and 63 sectors per track, cylinder 1, head 0, sector 1 gives 16065. Sector 0,
// which empty start bytes produce, counts as the start of the track; subtracting 1 there would
// wrap below zero on the first track.
uint64_t linearOf(const DiskGeometry& g, const ChsAddress& a) {
    const uint64_t trackStart = (uint64_t{a.cylinder} * g.heads + a.head) * g.sectorsPerTrack;
    return a.sector == 0 ? trackStart : trackStart + a.sector - 1;
}

// Past cylinder 65535 an address lies beyond every disk; 65535 itself is
// never a cylinder of one, so it keeps the entry off the disk.
ChsAddress chsOfLinear(const DiskGeometry& g, uint64_t linear) {
    // Needs a geometry with nonzero heads and sectors per track, since it divides by both. With
    // 255 heads and 63 sectors, linear 2048 becomes cylinder 0, head 32, sector 33.
    const uint64_t perCylinder = uint64_t{g.heads} * g.sectorsPerTrack;
    const uint64_t cylinder = linear / perCylinder;
    // placeEntry narrows the cylinder to 16 bits, so without this cap cylinder 65536 would turn
    // into 0 and the read would fetch an unrelated sector.
    return {cylinder > 0xFFFF ? 0xFFFFu : static_cast<uint32_t>(cylinder),
            static_cast<uint32_t>((linear / g.sectorsPerTrack) % g.heads),
            static_cast<uint32_t>(linear % g.sectorsPerTrack + 1)};
}

// One start sector in two forms: the cylinder address that the read takes and the linear number
// that the chain arithmetic and the loop check use.
struct SlotPlace {
    ChsAddress start;
    uint64_t linear;
};

// Today's tools write 8-bit heads and saturate the start bytes past cylinder
// 1023, so the bytes are trusted only when they name the sector that the
// linear start field names (or when that field is empty). The table counts
// the disk's own sectors, which on a 4Kn drive hold eight of ours.
SlotPlace placeOfSlot(const uint8_t* slot, const PartitionEntry& container, const DiskInfo& disk,
                      bool isExtendedSlot, const WalkState& walk) {
    // Widened before multiplying, because a 32-bit start times eight can pass 4 GiB sectors. A
    // field of 256 on a 4Kn drive becomes 2048.
    const uint64_t relativeStart = uint64_t{get32le(slot + 8)} * tableSectorScale(disk);
    uint64_t linear = relativeStart;
    // Slots of the master boot record count from the start of the disk. Deeper down, a link counts
    // from the outermost extended partition and a volume from the record that holds it: with the
    // base at 10000 and the container at 30000, a link of 40000 leads to 50000, and a volume at 63
    // starts at 30063.
    if (walk.nestingDepth > 1) linear += isExtendedSlot ? walk.extendedBase : container.startLinear;

    const ChsAddress decoded = decodeSlotStart(slot);
    ChsAddress start = decoded;
    if (linear == 0) {
        linear = linearOf(disk.geometry, decoded);
    } else if (!isOnDisk(disk.geometry, decoded) || linearOf(disk.geometry, decoded) != linear) {
        start = chsOfLinear(disk.geometry, linear);
    }
    return {start, linear};
}

// Must run before the record of an extended slot is walked, since the links inside count from the
// base set here. Only depth 1 sets it; a deeper link that replaced it would shift the rest of the
// chain. A second extended slot in the master boot record sets a new base after the first chain
// has been walked.
void placeEntry(PartitionEntry& entry, const SlotPlace& place, bool isExtendedSlot, WalkState& walk) {
    entry.startCylinder = static_cast<uint16_t>(place.start.cylinder);
    entry.startHead = static_cast<uint16_t>(place.start.head);
    entry.startSector = static_cast<uint16_t>(place.start.sector);
    entry.startLinear = place.linear;
    if (isExtendedSlot && walk.nestingDepth == 1) walk.extendedBase = place.linear;
}

void noteWalked(WalkState& walk, uint64_t linear) {
    if (walk.walkedCount < MaxPartitions) walk.walked[walk.walkedCount++] = linear;
}

bool wasWalked(const WalkState& walk, uint64_t linear) {
    for (uint16_t i = 0; i < walk.walkedCount; ++i) {
        if (walk.walked[i] == linear) return true;
    }
    return false;
}

// The link is not followed and gets no entry: walking the record again
// would only repeat its entries until the table was full, and hide the
// disks after this one.
void reportChainComesBack(const DiskInfo& disk, uint64_t linear) {
    std::fprintf(stderr,
                 "KALVORN The extended partition chain of physical disk %u comes back to sector %llu, the rest of "
                 "the chain is skipped\n",
                 static_cast<unsigned>(disk.number), static_cast<unsigned long long>(linear));
    ReturnCode = StatusWarning;
}

// Either buffer may be null: the boot record when its allocation failed, the super block for
// volumes that never loaded one. The buffers go first because their pointers live in the entry.
void releaseEntry(PartitionEntry* entry) {
    if (entry == nullptr) return;
    if (entry->bootRecord != nullptr) releaseChecked(entry->bootRecord);
    if (entry->superBlockBuffer != nullptr) releaseChecked(entry->superBlockBuffer);
    releaseChecked(entry);
}

// Whether the disk's first track holds nothing but zeros: the master boot
// record, a GPT's primary header (on a 4Kn disk too) and the sectors a boot
// loader would use. 4 when the track cannot be read (reported).
MAY_END_RUN uint16_t firstTrackIsZeros(DiskInfo& disk, bool* zeros) {
    *zeros = false;
    uint64_t count = disk.geometry.sectorsPerTrack;
    if (count > disk.totalSectors) count = disk.totalSectors;
    if (count == 0) return StatusDone;
    const uint32_t bytes = static_cast<uint32_t>(count) * disk.bytesPerSector;
    auto* track = static_cast<uint8_t*>(allocateChecked(bytes));
    if (track == nullptr) {
        ReturnCode = ExitFatal;
        return StatusStop;
    }
    const uint16_t read = readTracks(disk, 0, 0, 1, static_cast<uint16_t>(count), track);
    if (read == StatusDone) {
        *zeros = true;
        for (uint32_t i = 0; i < bytes && *zeros; ++i) *zeros = track[i] == 0;
    }
    releaseChecked(track);
    return read;
}

}  // namespace

// Numbers start at 1 and are not checked here; 0 or a number past the count would reach outside
// the filled slots.
PartitionEntry& partitionEntry(unsigned number) { return *ThePartitionTable.entries[number - 1]; }

// Only StatusStop is passed on. After a StatusWarning the drive letters are still assigned to what
// was found, and the warning survives in ReturnCode.
uint16_t discoverPartitions() {
    resetPartitionTable();
    if (walkAllDisks() == StatusStop) return StatusStop;
    associateDriveLetters();
    return StatusDone;
}

void resetPartitionTable() {
    for (unsigned i = 0; i < ThePartitionTable.count; ++i) {
        releaseEntry(ThePartitionTable.entries[i]);
        ThePartitionTable.entries[i] = nullptr;
    }
    for (unsigned d = 0; d < TheDiskTable.count; ++d) {
        if (TheDiskTable.disks[d].ioctlHandle != 0) closeDisk(TheDiskTable.disks[d]);
    }
    TheDiskTable.count = 0;
    ThePartitionTable.count = 0;
    // Generated names number from 00 again, so a repeated discovery of the same disks yields the
    // same names.
    ThePartitionTable.generatedNames = 0;
}

uint16_t walkAllDisks() {
    uint16_t count = 0;
    if (countPhysicalDisks(&count) != StatusDone) return StatusStop;
    if (count == 0) {
        std::fputs("KALVORN No partitionable hard disks were found on this machine\n", stderr);
        ReturnCode = ExitFatal;
        return StatusStop;
    }
    if (count > MaxDisks) {
        std::fprintf(stderr, "KALVORN %u Hard Disks found, only able to process the first %u\n",
                     static_cast<unsigned>(count), static_cast<unsigned>(MaxDisks));
        ReturnCode = StatusWarning;
        count = MaxDisks;
    }
    for (uint16_t d = 1; d <= count; ++d) {
        DiskInfo& disk = TheDiskTable.disks[d - 1];
        disk.number = d;
        // A disk that cannot be opened ends the walk, including the disks after it; one that opens
        // but cannot be read costs only itself.
        if (openDisk(disk) != StatusDone) return StatusWarning;
        const uint16_t outcome = walkDisk(disk);
        if (outcome == StatusWarning) {
            ReturnCode = StatusWarning;
            return StatusWarning;
        }
        if (outcome == StatusStop) return StatusStop;
        if (outcome == StatusUnreadable) {
            std::fprintf(stderr, "KALVORN Unable to read the Master Boot record from physical disk %u\n",
                         static_cast<unsigned>(d));
            ReturnCode = StatusWarning;
        }
        // An unreadable disk is counted too, so disk number d stays at index d - 1 and its handle
        // is closed by the next reset.
        TheDiskTable.count = d;
    }
    return StatusDone;
}

uint16_t walkDisk(DiskInfo& disk) {
    disk.tableKind = TableKind::None;
    if (readDiskGeometry(disk) != StatusDone) return StatusUnreadable;
    // Reported; the disk gets no rows and the next one is walked.
    if (checkLogicalSectorSize(disk) != StatusDone) return StatusDone;
    PartitionEntry* pseudo = nullptr;
    const uint16_t added = addPartitionEntry(disk, &pseudo);
    if (added != StatusDone) return added;
    pseudo->startCylinder = 0;
    pseudo->startHead = 0;
    pseudo->startSector = 1;
    pseudo->startLinear = 0;
    if (readTracks(disk, 0, 0, 1, 1, pseudo->bootRecord) != StatusDone) return StatusUnreadable;
    // A disk without a partition table whose start holds a file system (an
    // LVM volume, a LUKS mapping, a stick formatted whole) is one volume; so
    // is a device-mapper, md or loop device without a table even while
    // blank, so that a new one can take a restore. Any other disk is walked as ever,
    // and one that holds neither is reported unreadable.
    DiskContents contents = {};
    const bool probed = DosQueryDiskContents(disk.ioctlHandle, &contents) == NO_ERROR;
    if (probed && !contents.partitionTable && (contents.fileSystem[0] != '\0' || contents.volumeDevice)) {
        return addVolumeEntry(disk, *pseudo, contents.fileSystem);
    }
    // A new disk, or one wiped to zeros, is empty rather than unreadable: it
    // keeps its row without a table and gives no warning, so that every
    // command on the machine does not end with one and a restore onto it can
    // end in success. Anything left at its start keeps the warning.
    if (probed && contents.nothingFound && !hasBootSignature(pseudo->bootRecord)) {
        bool blank = false;
        const uint16_t read = firstTrackIsZeros(disk, &blank);
        if (read == StatusStop) return StatusStop;
        if (read != StatusDone) return StatusUnreadable;
        if (blank) {
            pseudo->recordState = RecordState::NotValid;
            return StatusDone;
        }
    }
    WalkState walk = {};
    return walkBootRecord(*pseudo, disk, true, walk);
}

uint16_t addVolumeEntry(DiskInfo& disk, PartitionEntry& entry, const char* fileSystem) {
    disk.tableKind = TableKind::None;
    entry.area = PartitionArea::Volume;
    entry.recordState = RecordState::BootSectorRead;
    entry.sectorCount = disk.totalSectors;
    entry.sizeBytes = disk.totalSectors * disk.bytesPerSector;
    copyText(entry.typeName, sizeof entry.typeName, "Volume    ");
    copyText(entry.description, sizeof entry.description, fileSystem[0] != '\0' ? fileSystem : "No file system");
    return nameByContents(entry, "");
}

uint16_t addPartitionEntry(DiskInfo& disk, PartitionEntry** created) {
    *created = nullptr;
    // The limit also keeps the entry number within its 8 bits.
    if (ThePartitionTable.count >= MaxPartitions) {
        std::fprintf(stderr, "KALVORN Unable to process more than %u partitions\n",
                     static_cast<unsigned>(MaxPartitions));
        ReturnCode = StatusWarning;
        return StatusWarning;
    }
    void* storage = allocateChecked(sizeof(PartitionEntry));
    if (storage == nullptr) {
        ReturnCode = ExitFatal;
        return StatusStop;
    }
    PartitionEntry* entry = new (storage) PartitionEntry{};
    // Entered in the table before its buffer is allocated, so that if the allocation fails the
    // next reset still releases the entry.
    ThePartitionTable.entries[ThePartitionTable.count] = entry;
    ThePartitionTable.count += 1;
    entry->sectorSize = disk.bytesPerSector;
    entry->bootRecord = static_cast<uint8_t*>(allocateChecked(entry->sectorSize));
    if (entry->bootRecord == nullptr) {
        ReturnCode = ExitFatal;
        return StatusStop;
    }
    entry->number = static_cast<uint8_t>(ThePartitionTable.count);
    entry->disk = &disk;
    *created = entry;
    return StatusDone;
}

uint16_t walkBootRecord(PartitionEntry& container, DiskInfo& disk, bool isMasterBootRecord, WalkState& walk) {
    const uint8_t* record = container.bootRecord;
    if (!hasBootSignature(record)) {
        container.recordState = RecordState::NotValid;
        return isMasterBootRecord ? StatusUnreadable : StatusDone;
    }
    if (isMasterBootRecord) disk.tableKind = TableKind::Mbr;
    if (record[0] == 0) {
        container.recordState = RecordState::BootRecordNoCode;
        container.area = PartitionArea::Extended;
    } else if (isMasterBootRecord) {
        container.recordState = RecordState::MasterBootRecord;
        container.area = PartitionArea::MasterBootRecord;
    } else {
        container.recordState = RecordState::ExtendedBootRecord;
        container.area = PartitionArea::Extended;
    }
    container.fsClass = PartitionClass::Extended;
    noteWalked(walk, container.startLinear);

    // A protective or hybrid MBR gives way to the GUID partition table
    // behind it, as the kernel's own reading of the disk does.
    if (isMasterBootRecord && hasProtectiveSlot(record)) {
        const uint16_t outcome = walkGuidPartitionTable(disk);
        if (outcome != StatusNoGuidTable) return outcome;
    }

    walk.nestingDepth += 1;
    for (unsigned i = 0; i < SlotCount; ++i) {
        if (slotOf(container.bootRecord, i)[4] == 0) continue;
        const uint16_t outcome = examineSlot(i, container, disk, walk);
        if (outcome == StatusWarning || outcome == StatusStop) return outcome;
    }
    walk.nestingDepth -= 1;
    return StatusDone;
}

uint16_t examineSlot(unsigned slotIndex, PartitionEntry& container, DiskInfo& disk, WalkState& walk) {
    const uint8_t* slot = slotOf(container.bootRecord, slotIndex);
    const PartitionType type = classifyPartitionType(slot[4]);
    const bool isExtendedSlot = type.partitionClass == PartitionClass::Extended;
    const SlotPlace place = placeOfSlot(slot, container, disk, isExtendedSlot, walk);
    // Tested before an entry is added, so a circular link uses up no partition number.
    if (isExtendedSlot && wasWalked(walk, place.linear)) {
        reportChainComesBack(disk, place.linear);
        return StatusDone;
    }

    PartitionEntry* created = nullptr;
    const uint16_t added = addPartitionEntry(disk, &created);
    if (added != StatusDone) return added;
    PartitionEntry& entry = *created;
    copyText(entry.typeName, sizeof entry.typeName, type.shortName);
    copyText(entry.description, sizeof entry.description, type.description);
    const PartitionArea areaByDepth = walk.nestingDepth == 1 ? PartitionArea::Primary : PartitionArea::Logical;
    switch (type.partitionClass) {
        // The area stays Undetermined until walkBootRecord finds a valid record there.
        case PartitionClass::Extended:
            entry.fsClass = PartitionClass::Extended;
            break;
        case PartitionClass::Fat:
            entry.fsClass = PartitionClass::Fat;
            entry.area = areaByDepth;
            break;
        case PartitionClass::Hpfs:
            entry.area = areaByDepth;  // the probe decides Hpfs or Ntfs
            break;
        case PartitionClass::BootManager:
            entry.fsClass = PartitionClass::BootManager;
            entry.area = areaByDepth;
            break;
        default:
            entry.fsClass = PartitionClass::Other;
            entry.area = areaByDepth;
            break;
    }

    entry.typeId = slot[4];
    entry.sectorCount = uint64_t{get32le(slot + 12)} * tableSectorScale(disk);
    // The read below and the probes after it take their position from these fields.
    placeEntry(entry, place, isExtendedSlot, walk);

    // An unreadable partition keeps its entry, type and size in sectors, marked NotValid, and the
    // walk continues.
    if (readTracks(disk, entry.startCylinder, entry.startHead, entry.startSector, 1, entry.bootRecord) != StatusDone) {
        entry.recordState = RecordState::NotValid;
        return StatusDone;
    }

    switch (type.partitionClass) {
        case PartitionClass::Extended: {
            const uint16_t outcome = walkBootRecord(entry, disk, false, walk);
            return (outcome == StatusWarning || outcome == StatusStop) ? outcome : StatusDone;
        }
        case PartitionClass::Fat:
            entry.recordState = RecordState::BootSectorRead;
            return probeFatVolume(container, entry, slotIndex);
        case PartitionClass::Hpfs:
            entry.recordState = RecordState::BootSectorRead;
            return probeHpfsNtfsVolume(container, entry, slotIndex);
        case PartitionClass::Other:
        case PartitionClass::BootManager: {
            entry.recordState = RecordState::BootSectorRead;
            entry.bootIndicator = slot[0];
            // A boot sector names its own sector size; a first sector that
            // holds no parameter block (zeros, say) says nothing, and the
            // disk's size stands. Either counts the table's own sectors.
            uint32_t bytesPerSector = get16le(entry.bootRecord + 11);
            if (bytesPerSector != 512 && bytesPerSector != 1024 && bytesPerSector != 2048 && bytesPerSector != 4096) {
                bytesPerSector = disk.logicalSectorSize;
            }
            // Uses the raw count of the slot, as entry.sectorCount is already scaled to 512-byte
            // units: 1000 sectors of 4096 bytes are 4096000 bytes, whereas the scaled 8000 would
            // give eight times that.
            entry.sizeBytes = uint64_t{get32le(slot + 12)} * bytesPerSector;
            const bool isOther = type.partitionClass == PartitionClass::Other;
            return nameFromFileSystem(entry, isOther ? "UNKNOWN_" : "BOOTMGR_");
        }
        default:
            // No size and no generated name; a label its file system has is
            // still shown.
            entry.recordState = RecordState::BootSectorRead;
            return nameFromFileSystem(entry, nullptr);
    }
}
