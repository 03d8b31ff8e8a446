// What the platform layer knows about the machine it stands in for: the
// physical disks, the mounted drives, the clock, the country, the keyboard.
// Private to platform/.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "platform/os2.h"

namespace platform {

// ---- Error mapping (error_map.cpp) ----------------------------------------

enum class Transfer { Read, Write, Other };

// The OS/2 return code for a Linux errno; EIO depends on the direction.
APIRET codeFromErrno(int err, Transfer direction);
// The error class of an OS/2 return code, as the table gives it.
ULONG classOfCode(APIRET code);

// Set by a simulated fault that just fired, so that DosErrClass answers the
// class the machine file gave for it; cleared by every track request.
struct FiredFault {
    bool active = false;
    APIRET rc = 0;
    ULONG errorClass = 0;
};
extern FiredFault LastFault;

// ---- The machine (machine.cpp) ---------------------------------------------

// Exit code of a run whose machine file cannot be used.
constexpr ULONG ExitMachineRefused = 12;

constexpr unsigned FaultOnRead = 1;
constexpr unsigned FaultOnWrite = 2;

struct SectorFault {
    unsigned ops = FaultOnRead | FaultOnWrite;
    uint32_t cylinder = 0;
    uint32_t head = 0;
    uint32_t sector = 1;  // 1-based, as on the track
    std::optional<APIRET> rc;  // default: read or write fault by direction
    std::optional<ULONG> errorClass;  // default: the table's class of rc
};

struct PhysicalDisk {
    std::string path;
    // Geometry given by the machine file; what is not given comes from the
    // device when its handle is opened.
    std::optional<uint32_t> cylinders, heads, sectorsPerTrack;
    // The disk's logical sector size, whatever the image or device says.
    std::optional<uint32_t> sectorSize;
    APIRET openRc = 0;
    APIRET geometryRc = 0;
    APIRET closeRc = 0;
    APIRET flushRc = 0;
    std::vector<SectorFault> faults;
    // The image stands for a device-mapper or md device: a volume of its
    // own even while it holds no file system.
    bool volumeDevice = false;
    // The path and the system's reason for the disk's last failed open,
    // "path: reason"; empty when there was none or no reason is known.
    std::string lastFailure;
};

struct SimulatedDrive {
    char letter = 0;  // 'A'..'Z'
    uint32_t serial = 0;
    APIRET rc = 0;
};

struct SimulatedMount {
    size_t disk = 0;  // 1-based disk number
    uint64_t start = 0;
    uint64_t sectors = 0;
    std::string mountPoint;  // empty for a holder that is not mounted
    bool readWrite = true;
    // The device that holds the sectors, when the file system is mounted
    // through it rather than on the disk's own device.
    std::string heldBy;
};

struct Machine {
    bool simulated = false;  // from a machine file
    std::string machinePath;
    APIRET diskCountRc = 0;
    std::vector<PhysicalDisk> disks;

    APIRET driveMapRc = 0;
    std::vector<SimulatedDrive> drives;  // simulated machine only
    std::vector<SimulatedMount> mounts;  // simulated machine only

