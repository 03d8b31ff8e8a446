#include "partitions/drive_letters.h"

#include <cstdint>

#include "partitions/partition_table.h"
#include "partitions/volume_names.h"
#include "platform/le_bytes.h"
#include "platform/os2.h"

namespace {

constexpr ULONG FirstDrive = 3;  // C:
constexpr ULONG LastDrive = 25;  // Y:; Z: is never asked
constexpr ULONG VolumeInfoLength = 261;

bool carriesDriveLetter(const PartitionEntry& entry) {
    return entry.fsClass == PartitionClass::Fat || entry.fsClass == PartitionClass::Hpfs;
}

// The lowest-numbered FAT or HPFS entry with this serial takes the letter;
// a sector copy of a mounted volume further on does not.
void giveLetter(uint32_t serial, ULONG drive) {
    for (unsigned i = 0; i < ThePartitionTable.count; ++i) {
        PartitionEntry& entry = *ThePartitionTable.entries[i];
        if (!carriesDriveLetter(entry) || entry.bootRecord == nullptr) continue;
        if (volumeSerialNumber(entry) == serial) {
            entry.driveLetter = static_cast<uint8_t>(drive + 0x40);
            return;
        }
    }
}

}  // namespace

void associateDriveLetters() {
    // A drive without medium must answer with a code, not a dialogue.
    DosError(FERR_DISABLEHARDERR);
    ULONG currentDrive = 0;
    ULONG driveMap = 0;
    if (DosQueryCurrentDisk(&currentDrive, &driveMap) != NO_ERROR) driveMap = 0;

    for (ULONG drive = FirstDrive; drive <= LastDrive; ++drive) {
        if ((driveMap & (ULONG{1} << (drive - 1))) == 0) continue;
        uint8_t answer[VolumeInfoLength] = {};
        const APIRET rc = DosQueryFSInfo(drive, FSIL_VOLSER, answer, sizeof answer);
        if (rc == NO_ERROR) {
            giveLetter(get32le(answer), drive);
            continue;
        }
        // These say the question itself cannot be asked; no later drive
        // would answer it either.
        if (rc == ERROR_BUFFER_OVERFLOW || rc == ERROR_INVALID_LEVEL) break;
    }

    DosError(FERR_ENABLEHARDERR);
}
