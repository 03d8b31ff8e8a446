// The OS/2-shaped calls that the rest of KALVORN is written against.
// Only this folder knows that they are served by Linux: real block devices,
// disk image files, or a simulated machine described by a JSON file.
//
// Most calls keep the names and shapes of OS/2's own (readConsoleKey and the
// heap calls stand for its keyboard and its C runtime). Every call that OS/2
// never had says "Added by this port" where it is declared.
#pragma once

#include <cstddef>
#include <cstdint>

using APIRET = uint32_t;
using ULONG = uint32_t;
using USHORT = uint16_t;
using UCHAR = uint8_t;
using HFILE = uint32_t;

// Return codes used by the platform layer (OS/2 numbering).
constexpr APIRET NO_ERROR = 0;
constexpr APIRET ERROR_FILE_NOT_FOUND = 2;
constexpr APIRET ERROR_ACCESS_DENIED = 5;
constexpr APIRET ERROR_INVALID_HANDLE = 6;
constexpr APIRET ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr APIRET ERROR_INVALID_DRIVE = 15;
constexpr APIRET ERROR_WRITE_PROTECT = 19;
constexpr APIRET ERROR_NOT_READY = 21;
constexpr APIRET ERROR_CRC = 23;
constexpr APIRET ERROR_SECTOR_NOT_FOUND = 27;
constexpr APIRET ERROR_WRITE_FAULT = 29;
constexpr APIRET ERROR_READ_FAULT = 30;
constexpr APIRET ERROR_GEN_FAILURE = 31;
constexpr APIRET ERROR_INVALID_PARAMETER = 87;
constexpr APIRET ERROR_INTERRUPT = 95;
constexpr APIRET ERROR_DISK_CHANGE = 107;
constexpr APIRET ERROR_DRIVE_LOCKED = 108;
constexpr APIRET ERROR_BROKEN_PIPE = 109;
constexpr APIRET ERROR_BUFFER_OVERFLOW = 111;
constexpr APIRET ERROR_DISK_FULL = 112;
constexpr APIRET ERROR_SEM_TIMEOUT = 121;
constexpr APIRET ERROR_INVALID_LEVEL = 124;
constexpr APIRET ERROR_NO_VOLUME_LABEL = 125;

// Error classes answered by DosErrClass.
constexpr ULONG ERRCLASS_OUTRES = 1;
constexpr ULONG ERRCLASS_TEMPSIT = 2;
constexpr ULONG ERRCLASS_AUTH = 3;
constexpr ULONG ERRCLASS_INTRN = 4;
constexpr ULONG ERRCLASS_HRDFAIL = 5;
constexpr ULONG ERRCLASS_SYSFAIL = 6;
constexpr ULONG ERRCLASS_APPERR = 7;
constexpr ULONG ERRCLASS_NOTFND = 8;
constexpr ULONG ERRCLASS_BADFMT = 9;
constexpr ULONG ERRCLASS_LOCKED = 10;
constexpr ULONG ERRCLASS_MEDIA = 11;
constexpr ULONG ERRCLASS_ALREADY = 12;
constexpr ULONG ERRCLASS_UNK = 13;
constexpr ULONG ERRCLASS_CANT = 14;
constexpr ULONG ERRCLASS_TIME = 15;

// ---- Physical disks -------------------------------------------------------

constexpr ULONG INFO_COUNT_PARTITIONABLE_DISKS = 1;
constexpr ULONG INFO_GETIOCTLHANDLE = 2;
constexpr ULONG INFO_FREEIOCTLHANDLE = 3;

// function 1: data = USHORT count (length 2), no parameter.
// function 2: data = USHORT handle (length 2), parameter = "n:" and a zero byte.
// function 3: no data, parameter = USHORT handle (length 2).
APIRET DosPhysicalDisk(ULONG function, void* data, ULONG dataLength, const void* parm, ULONG parmLength);

constexpr ULONG IOCTL_PHYSICALDISK = 9;
constexpr ULONG PDSK_WRITEPHYSTRACK = 0x44;
constexpr ULONG PDSK_GETPHYSDEVICEPARAMS = 0x63;
constexpr ULONG PDSK_READPHYSTRACK = 0x64;

constexpr unsigned TrackTableSize = 64;

#pragma pack(push, 1)
struct DEVICEPARAMETERBLOCK {
    USHORT reserved1;
    USHORT cCylinders;
    USHORT cHeads;
    USHORT cSectorsPerTrack;
    USHORT reserved2;
    USHORT reserved3;
    USHORT reserved4;
    USHORT reserved5;
};