    std::optional<DATETIME> clock;
    struct Country {
        ULONG dateFormat = 0;
        std::string dateSeparator = "/";
        std::string timeSeparator = ":";
    };
    std::optional<Country> country;
    std::vector<int> keys;
    size_t nextKey = 0;
    std::optional<int> heapCheck;
    ULONG hardErrorFlag = FERR_ENABLEHARDERR;
};

extern Machine TheMachine;

// ---- Clock and country (clock_country.cpp) ----------------------------------

// The date order and separators that strftime formats such as the locale's
// D_FMT and T_FMT imply; month-day-year, "/" and ":" where they say nothing.
Machine::Country countryFromFormats(const char* dateFormat, const char* timeFormat);

// ---- Disk handles (host_disks.cpp) ------------------------------------------

struct DiskShape {
    uint32_t cylinders = 0;
    uint32_t heads = 0;
    uint32_t sectorsPerTrack = 0;
};

// The geometry of a disk of `sizeSectors` 512-byte sectors that the machine
// file does not describe: 63 sectors per track and at least 255 heads, as
// many as 65535 cylinders need to reach every sector (up to 65535 heads).
DiskShape hostDiskShape(uint64_t sizeSectors);

// Writes what run writes held back on every open IOCTL handle (see
// DosDevIOCtl 0x45), so that a run that ends without releasing its handles
// leaves every write it was told was done on the disk.
void writeHeldDiskTails();
// Closes every open IOCTL handle; used when a new machine is chosen.
void closeAllDiskHandles();
// The machine's disk behind an open IOCTL handle; nullptr for a handle that
// is not open.
const PhysicalDisk* physicalDiskOfHandle(HFILE handle);
// The descriptor and size in bytes of the disk behind an open IOCTL handle;
// false for a handle that is not open. The descriptor stays the handle's.
bool diskOfHandle(HFILE handle, int* fd, uint64_t* sizeBytes);
// Keeps a copy of a map of the pieces in use of bytes [firstByte, ...) of the
// disk behind an open IOCTL handle, pieceBytes to a bit: reads of the handle
// that go through those pieces in order then ask the device for the next
// pieces in use ahead of them, over the free ones between. Only a hint for
// the device: what is read stays what the reads ask for.
void rememberPiecesInUse(HFILE handle, uint64_t firstByte, uint64_t pieceBytes, const UCHAR* usedPieces,
                         uint64_t pieceCount);
// A read-only descriptor of its own on the file or device behind an open
// IOCTL handle, checked to be the one the handle was opened on, for a
// library that reads the disk itself; -1 when there is none to be had. The
// caller closes it. The size is that of the disk, as above.
int openOwnDescriptor(HFILE handle, uint64_t* sizeBytes);

// ---- File systems found by libblkid (volume_labels.cpp) ---------------------

struct FoundFileSystem {
    std::string type;   // libblkid's TYPE: "ext4", "ntfs", "vfat"...
    std::string label;  // empty when the file system has none
};

// The single file system that libblkid finds in bytes firstByte to
// firstByte + byteCount - 1 of the disk behind an open IOCTL handle (cut at
// the disk's end), probed on a descriptor of its own. ERROR_FILE_NOT_FOUND
// when none is found, or more than one, or no descriptor can be had;
// ERROR_NOT_ENOUGH_MEMORY when the probe cannot be made.
APIRET probeFileSystem(HFILE handle, uint64_t firstByte, uint64_t byteCount, FoundFileSystem* found);

// ---- Drives (drives.cpp) ----------------------------------------------------

struct HostDrive {
    unsigned number;     // 1 for A:
    std::string device;  // the mount's source, e.g. /dev/sdb1
};

// The FAT and HPFS mounts of a /proc/self/mountinfo text as drives C: to Y:,
// in mount order, each volume once.
std::vector<HostDrive> drivesFromMountinfo(std::istream& mountinfo);
// The volume serial number at offset 39 of a device's first sector.
APIRET serialFromDevice(const std::string& device, uint32_t* serial);
// A field of /proc/self/mountinfo with its \ooo escapes (blanks, tabs,
// newlines, backslashes) turned back into characters.
std::string unescapeMountField(const std::string& field);

// The fields of one /proc/self/mountinfo line that the drive list and the
// mount check use, the paths unescaped.
struct MountinfoLine {
    std::string deviceId;  // major:minor
    std::string mountPoint;
    std::string fileSystem;
    std::string source;
    std::string superOptions;
};

// Splits a line: six fields, optional fields up to a lone "-", then the
// file system type, the source and the super block's options. False for a
// line without all of them.
bool splitMountinfoLine(const std::string& line, MountinfoLine* fields);
// Forgets the host's drive list so that it is read again.
void forgetHostDrives();

// ---- Process (process.cpp) --------------------------------------------------

// Puts /dev/null, read-only, on any of descriptors 0 to 2 that the process
// was started without, so that no disk opened later can be taken for a
// standard stream.
void occupyClosedStandardHandles();
// Gives SIGINT, SIGTERM and SIGHUP back their default actions after
// DosHoldInterrupts, and forgets one that arrived.
void releaseInterrupts();

// ---- Mounted file systems (mounts.cpp) --------------------------------------

// Whether sectors [aFirst, aFirst + aCount) and [bFirst, bFirst + bCount)
// share one; an empty range shares none.
bool sectorRangesOverlap(uint64_t aFirst, uint64_t aCount, uint64_t bFirst, uint64_t bCount);

struct HostMount {
    unsigned major = 0;
    unsigned minor = 0;
    std::string mountPoint;
    bool readWrite = false;
};

// The mounts of a /proc/self/mountinfo text, in mount order.
std::vector<HostMount> mountsFromMountinfo(std::istream& mountinfo);

// The number a sysfs file such as a device's size or start holds.
bool readSysfsNumber(const std::string& path, uint64_t* value);
// The /sys/dev/block folder of a block device, a link into the device tree.
std::string sysfsOfDevice(unsigned major, unsigned minor);

// A block device that holds disk sectors [start, start + sectors).
struct DeviceSpan {
    unsigned major = 0;
    unsigned minor = 0;
    uint64_t start = 0;
    uint64_t sectors = 0;
};

// Appends the device of a /sys/dev/block/<major>:<minor> folder and its
// partitions, the device's first byte being byte `startByte` of the disk.
void appendDeviceSpans(const std::string& folder, uint64_t startByte, std::vector<DeviceSpan>& spans);

// The block devices of the host that hold sectors of the disk at `path`:
// the device itself and its partitions, and the loop devices over it (or
// over one of those) with their partitions.
std::vector<DeviceSpan> hostSpansOfDisk(const std::string& path);

// ---- Volume devices and holders (volume_devices.cpp) ------------------------

// The disks of the host as a sysfs tree at sysRoot lists them: the whole
// disks as /dev paths in name order, then the device-mapper devices by
// their /dev/mapper names and the md arrays, each in name order. Left out:
// devices without sectors, loop devices, and device-mapper devices that
// map a listed disk's partition (kpartx) or serve LVM itself.
std::vector<std::string> hostDisksUnder(const std::string& sysRoot);
// hostDisksUnder("/sys").
std::vector<std::string> hostWholeDisks();
// Whether block device major:minor is a device-mapper, md or loop device:
// one whose bytes are a volume of their own even while they hold nothing.
bool isVolumeDeviceUnder(const std::string& sysRoot, unsigned major, unsigned minor);

// A device that holds one of a disk's devices (sysfs names it among that
// device's holders), and the disk sectors of the device it holds.
struct HeldDevice {
    uint64_t start = 0;
    uint64_t sectors = 0;
    std::string holder;  // its /dev node, a device-mapper device by its /dev/mapper name
    // The holder, a partition of it or a device stacked on either is
    // mounted; read-write where any mount of them is.
    bool mounted = false;
    bool readWrite = false;
    std::string mountPoint;
};

// The holders of each of `spans`, found in the sysfs tree at sysRoot, with
// the mounts of what is stacked on them.
std::vector<HeldDevice> holdersOfSpans(const std::string& sysRoot, const std::vector<DeviceSpan>& spans,
                                       const std::vector<HostMount>& mounts);

// ---- Standard handles and progress (stdout_splice.cpp, console_progress.cpp)

// Forget which standard handles were widened and how standard output is
// fed (its private pipes closed), and the progress line shown on the
// terminal, as a new process would.
void forgetStandardHandles();
void forgetConsoleProgress();

// ---- Console (console.cpp) --------------------------------------------------

// Puts the terminal back as it was if a key read left it changed.
void restoreConsole();

}  // namespace platform
