#include "partitions/host_names.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/le_bytes.h"
#include "partitions/boot_record.h"
#include "partitions/gpt.h"
#include "partitions/partition_table.h"

namespace {

constexpr unsigned DiskSignatureOffset = 440;
constexpr unsigned FirstLogicalNumber = 5;

// A disk's first row stands for its master boot record, whatever its area.
bool isDiskRow(unsigned index) {
    const PartitionEntry& entry = *ThePartitionTable.entries[index];
    return index == 0 || ThePartitionTable.entries[index - 1]->disk != entry.disk;
}

unsigned diskRowOf(unsigned index) {
    while (!isDiskRow(index)) --index;
    return index;
}

// As Linux numbers an MBR disk: slots 1 to 4 by their place in the master
// boot record, then every logical partition with sectors from 5 on in the
// order of the chain.
unsigned mbrKernelNumber(unsigned index) {
    const unsigned diskRow = diskRowOf(index);
    const PartitionEntry& entry = *ThePartitionTable.entries[index];
    if (index == diskRow) return 0;
    if (entry.area == PartitionArea::Logical) {
        if (entry.sectorCount == 0) return 0;
        unsigned number = FirstLogicalNumber;
        for (unsigned i = diskRow + 1; i < index; ++i) {
            const PartitionEntry& before = *ThePartitionTable.entries[i];
            if (before.area == PartitionArea::Logical && before.sectorCount != 0) ++number;
        }
        return number;
    }
    const uint8_t* mbr = ThePartitionTable.entries[diskRow]->bootRecord;
    const uint64_t scale = tableSectorScale(*entry.disk);
    for (unsigned slot = 0; slot < SlotCount; ++slot) {
        const uint8_t* s = slotOf(mbr, slot);
        if (s[4] == 0) continue;
        if (uint64_t{get32le(s + 8)} * scale == entry.startLinear && uint64_t{get32le(s + 12)} * scale == entry.sectorCount) {
            return slot + 1;
        }
    }
    return 0;
}

void findPartUuid(unsigned index, const HostNames& names, char* text) {
    const PartitionEntry& entry = *ThePartitionTable.entries[index];
    text[0] = '\0';
    if (entry.area == PartitionArea::Gpt) {
        formatGuid(entry.uniqueGuid, text);
        for (char* p = text; *p != '\0'; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
        return;
    }
    if (names.kernelNumber == 0) return;
    // A disk without a signature gives its partitions no PARTUUID.
    const uint32_t signature = get32le(ThePartitionTable.entries[diskRowOf(index)]->bootRecord + DiskSignatureOffset);
    if (signature == 0) return;
    std::snprintf(text, PartUuidTextBytes, "%08x-%02x", static_cast<unsigned>(signature), names.kernelNumber);
}

// The node that starts where the row starts and has its size or, for an
// extended partition, whose node the kernel keeps to a sector or two, its
// number.
void findDevice(const PartitionEntry& entry, unsigned kernelNumber, char* device) {
    device[0] = '\0';
    if (kernelNumber == 0) return;
    static PartitionNodes nodes;
    if (DosQueryPartitionNodes(entry.disk->number, &nodes) != NO_ERROR) return;
    for (ULONG i = 0; i < nodes.count; ++i) {
        const PartitionNode& node = nodes.nodes[i];
        if (node.firstSector != entry.startLinear) continue;
        if (node.sectorCount == entry.sectorCount || node.partitionNumber == kernelNumber) {
            std::memcpy(device, node.path, sizeof node.path);
            return;
        }
    }
}

bool canHoldFileSystem(const PartitionEntry& entry) {
    return entry.sectorCount != 0 && (entry.area == PartitionArea::Primary || entry.area == PartitionArea::Logical ||
                                      entry.area == PartitionArea::Gpt || entry.area == PartitionArea::Volume);
}

}  // namespace

void findHostNames(unsigned number, HostNames* names, bool probeFileSystem) {
    const unsigned index = number - 1;
    const PartitionEntry& entry = *ThePartitionTable.entries[index];
    *names = HostNames{};
    names->diskRow = isDiskRow(index);
    names->kernelNumber = entry.area == PartitionArea::Gpt ? entry.gptEntryNumber : mbrKernelNumber(index);
    findPartUuid(index, *names, names->partUuid);
    findDevice(entry, names->kernelNumber, names->device);
    // A volume is the disk's own device, when the disk is one.
    if (entry.area == PartitionArea::Volume) {
        char path[CCHMAXPATH] = {};
        if (DosQueryPhysicalDiskPath(entry.disk->number, path, sizeof path) != NO_ERROR ||
            DosQueryDeviceNode(path, names->device, sizeof names->device) != NO_ERROR) {
            names->device[0] = '\0';
        }
    }
    if (!probeFileSystem || !canHoldFileSystem(entry) || entry.disk->ioctlHandle == 0) return;
    static VolumeIdentity identity;
    if (DosQueryVolumeIdentity(entry.disk->ioctlHandle, entry.startLinear * 512, entry.sectorCount * 512, &identity) !=
        NO_ERROR) {
        return;
    }
    names->hasFileSystem = true;
    std::memcpy(names->fsType, identity.type, sizeof names->fsType);
    std::memcpy(names->label, identity.label, sizeof names->label);
}