struct TRACKTABLEENTRY {
    USHORT usSectorNumber;
    USHORT usSectorSize;
};

struct TRACKLAYOUT {
    UCHAR bCommand;
    USHORT usHead;
    USHORT usCylinder;
    USHORT usFirstSector;  // index into the track table, sector number - 1
    USHORT cSectors;
    TRACKTABLEENTRY TrackTable[TrackTableSize];
};
#pragma pack(pop)

static_assert(sizeof(DEVICEPARAMETERBLOCK) == 16);
static_assert(sizeof(TRACKLAYOUT) == 265);

// Added by this port: category 9 function 0x45 writes the pieces of
// consecutive tracks, each a TRACKLAYOUT as for 0x44, in one request. The
// sectors of all pieces follow each other in the data area, and each piece
// must begin where the one before it ends on the disk. Nothing tells how
// far a failed request came: the answer is NO_ERROR when every piece was
// written, else some failure, and then any of the pieces may have been
// written in part. A disk of the simulated machine that holds a fault on
// one of the pieces refuses the request before anything is written, so
// that its pieces, written one by one, meet the fault where it is placed.
constexpr ULONG PDSK_WRITEPHYSTRACKS = 0x45;
constexpr unsigned MaxTracksPerWrite = 8;

#pragma pack(push, 1)
struct MULTITRACKLAYOUT {
    USHORT cTracks;
    TRACKLAYOUT Tracks[MaxTracksPerWrite];
};
#pragma pack(pop)

// Category 9 requests: 0x63 (parm: one byte 0; data: DEVICEPARAMETERBLOCK),
// 0x64 and 0x44 (parm: TRACKLAYOUT, length 265; data: the sectors), 0x45
// (parm: MULTITRACKLAYOUT, 2 bytes and 265 for each piece; data: the
// sectors of every piece).
APIRET DosDevIOCtl(HFILE handle, ULONG category, ULONG function, void* parm, ULONG parmLength,
                   ULONG* parmLengthUsed, void* data, ULONG dataLength, ULONG* dataLengthUsed);

APIRET DosErrClass(ULONG code, ULONG* errorClass, ULONG* action, ULONG* locus);

// The size of a sector as the disk itself numbers them (512, or 4096 on a
// drive with 4096-byte logical sectors), for reading its partition table;
// the track requests above always move 512-byte sectors. Added by this
// port: OS/2 knew only 512-byte disks.
APIRET DosQueryLogicalSectorSize(HFILE handle, ULONG* bytes);

// Added by this port: writes what has been written through an IOCTL handle
// through to the device (fdatasync). 0 when there was nothing to flush.
APIRET DosFlushPhysicalDisk(HFILE handle);

// Added by this port: asks the kernel to read the partition table of the
// block device behind an IOCTL handle again (BLKRRPART), after a restore of
// the whole disk, so that its new partitions appear. NO_ERROR for an image
// file and for a device that cannot (a loop device without partition
// scanning); the failure's code when the kernel refuses (a partition busy).
APIRET DosRereadPartitionTable(HFILE handle);

// Added by this port: the number of 512-byte sectors the disk holds. The
// geometry rounds it up to whole cylinders, and a partition table that
// names the disk's last sector needs the true end.
APIRET DosQueryPhysicalDiskSectors(HFILE handle, uint64_t* sectors);

// Added by this port, the next two calls. A disk that discovery read can be
// replaced behind its path (a file renamed into place, a link retargeted)
// or shrink while the operator is asked, so a restore opens its
// destination for writing before it asks, and again after: ERROR_DISK_CHANGE
// when the path no longer names the file or device that the handle was
// opened on, or its size is not what it was; the failure's code when it
// cannot be opened for writing. Nothing is written either way. The first
// open takes an exclusive lock (flock) on the file or device, held until the
// handle is released, and answers ERROR_DRIVE_LOCKED when another program
// holds a lock on it.
APIRET DosOpenPhysicalDiskForWriting(HFILE handle);
// The path of physical disk diskNumber and the system's reason for its last
// failed open or check, "path: reason", zero-terminated and cut to fit;
// ERROR_INVALID_PARAMETER for no such disk, ERROR_FILE_NOT_FOUND when no
// reason is known (a simulated failure).
APIRET DosQueryDiskFailure(ULONG diskNumber, char* text, ULONG length);

// ---- Volume labels of other file systems ----------------------------------
// Added by this port; OS/2 has no such call. KALVORN reads FAT and HPFS
// labels itself; the labels of every other file system come from here.

