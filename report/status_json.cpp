/*
 * Prints the disk table and the partition table as one JSON document on standard output.
 * showPartitionStatusJson takes both tables as they stand, so they must be filled before it is
 * called; it makes one object for each disk, then one for each partition row. A row joins what its
 * table entry holds with the host's names for it and the mounts of its sectors. Keys keep the
 * order they are assigned in, and an absent value is written as null or an empty list, so that
 * every row has the same keys.
 */
#include "report/status_json.h"

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "common/printable.h"
#include "partitions/gpt.h"
#include "partitions/host_names.h"
#include "partitions/partition_table.h"
#include "platform/os2.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr uint64_t SectorBytes = 512;

const char* tableWord(TableKind kind) {
    switch (kind) {
    case TableKind::Mbr:
        return "mbr";
    case TableKind::Gpt:
        return "gpt";
    case TableKind::None:
    default:
        return "none";
    }
}

// Answers Json and not a char pointer, since an undetermined area must become null and a Json text
// cannot be built from a null pointer.
Json areaWord(PartitionArea area) {
    switch (area) {
    case PartitionArea::MasterBootRecord:
        return "MBR";
    case PartitionArea::Primary:
        return "Primary";
    case PartitionArea::Extended:
        return "Extended";
    case PartitionArea::Logical:
        return "Logical";
    case PartitionArea::Gpt:
        return "GPT";
    case PartitionArea::Volume:
        return "Volume";
    case PartitionArea::Undetermined:
    default:
        return nullptr;
    }
}

Json textOrNull(const char* text) { return text[0] == '\0' ? Json(nullptr) : Json(text); }

Json diskObject(const DiskInfo& disk) {
    char path[CCHMAXPATH * 4] = {};
    DosQueryPhysicalDiskPath(disk.number, path, sizeof path);
    Json object;
    object["number"] = disk.number;
    object["path"] = path;
    object["sectors"] = disk.totalSectors;
    object["sectorSize"] = disk.logicalSectorSize;
    object["table"] = tableWord(disk.tableKind);
    return object;
}

// The mounts of exactly the row's sectors; a mount of the whole disk, or of
// a partition inside an extended one, is not the row's.
Json mountpointsOf(const PartitionEntry& entry) {
    Json list = Json::array();
    // Static, so the next call overwrites it; push_back copies each mount point out before that.
    static MountedRanges mounts;
    if (DosQueryMountedRanges(entry.disk->number, entry.startLinear, entry.sectorCount, &mounts) != NO_ERROR) {
        return list;
    }
    for (ULONG i = 0; i < mounts.count; ++i) {
        const MountedRange& m = mounts.mounts[i];
        // For a row of 1000 sectors from 2048, a mount of 500 sectors from 2048 is left out.
        if (m.firstSector == entry.startLinear && m.sectorCount == entry.sectorCount) list.push_back(m.mountPoint);
    }
    return list;
}

Json partitionObject(unsigned number) {
    const PartitionEntry& entry = partitionEntry(number);
    static HostNames names;
    findHostNames(number, &names, true);
    const bool diskRow = names.diskRow;

    Json object;
    object["number"] = number;
    object["disk"] = entry.disk->number;
    object["device"] = textOrNull(names.device);
    object["area"] = areaWord(entry.area);
    object["start"] = entry.startLinear;
    object["sectors"] = entry.sectorCount;
    // 2048 sectors give 1048576 bytes.
    object["bytes"] = entry.sectorCount * SectorBytes;
    object["typeId"] = diskRow ? Json(nullptr) : Json(entry.typeId);
    if (entry.area == PartitionArea::Gpt) {
        char guid[GptGuidTextLength + 1];
        formatGuid(entry.typeGuid, guid);
        object["typeGuid"] = guid;
    } else {
        object["typeGuid"] = nullptr;
    }
    object["partUuid"] = textOrNull(names.partUuid);
    // The printable text is a temporary that lasts to the end of this statement; Json has its own
    // copy by then.
    object["name"] = textOrNull(printableText(entry.name).text);
    object["label"] = names.hasFileSystem ? textOrNull(names.label) : Json(nullptr);
    object["fsType"] = names.hasFileSystem ? Json(names.fsType) : Json(nullptr);
    object["description"] = textOrNull(printableText(entry.description).text);
    if (entry.driveLetter != 0) {
        const char letter[3] = {static_cast<char>(entry.driveLetter), ':', '\0'};
        object["driveLetter"] = letter;
    } else {
        object["driveLetter"] = nullptr;
    }
    object["mountpoints"] = mountpointsOf(entry);
    return object;
}

}  // namespace

void showPartitionStatusJson() {
    Json document;
    document["disks"] = Json::array();
    // A disk whose walk stopped part way still has its rows.
    unsigned disks = TheDiskTable.count;
    // With a count of 1 and a row on disk 3, disks becomes 3 and entries 0 to 2 are shown.
    for (unsigned number = 1; number <= ThePartitionTable.count; ++number) {
        if (partitionEntry(number).disk->number > disks) disks = partitionEntry(number).disk->number;
    }
    for (unsigned d = 0; d < disks; ++d) document["disks"].push_back(diskObject(TheDiskTable.disks[d]));
    document["partitions"] = Json::array();
    for (unsigned number = 1; number <= ThePartitionTable.count; ++number) {
        document["partitions"].push_back(partitionObject(number));
    }
    // Names can hold bytes that are not UTF-8; dump would throw on them by default, and here
    // writes the replacement character instead.
    const std::string text = document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
}
