/*
 * Lays out a disk for a disk stream, describes it for the disk record, and refits a GPT after a
 * restore. wholeDiskEntry comes first, since planDisk and moveGptToDiskEnd reach the disk through
 * that entry; describeDisk then takes its partitions from the finished plan. Positions and counts
 * are in 512-byte sectors, while GPT fields count the disk's own sectors, so values are multiplied
 * or divided by a scale wherever the two meet. The plan points into the partition table, so those
 * entries must stay in place while it is used.
 */
#include "stream/disk_layout.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/storage.h"
#include "partitions/gpt.h"
#include "partitions/partition_sectors.h"
#include "platform/le_bytes.h"

namespace {

constexpr uint32_t BytesPerSector = 512;
// Sizes the stack buffers for one table sector; a disk with larger sectors must be turned away
// before anything is read into them.
constexpr uint32_t MaxGptSectorBytes = 4096;
// Without a primary header to tell where the backup lies: the 128 entries
// of 128 bytes and the header that every tool writes.
constexpr uint32_t UsualBackupBytes = 128 * 128 + 512;

bool holdsSectors(const PartitionEntry& entry) {
    return entry.sectorCount > 0 && (entry.area == PartitionArea::Primary || entry.area == PartitionArea::Logical ||
                                     entry.area == PartitionArea::Gpt);
}

// Never true for an entry that holdsSectors accepts, since the areas differ, so a table entry adds
// at most one stretch to a plan.
bool isExtendedBootRecord(const PartitionEntry& entry) {
    return entry.area == PartitionArea::Extended && entry.startLinear > 0 && entry.sectorCount > 0;
}

// Empty stretches are dropped here, so callers may pass a start at or past the clipped end. There
// is no bounds check: the array has to hold one stretch for each entry, the head of the disk and
// the GPT's tail.
void addStretch(DiskPlan* plan, uint64_t first, uint64_t end, const PartitionEntry* partition) {
    if (first >= end) return;
    plan->stretches[plan->count++] = {first, end, partition};
}

// Where the backup of the GPT whose primary header lies at LBA 1 starts, in
// 512-byte sectors; the usual size from the end when the header is unsound.
void findBackupTable(const DiskInfo& disk, const PartitionEntry& whole, DiskPlan* plan) {
    // The number of 512-byte sectors in one table LBA, so LBA 1 starts at sector `scale` and is
    // `scale` sectors long.
    const uint32_t scale = tableSectorScale(disk);
    const uint32_t sectorBytes = disk.logicalSectorSize;
    uint8_t header[MaxGptSectorBytes] = {};
    uint64_t sectors = UsualBackupBytes / BytesPerSector;
    GptHeader gpt = {};
    if (sectorBytes <= MaxGptSectorBytes &&
        readPartitionSectors(whole, scale, static_cast<uint16_t>(scale), header) == StatusDone &&
        validateGptHeader(header, sectorBytes, 1, disk.totalSectors / scale, false, &gpt)) {
        // The backup is taken to start right after the last usable LBA. With 2,097,152 sectors,
        // scale 1 and last usable LBA 2,097,118, that leaves 33 sectors, the same as the usual
        // size.
        sectors = disk.totalSectors - (gpt.lastUsableLba + 1) * scale;
    }
    // Keeps the subtraction below from wrapping on a disk smaller than the backup; the backup then
    // starts at sector 0.
    sectors = std::min<uint64_t>(sectors, disk.totalSectors);
    plan->backupTableFirst = disk.totalSectors - sectors;
    plan->backupTableSectors = static_cast<uint32_t>(sectors);
}

}  // namespace

PartitionEntry wholeDiskEntry(DiskInfo& disk) {
    PartitionEntry entry = {};
    entry.number = 0;
    entry.disk = &disk;
    entry.startCylinder = 0;
    entry.startHead = 0;
    entry.startSector = 1;
    // 512 even on a disk with larger logical sectors, because sectorCount and startLinear count in
    // that unit.
    entry.sectorSize = static_cast<uint16_t>(BytesPerSector);
    entry.sectorCount = disk.totalSectors;
    entry.sizeBytes = disk.totalSectors * BytesPerSector;
    entry.startLinear = 0;
    return entry;
}

