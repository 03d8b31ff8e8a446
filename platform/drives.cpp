// Drive letters and volume serial numbers. On the host, the mounted FAT and
// HPFS file systems of /proc/self/mountinfo become C:, D:, ... in mount order;
// each one's serial number is read from its device's boot sector.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "machine_state.h"
#include "platform/le_bytes.h"

namespace platform {

namespace {

// Answers drive queries either from the simulated machine or from the host's mounts, as
// TheMachine.simulated decides. On the host, the mount list is parsed on first need into a cached
// vector, which both the drive map and the lookup by number use until forgetHostDrives drops it.
// Serial numbers are not cached: each query opens the device again. Drive numbers count from 1 for
// A:, while bit 0 of the drive map stands for A:.
constexpr unsigned FirstHostDrive = 3;  // C:
constexpr unsigned LastHostDrive = 25;  // Y:
constexpr size_t SerialOffset = 39;
constexpr size_t Fat32SerialOffset = 67;

bool hostDrivesKnown = false;
std::vector<HostDrive> hostDrives;

bool isDriveFileSystem(const std::string& type) {
    return type == "vfat" || type == "msdos" || type == "fat" || type == "hpfs";
}

void readHostDrives() {
    // Set whatever the outcome, so an unreadable mount list leaves an empty result that is kept
    // and not tried again until forgetHostDrives.
    hostDrivesKnown = true;
    std::ifstream mountinfo("/proc/self/mountinfo");
    hostDrives = drivesFromMountinfo(mountinfo);
}

const std::vector<HostDrive>& currentHostDrives() {
    if (!hostDrivesKnown) readHostDrives();
    return hostDrives;
}

// The pointer leads into the cached vector and holds only until the list is reread or forgotten.
const HostDrive* findHostDrive(ULONG number) {
    currentHostDrives();
    for (const HostDrive& d : hostDrives) {
        if (d.number == number) return &d;
    }
    return nullptr;
}

const SimulatedDrive* findSimulatedDrive(ULONG number) {
    for (const SimulatedDrive& d : TheMachine.drives) {
        if (static_cast<ULONG>(d.letter - 'A' + 1) == number) return &d;
    }
    return nullptr;
}

}  // namespace

// Only an accepted volume uses up a number: vfat, ext4, the same vfat again, then hpfs gives 3 for
// the first and 4 for the last. Lines that cannot be split are skipped, and reading stops once
// number 25 is given out.
std::vector<HostDrive> drivesFromMountinfo(std::istream& mountinfo) {
    std::vector<HostDrive> drives;
    std::vector<std::string> seenDevices;  // a volume mounted twice is one drive
    std::string line;
    unsigned next = FirstHostDrive;
    while (next <= LastHostDrive && std::getline(mountinfo, line)) {
        MountinfoLine fields;
        if (!splitMountinfoLine(line, &fields) || !isDriveFileSystem(fields.fileSystem)) continue;
        bool seen = false;
        for (const std::string& id : seenDevices) seen = seen || id == fields.deviceId;
        if (seen) continue;
        seenDevices.push_back(fields.deviceId);
        drives.push_back({next++, fields.source});
    }
    return drives;
}

// Writes `serial` only on success. A read that ends before byte 43 does not cover the serial at 39
// and answers ERROR_SECTOR_NOT_FOUND.
APIRET serialFromDevice(const std::string& device, uint32_t* serial) {
    const int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return codeFromErrno(errno, Transfer::Read);
    uint8_t sector[512];
    ssize_t n;
    do {
        n = pread(fd, sector, sizeof sector, 0);
    } while (n < 0 && errno == EINTR);
    // Saved before close, which may change errno.
    const int err = errno;
    close(fd);
    if (n < 0) return codeFromErrno(err, Transfer::Read);
    if (static_cast<size_t>(n) < SerialOffset + 4) return ERROR_SECTOR_NOT_FOUND;
    // A FAT32 parameter block (no 16-bit FAT size, its own extended signature
    // and type text) keeps the serial further on.
    const bool fat32 = static_cast<size_t>(n) == sizeof sector && get16le(sector + 22) == 0 && sector[66] == 0x29 &&
                       std::memcmp(sector + 82, "FAT32", 5) == 0;
    *serial = get32le(sector + (fat32 ? Fat32SerialOffset : SerialOffset));
    return NO_ERROR;
}

// The next host query then reads the mounts afresh.
void forgetHostDrives() {
    hostDrivesKnown = false;
    hostDrives.clear();
}

}  // namespace platform

APIRET DosError(ULONG flag) {
    // Linux has no hard-error pop-ups; the flag is only kept.
    platform::TheMachine.hardErrorFlag = flag;
    return NO_ERROR;
}

APIRET DosQueryCurrentDisk(ULONG* driveNumber, ULONG* logicalDriveMap) {
    using platform::TheMachine;
    ULONG map = 0;
    APIRET rc = NO_ERROR;
    if (TheMachine.simulated) {
        rc = TheMachine.driveMapRc;
        if (rc == NO_ERROR) {
            // The shift needs letters from 'A' on; C: and D: together give 4 + 8 = 12.
            for (const platform::SimulatedDrive& d : TheMachine.drives) map |= 1u << (d.letter - 'A');
        }
    } else {
        for (const platform::HostDrive& d : platform::currentHostDrives()) map |= 1u << (d.number - 1);
    }
    ULONG current = 0;
    // There is no notion of a working drive here: the lowest drive in the map is reported as
    // current, so a map of 12 gives 3. An empty map gives 0, still with NO_ERROR.
    for (unsigned n = 1; n <= 26 && current == 0; ++n) {
        if (map & (1u << (n - 1))) current = n;
    }
    if (driveNumber) *driveNumber = rc == NO_ERROR ? current : 0;
    if (logicalDriveMap) *logicalDriveMap = rc == NO_ERROR ? map : 0;
    return rc;
}

// The buffer is written only after every check and the serial lookup have succeeded, so a failed
// call leaves it as it was.
APIRET DosQueryFSInfo(ULONG driveNumber, ULONG level, void* buffer, ULONG length) {
    using platform::TheMachine;
    if (level != FSIL_VOLSER) return ERROR_INVALID_LEVEL;
    if (buffer == nullptr || length < 4) return ERROR_BUFFER_OVERFLOW;
    uint32_t serial = 0;
    if (TheMachine.simulated) {
        const platform::SimulatedDrive* drive = platform::findSimulatedDrive(driveNumber);
        // A failing drive map makes every simulated drive invalid, even one that is listed.
        if (drive == nullptr || TheMachine.driveMapRc != NO_ERROR) return ERROR_INVALID_DRIVE;
        if (drive->rc != NO_ERROR) return drive->rc;
        serial = drive->serial;
    } else {
        const platform::HostDrive* drive = platform::findHostDrive(driveNumber);
        if (drive == nullptr) return ERROR_INVALID_DRIVE;
        if (const APIRET rc = platform::serialFromDevice(drive->device, &serial); rc != NO_ERROR) return rc;
    }
    // The serial number, then an empty volume label (length byte and its zero).
    auto* bytes = static_cast<uint8_t*>(buffer);
    // With 4 or 5 bytes the label is cut off, but the serial always fits because shorter buffers
    // were refused above.
    std::memset(bytes, 0, length < 6 ? length : 6);
    put32le(bytes, serial);
    return NO_ERROR;
}
