// The numbered table of everything discovery found, and the discovery walk.
#pragma once

#include <cstdint>

#include "common/run_control.h"
#include "disk/disk_table.h"
#include "partitions/partition_types.h"

constexpr uint16_t MaxPartitions = 150;

enum class PartitionArea : uint8_t {
    Undetermined = 0,
    Primary = 1,
    Extended = 2,
    Logical = 3,
    MasterBootRecord = 4,
    Gpt = 5,  // an entry of a GUID partition table
    Volume = 6,  // a whole disk that holds a file system and no partition table
};

enum class RecordState : uint8_t {
    NotValid = 0,
    BootSectorRead = 1,
    MasterBootRecord = 2,
    BootRecordNoCode = 3,
    ExtendedBootRecord = 4,
};

struct PartitionEntry {
    uint8_t number;  // 1..150
    DiskInfo* disk;
    PartitionArea area;
    RecordState recordState;
    uint16_t startCylinder;
    uint16_t startHead;
    uint16_t startSector;  // 1-based
    uint16_t sectorSize;
    uint8_t* bootRecord;  // sectorSize bytes: the entry's first sector
    uint64_t sectorCount;  // 512-byte sectors, whatever the disk's own sector size
    uint8_t typeId;
    char typeName[11];
    char description[40];
    uint8_t driveLetter;  // 'C'..'Y' or 0
    PartitionClass fsClass;  // Empty until classified
    char name[12];
    uint8_t bootIndicator;
    uint64_t sizeBytes;  // held in 64 bits so that sizes from 4 GiB on do not wrap
    uint32_t rootDirFirstSector;
    uint16_t rootDirSectors;
    uint8_t* superBlockBuffer;  // HPFS only: partition sectors 1..17
    uint64_t startLinear;       // linear 512-byte sector of the entry's first sector on its disk
    // An entry of a GUID partition table: its type and its own GUID, as
    // the table holds them; zeros on every other row.
    uint8_t typeGuid[16];
    uint8_t uniqueGuid[16];
    uint32_t gptEntryNumber;  // 1-based place in the entry array, which the kernel numbers it by
};

struct PartitionTable {
    uint16_t count;
    PartitionEntry* entries[MaxPartitions];
    uint16_t generatedNames;  // names given so far; numbers the next generated name
};

// Where the walk of one disk stands, made fresh for each disk and passed
// down the recursion.
struct WalkState {
    // Boot records of the disk being walked; 1 while the slots of the master
    // boot record are examined.
    uint16_t nestingDepth;
    // Linear start of the extended partition that the master boot record
    // names; links between extended boot records count from it.
    uint64_t extendedBase;
    // The boot records walked on this disk so far, the master boot record
    // first, by linear sector. A chain can be circular: a link to one of
    // them would walk it again and again, so the chain ends there. Every
    // boot record walked is an entry of the table, so the table's limit
    // bounds them too.
    uint16_t walkedCount;
    uint64_t walked[MaxPartitions];
};

extern PartitionTable ThePartitionTable;

// The entry of a number from 1 to the count.
PartitionEntry& partitionEntry(unsigned number);

// Walk outcomes besides 0, 4 and 8.
constexpr uint16_t StatusUnreadable = 16;

MAY_END_RUN uint16_t discoverPartitions();  // 0 or 8
// Releases every entry and disk handle and empties both tables, the count
// of generated names with them.
void resetPartitionTable();
MAY_END_RUN uint16_t walkAllDisks();                                               // 0, 4 or 8
MAY_END_RUN uint16_t walkDisk(DiskInfo& disk);                                     // 0, 4, 8 or Unreadable
// The one row of a disk that holds no partition table, in the disk's first
// row (whose first sector is read): the whole disk, named by its file system
// (`fileSystem`, libblkid's type; empty for a blank volume). 0 or 4.
MAY_END_RUN uint16_t addVolumeEntry(DiskInfo& disk, PartitionEntry& entry, const char* fileSystem);
MAY_END_RUN uint16_t addPartitionEntry(DiskInfo& disk, PartitionEntry** created);  // 0, 4 or 8
MAY_END_RUN uint16_t walkBootRecord(PartitionEntry& container, DiskInfo& disk, bool isMasterBootRecord,
                                    WalkState& walk);
MAY_END_RUN uint16_t examineSlot(unsigned slotIndex, PartitionEntry& container, DiskInfo& disk,
                                 WalkState& walk);  // 0, 4 or 8