void planDisk(DiskInfo& disk, const PartitionEntry& whole, DiskPlan* plan) {
    plan->count = 0;
    plan->backupTableFirst = 0;
    plan->backupTableSectors = 0;
    const PartitionEntry* partitions[MaxPartitions] = {};
    unsigned partitionCount = 0;
    // Stays at the disk's end when no partition is found, so the first stretch then covers the
    // whole disk.
    uint64_t firstPartition = disk.totalSectors;
    for (unsigned n = 1; n <= ThePartitionTable.count; ++n) {
        const PartitionEntry& entry = partitionEntry(n);
        if (entry.disk != &disk) continue;
        if (holdsSectors(entry)) {
            partitions[partitionCount++] = &entry;
            firstPartition = std::min(firstPartition, entry.startLinear);
        }
    }
    addStretch(plan, 0, firstPartition, nullptr);
    // At least 1, so that a geometry without a track length still carries the boot record's own
    // sector instead of an empty stretch.
    const uint32_t track = std::max<uint32_t>(disk.geometry.sectorsPerTrack, 1);
    for (unsigned n = 1; n <= ThePartitionTable.count; ++n) {
        const PartitionEntry& entry = partitionEntry(n);
        if (entry.disk == &disk && isExtendedBootRecord(entry)) {
            addStretch(plan, entry.startLinear, std::min<uint64_t>(entry.startLinear + track, disk.totalSectors),
                       nullptr);
        }
    }
    for (unsigned i = 0; i < partitionCount; ++i) {
        const PartitionEntry& p = *partitions[i];
        addStretch(plan, p.startLinear, std::min<uint64_t>(p.startLinear + p.sectorCount, disk.totalSectors), &p);
    }
    if (disk.tableKind == TableKind::Gpt) {
        findBackupTable(disk, whole, plan);
        addStretch(plan, plan->backupTableFirst, disk.totalSectors, nullptr);
    }
    // On equal starts the partition sorts first, so the loop below cuts the sectors sent whole
    // back to what the partition leaves over, possibly nothing.
    std::sort(plan->stretches, plan->stretches + plan->count, [](const DiskStretch& a, const DiskStretch& b) {
        return a.first != b.first ? a.first < b.first : a.partition != nullptr && b.partition == nullptr;
    });
    // Sectors sent whole stop where the next stretch starts, and start
    // after what the stretches before them hold. A partition is walked
    // whole even where a damaged table lets it overlap another.
    uint64_t reached = 0;
    uint16_t kept = 0;
    for (uint16_t i = 0; i < plan->count; ++i) {
        DiskStretch s = plan->stretches[i];
        // For example, a head of 0 to 4096 and a boot record track of 2048 to 2111 become 0 to
        // 2048 and 2048 to 2111.
        if (s.partition == nullptr) {
            s.first = std::max(s.first, reached);
            if (i + 1 < plan->count) s.end = std::min(s.end, plan->stretches[i + 1].first);
            if (s.first >= s.end) continue;
        }
        // Compacting in place is sound because kept never passes i, so the next stretch read above
        // is still the sorted one.
        plan->stretches[kept++] = s;
        reached = std::max(reached, s.end);
    }
    plan->count = kept;
}

void describeDisk(const DiskInfo& disk, const DiskPlan& plan, DiskLayout* layout) {
    std::memset(layout, 0, sizeof *layout);
    layout->diskSectors = disk.totalSectors;
    layout->logicalSectorSize = disk.logicalSectorSize;
    layout->tableKind = static_cast<uint8_t>(disk.tableKind);
    layout->backupTableFirst = plan.backupTableFirst;
    layout->backupTableSectors = plan.backupTableSectors;
    for (uint16_t i = 0; i < plan.count && layout->partitionCount < MaxDiskRecordPartitions; ++i) {
        const PartitionEntry* entry = plan.stretches[i].partition;
        // Stretches sent whole have no entry in the record; extended partitions are added from the
        // table below.
        if (entry == nullptr) continue;
        DiskPartition& p = layout->partitions[layout->partitionCount++];
        p.firstSector = entry->startLinear;
        p.sectorCount = entry->sectorCount;
        p.number = entry->number;
        p.area = static_cast<uint8_t>(entry->area);
        p.typeId = entry->typeId;
        p.carried = Carried::AllSectors;
    }
    // The extended partitions after them: a restore onto a smaller disk
    // must hold every sector a table names, not only those with data.
    for (unsigned n = 1; n <= ThePartitionTable.count && layout->partitionCount < MaxDiskRecordPartitions; ++n) {
        const PartitionEntry& entry = partitionEntry(n);
        if (entry.disk != &disk || !isExtendedBootRecord(entry)) continue;
        DiskPartition& p = layout->partitions[layout->partitionCount++];
        p.firstSector = entry.startLinear;
        // Clipped to the disk: a start of 1,000 with 500 sectors on a disk of 1,200 is recorded as
        // 200. The inner minimum gives 0 for a start past the end, where the subtraction would
        // otherwise wrap.
        p.sectorCount = std::min(entry.sectorCount, disk.totalSectors - std::min(entry.startLinear, disk.totalSectors));
        p.number = entry.number;
        p.area = static_cast<uint8_t>(entry.area);
        p.typeId = entry.typeId;
        p.carried = Carried::AllSectors;
    }
}