// The label of the file system that lies in bytes firstByte to
// firstByte + byteCount - 1 of the disk behind an IOCTL handle, as the file
// system keeps it (converted to UTF-8 where it keeps another encoding), cut
// to labelLength - 1 bytes and zero-terminated. Nothing outside that range is
// read, and nothing past the end of the disk. ERROR_NO_VOLUME_LABEL when no
// single file system is found there or it has no label;
// ERROR_INVALID_HANDLE for a handle that is not open; ERROR_INVALID_PARAMETER
// for a range that is empty or starts past the end of the disk.
APIRET DosQueryVolumeLabel(HFILE handle, uint64_t firstByte, uint64_t byteCount, char* label, ULONG labelLength);

// Added by this port, as the one probe behind DosQueryVolumeLabel: the
// file system in the same range as libblkid names it, its TYPE ("ext4",
// "vfat", "ntfs", "swap"...) and its LABEL, both as libblkid answers them,
// bytes unchanged, each cut to fit and zero-terminated. NO_ERROR when one
// file system is found there (its label may be empty); ERROR_NO_VOLUME_LABEL,
// both texts empty, when none or more than one is; the other codes as
// DosQueryVolumeLabel.
constexpr ULONG VolumeLabelBytes = 512;  // an NTFS or btrfs label reaches a few hundred bytes of UTF-8
constexpr ULONG VolumeTypeBytes = 32;
struct VolumeIdentity {
    char label[VolumeLabelBytes];
    char type[VolumeTypeBytes];
};
APIRET DosQueryVolumeIdentity(HFILE handle, uint64_t firstByte, uint64_t byteCount, VolumeIdentity* answer);

// Added by this port, for a disk that may hold no partition table: what
// libblkid finds on the whole of the disk behind an IOCTL handle, probed on
// a descriptor of its own. partitionTable is set when it finds a partition
// table (a FAT or NTFS boot sector, whose 0x55AA ends it as it ends a master
// boot record, is none); fileSystem names the one file system that starts
// the disk (libblkid's TYPE), empty for none or more than one; volumeDevice
// is set when the disk is a device-mapper, md or loop device (or a machine
// file's disk that stands for one), whose bytes are a volume of their own
// even when blank. nothingFound is set only when the probe ran to its end
// and found neither a table nor a file system (a blank disk, or one whose
// start no prober knows); a probe that could not run or that finds two
// answers at once leaves it and partitionTable unset. ERROR_INVALID_HANDLE
// for a handle that is not open; ERROR_NOT_ENOUGH_MEMORY when the probe
// cannot be made.
struct DiskContents {
    bool partitionTable;
    bool volumeDevice;
    bool nothingFound;
    char fileSystem[VolumeTypeBytes];
};
APIRET DosQueryDiskContents(HFILE handle, DiskContents* answer);

// ---- Maps of the sectors a file system uses --------------------------------
// Added by this port; OS/2 has no such call. KALVORN reads the maps of FAT,
// exFAT and swap itself; those of ext2/3/4 (libext2fs) and NTFS
// (libntfs-3g) come from here.

constexpr APIRET ERROR_NOT_SUPPORTED = 50;
constexpr ULONG FileSystemNameLength = 16;
constexpr ULONG FileSystemReasonLength = 80;

struct FileSystemMapAnswer {
    // The file system found in the range, as libblkid names it ("ext4",
    // "ntfs", "xfs", "crypto_LUKS"...), zero-terminated; empty when none is.
    char fileSystem[FileSystemNameLength];
    // Why there is no map, when the answer is ERROR_NOT_SUPPORTED: a few
    // words that follow the file system's name in a sentence ("needs its
    // journal recovered", "is marked dirty", "is hibernated", "has a map
    // that fails its own checks", "reaches past the partition", "has no map
    // that KALVORN reads"); zero-terminated.
    char reason[FileSystemReasonLength];
};

// Which parts of the file system in bytes firstByte to firstByte +
// byteCount - 1 of the disk behind an IOCTL handle are in use, read by the
// file system's own library on a read-only descriptor of its own (never the
// one the disk is streamed from), nothing read outside that range. The range
// is cut into pieces of pieceSectors 512-byte sectors from its start (the
// last may be shorter); bit i of usedPieces (byte i / 8, bit i % 8, the
// lowest first) is set when any sector of piece i is in use, or is not
// described by the map (before the file system's first block, after its
// last, boot code); the caller clears pieceCount bits first and the call
// only sets bits. NO_ERROR with a map; ERROR_NOT_SUPPORTED when there is no
// map to be trusted (answer says why, and usedPieces must then be ignored);
// ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER as DosQueryVolumeLabel.
APIRET DosQueryFileSystemMap(HFILE handle, uint64_t firstByte, uint64_t byteCount, ULONG pieceSectors,
                             UCHAR* usedPieces, uint64_t pieceCount, FileSystemMapAnswer* answer);