// Takes the highest last sector, extended partitions included, and rounds down to the LBA that
// contains it. With 4096-byte sectors the scale is 8, so a partition at 2048 of 8,192 sectors ends
// at 10,239 / 8 = 1,279. The logical sector size must be at least 512, or the scale is 0.
uint64_t lastPartitionLba(const DiskLayout& layout) {
    const uint32_t scale = layout.logicalSectorSize / BytesPerSector;
    uint64_t last = 0;
    for (uint16_t i = 0; i < layout.partitionCount; ++i) {
        const DiskPartition& p = layout.partitions[i];
        if (p.sectorCount > 0) last = std::max(last, (p.firstSector + p.sectorCount - 1) / scale);
    }
    return last;
}

uint16_t moveGptToDiskEnd(const PartitionEntry& whole) {
    const DiskInfo& disk = *whole.disk;
    const uint32_t scale = tableSectorScale(disk);
    const uint32_t sectorBytes = disk.logicalSectorSize;
    const uint64_t diskLbas = disk.totalSectors / scale;
    uint8_t primary[MaxGptSectorBytes] = {};
    uint8_t newPrimary[MaxGptSectorBytes] = {};
    uint8_t newBackup[MaxGptSectorBytes] = {};
    GptPlacement placement = {};
    const auto refuse = [&disk]() {
        std::fprintf(stderr, "KALVORN Warning, the GPT on Disk %u could not be fitted to its end\n",
                     static_cast<unsigned>(disk.number));
        ReturnCode = StatusWarning;
        return StatusWarning;
    };
    // The size is tested before the read, which would otherwise overrun the buffer.
    if (sectorBytes > MaxGptSectorBytes ||
        readPartitionSectors(whole, scale, static_cast<uint16_t>(scale), primary) != StatusDone) {
        return refuse();
    }
    // The partitions fitted the new end before anything was written; the
    // header names them all the same.
    if (!placeGptAtDiskEnd(primary, sectorBytes, diskLbas, 0, newPrimary, newBackup, &placement)) return refuse();
    const uint64_t arrayBytes = placement.entryArraySectors * sectorBytes;
    auto* array = static_cast<uint8_t*>(allocateChecked(static_cast<uint32_t>(arrayBytes)));
    if (array == nullptr) endProcess(ExitFatal);
    const uint64_t arraySectors = arrayBytes / BytesPerSector;
    // The order matters: the entries are copied first, then the backup header is written, and the
    // primary header goes last, so it names the new backup only once that is in place. A failed
    // step stops those after it. The sector count must fit the 16 bits a request takes.
    bool done = arraySectors <= 0xFFFF &&
                readPartitionSectors(whole, placement.entryArrayLba * scale, static_cast<uint16_t>(arraySectors),
                                     array) == StatusDone &&
                writePartitionSectors(whole, placement.backupEntryArrayLba * scale,
                                      static_cast<uint16_t>(arraySectors), array) == StatusDone &&
                writePartitionSectors(whole, (diskLbas - 1) * scale, static_cast<uint16_t>(scale), newBackup) ==
                    StatusDone &&
                writePartitionSectors(whole, scale, static_cast<uint16_t>(scale), newPrimary) == StatusDone;
    releaseChecked(array);
    if (!done) return refuse();
    // The protective slot of the MBR covers the disk up to its last sector,
    // or as far as 32 bits reach.
    uint8_t mbr[MaxGptSectorBytes] = {};
    if (readPartitionSectors(whole, 0, static_cast<uint16_t>(scale), mbr) != StatusDone) return refuse();
    for (unsigned slot = 0; slot < 4; ++slot) {
        uint8_t* at = mbr + 446 + slot * 16;
        if (at[4] != ProtectiveTypeId) continue;
        // The slot's count runs from its own start: a start of 1 on a disk of 2,097,152 LBAs gives
        // 2,097,151. Slots of other types are left as they are.
        put32le(at + 12, static_cast<uint32_t>(std::min<uint64_t>(diskLbas - get32le(at + 8), 0xFFFFFFFF)));
    }
    if (writePartitionSectors(whole, 0, static_cast<uint16_t>(scale), mbr) != StatusDone) return refuse();
    return StatusDone;
}