// ---- Mounted file systems on a physical disk ------------------------------

constexpr ULONG CCHMAXPATH = 260;
constexpr ULONG MaxMountedRanges = 16;

struct MountedRange {
    uint64_t firstSector;  // the disk sectors the mounted device holds
    uint64_t sectorCount;
    bool readWrite;        // the file system itself can be written
    char mountPoint[CCHMAXPATH];  // zero-terminated; a longer path is cut
};

struct MountedRanges {
    ULONG count;  // entries filled in, at most MaxMountedRanges
    MountedRange mounts[MaxMountedRanges];
};

// Added by this port: the mounted file systems that hold any of the sectors
// firstSector to firstSector + sectorCount - 1 of physical disk diskNumber
// (1-based, as in "n:"), in mount order; none for a sectorCount of 0.
// ERROR_INVALID_PARAMETER for a disk that does not exist; the failure's code
// when the system's mount table cannot be read.
APIRET DosQueryMountedRanges(ULONG diskNumber, uint64_t firstSector, uint64_t sectorCount, MountedRanges* answer);

// Added by this port: the devices that hold any of the sectors firstSector
// to firstSector + sectorCount - 1 of physical disk diskNumber through
// another device, as a LUKS mapping, an active LVM physical volume or an md
// array holds its member: a file system mounted on them is no mount of the
// disk's own devices, and writes the sectors all the same. Each with the
// sectors of the disk's device it holds and whether it (or what is stacked
// on it) is mounted; none for a sectorCount of 0. ERROR_INVALID_PARAMETER
// for a disk that does not exist.
struct HeldRange {
    uint64_t firstSector;
    uint64_t sectorCount;
    char holder[CCHMAXPATH];  // the holding device's /dev node, zero-terminated
    bool mounted;
    bool readWrite;  // mounted read-write
    char mountPoint[CCHMAXPATH];  // where it is mounted; empty when it is not
};

struct HeldRanges {
    ULONG count;  // at most MaxMountedRanges
    HeldRange held[MaxMountedRanges];
};

APIRET DosQueryHeldRanges(ULONG diskNumber, uint64_t firstSector, uint64_t sectorCount, HeldRanges* answer);

// ---- What the host calls a disk and its partitions --------------------------
// Added by this port; OS/2 named a partition by its drive letter alone.

// The path physical disk diskNumber was found under: as KALVORN_DISKS or
// the machine file names it, or the /dev node of a host disk;
// zero-terminated and cut to fit. ERROR_INVALID_PARAMETER for no such disk.
APIRET DosQueryPhysicalDiskPath(ULONG diskNumber, char* path, ULONG length);

constexpr ULONG MaxPartitionNodes = 128;

struct PartitionNode {
    ULONG partitionNumber;  // the kernel's number for it: 1 for sda1
    uint64_t firstSector;   // 512-byte sectors from the disk's start, as the kernel counts
    uint64_t sectorCount;
    char path[CCHMAXPATH];  // its /dev node, zero-terminated
};

struct PartitionNodes {
    ULONG count;  // at most MaxPartitionNodes
    PartitionNode nodes[MaxPartitionNodes];
};

// The kernel's partition nodes of physical disk diskNumber, in the kernel's
// order, when the disk is a block device; none for an image file.
// ERROR_INVALID_PARAMETER for a disk that does not exist.
APIRET DosQueryPartitionNodes(ULONG diskNumber, PartitionNodes* answer);

// The /dev node of the block device that `path` names, symlinks followed
// (so /dev/disk/by-partuuid/... answers /dev/sdb2), zero-terminated;
// ERROR_FILE_NOT_FOUND when nothing is there, ERROR_INVALID_PARAMETER when
// it is not a block device, ERROR_BUFFER_OVERFLOW when the node's path does
// not fit.
APIRET DosQueryDeviceNode(const char* path, char* node, ULONG length);

// ---- Drives ---------------------------------------------------------------

constexpr ULONG FERR_DISABLEHARDERR = 0;
constexpr ULONG FERR_ENABLEHARDERR = 1;
constexpr ULONG FSIL_VOLSER = 2;

APIRET DosError(ULONG flag);
APIRET DosQueryCurrentDisk(ULONG* driveNumber, ULONG* logicalDriveMap);
// Level FSIL_VOLSER: the buffer receives the 4-byte volume serial number first.
APIRET DosQueryFSInfo(ULONG driveNumber, ULONG level, void* buffer, ULONG length);

// ---- Date, time and country -----------------------------------------------

#pragma pack(push, 1)
struct DATETIME {
    UCHAR hours;
    UCHAR minutes;
    UCHAR seconds;
    UCHAR hundredths;
    UCHAR day;
    UCHAR month;
    USHORT year;
    int16_t timezone;
    UCHAR weekday;
};

struct COUNTRYCODE {
    ULONG country;
    ULONG codepage;
};

struct COUNTRYINFO {
    ULONG country;
    ULONG codepage;
    ULONG fsDateFmt;  // 0 month-day-year, 1 day-month-year, 2 year-month-day
    char szCurrency[5];
    char szThousandsSeparator[2];
    char szDecimal[2];
    char szDateSeparator[2];
    char szTimeSeparator[2];
    UCHAR fsCurrencyFmt;
    UCHAR cDecimalPlace;
    UCHAR fsTimeFmt;
    USHORT abReserved1[2];
    char szDataSeparator[2];
    USHORT abReserved2[5];
};
#pragma pack(pop)

static_assert(sizeof(COUNTRYINFO) == 44);

APIRET DosGetDateTime(DATETIME* dateTime);
APIRET DosQueryCtryInfo(ULONG length, const COUNTRYCODE* code, COUNTRYINFO* info, ULONG* lengthOut);

// ---- Standard handles -----------------------------------------------------

constexpr HFILE StdinHandle = 0;
constexpr HFILE StdoutHandle = 1;
constexpr HFILE AllHandles = 0xFFFFFFFF;

// Raw, unbuffered reads and writes; 0 bytes read means end of input.
APIRET DosRead(HFILE handle, void* buffer, ULONG length, ULONG* actual);
APIRET DosWrite(HFILE handle, const void* buffer, ULONG length, ULONG* actual);
APIRET DosResetBuffer(HFILE handle);
APIRET DosClose(HFILE handle);

// Added by this port: declares a buffer that track reads fill only for
// the bytes to be passed on unchanged to standard output by DosWrite, never
// looked at in between, and how many bytes those reads ask for in all. The
// platform may then move the bytes from the disk to standard output without
// copying them through the buffer, which until the DosWrite does not hold
// them. The platform cannot tell such a buffer from one whose bytes are
// compared or parsed, nor know where the stream ends. A null area ends the
// declaration.
APIRET DosSetPassThroughArea(void* area, ULONG length, uint64_t totalBytes);

// ---- Console, storage, process --------------------------------------------

// Handle types answered by DosQueryHType; a device with DAW_CONSOLE is the
// operator's terminal.
constexpr ULONG HANDTYPE_FILE = 0;
constexpr ULONG HANDTYPE_DEVICE = 1;
constexpr ULONG HANDTYPE_PIPE = 2;
constexpr ULONG DAW_CONSOLE = 0x0003;
constexpr HFILE StderrHandle = 2;

APIRET DosQueryHType(HFILE handle, ULONG* type, ULONG* attribute);

// QSV_MS_COUNT: a millisecond counter that only runs forward.
constexpr ULONG QSV_MS_COUNT = 14;
APIRET DosQuerySysInfo(ULONG first, ULONG last, void* buffer, ULONG length);

// Added by this port: shows a one-line text on the console in place of the
// previous one, without a line feed. The line is wiped before anything else is written to standard
// error, so messages never run into it. Does nothing when standard error is
// not the console.
void showConsoleProgress(const char* text);

// One keystroke from the console, never from standard input, without echo:
// the character code, 0 for a key without a character, -1 when the keyboard
// cannot be read.
int readConsoleKey();

// 2 heap in order, 1 heap empty, -1 control blocks damaged.
int heapCheck();
void* heapAllocate(size_t size);
void heapRelease(void* block);

// Added by this port, beyond OS/2's own calls: from now on SIGINT, SIGTERM,
// SIGHUP and SIGQUIT no longer end the process but are noted, so that a
// restore can finish the record in hand and say how far it got; a read of
// standard input that waits, or is about to, then answers ERROR_INTERRUPT.
void DosHoldInterrupts();
// Whether one of them has arrived since DosHoldInterrupts.
bool DosInterrupted();

// Flushes the standard streams, restores the console and ends the process.
[[noreturn]] void DosExit(ULONG result);

// Added by this port: forgets what a run left in the platform (disk handles,
// the drive list, the standard handles looked at, the progress line), so
// that a second run in the same process starts as a new process would.
void platformForgetRun();

// Added by this port: chooses the machine (simulated, image files, or the
// host's disks) from the environment. A machine file that cannot be used is reported and ends the
// run with 12 before any disk is touched.
void platformStart();
