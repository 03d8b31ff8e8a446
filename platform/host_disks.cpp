// Physical disks behind DosDevIOCtl category 9: image files or block
// devices, addressed by cylinder, head and sector and moved with one pread
// per track piece, and one pwrite per piece or one pwritev per run of
// pieces, straight from or into the caller's buffer.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <vector>

#include "machine_state.h"
#include "pieces_ahead.h"
#include "standard_output.h"
#include "write_behind.h"

namespace platform {

namespace {

constexpr uint32_t SectorBytes = 512;
constexpr uint32_t MaxCylinders = 65535;
constexpr uint32_t MaxHeads = 65535;
constexpr uint32_t LeastHeads = 255;
constexpr uint32_t HostSectorsPerTrack = 63;
constexpr size_t TrackLayoutHead = 9;  // the packet's fields in front of the track table

// A restore hands what it has written to the device every few megabytes
// instead of leaving it all in memory for the flush at its end: the device
// then works while the stream is still arriving. 16 MiB at a time keeps
// enough requests in flight for a virtual disk to run at its full speed;
// 8 MiB restored an image about 5% slower.
constexpr uint64_t WriteBehindBytes = 16 << 20;
// How far ahead of a restore written piece by piece the destination is
// asked for (see writeReadAhead).
constexpr uint64_t WriteAheadBytes = 4 << 20;
// How many bytes of the pieces in use ahead of a read a map lets be asked
// for (see readAhead): enough for the device to work on several of a file
// system's scattered stretches at once.
constexpr uint64_t MapAheadBytes = 8 << 20;
// How much of a stretch in use past a gap is asked for: by then the kernel's
// own read-ahead, grown from its first window, has reached its full size.
constexpr uint64_t StretchHeadBytes = 2 << 20;

// Where a run of reads on a disk stands with the device.
struct ReadTrail {
    uint64_t next = UINT64_MAX;  // where a read that continues the last one starts
    bool toldSequential = false;
    uint64_t askedTo = 0;     // the pieces in use have been asked for up to this byte of the disk
    uint64_t askedBytes = 0;  // bytes of pieces in use asked for so far
    uint64_t readBytes = 0;   // bytes read inside the map so far
    uint64_t reachedTo = 0;   // the stretch in use that the reads are in goes on at least to here
};

// Where a run of writes on a disk stands with the device.
struct WriteTrail {
    uint64_t next = UINT64_MAX;  // where a write that continues the last one starts
    uint64_t readAheadTo = 0;    // the destination has been asked for up to here
    // Written since the device was last asked to take it: the bytes, and
    // the span they lie in.
    uint64_t unsubmitted = 0;
    uint64_t unsubmittedFrom = UINT64_MAX;
    uint64_t unsubmittedTo = 0;
};

struct DiskHandle {
    bool inUse = false;
    size_t disk = 0;  // index into TheMachine.disks
    int fd = -1;
    bool writable = false;
    bool written = false;  // written since the last flush
    // What the handle was opened on, so that a later open of the same path
    // can be held against it.
    dev_t device = 0;
    ino_t inode = 0;
    dev_t deviceNumber = 0;  // of a block device
    bool regularFile = false;
    uint64_t sizeBytes = 0;
    ReadTrail readTrail;
    PiecesInUse piecesInUse;
    WriteTrail trail;
    // The last bytes of a run write that end inside a page (see
    // writeTracks), not yet on the disk: heldLength bytes from byte heldAt.
    std::vector<uint8_t> held;
    uint64_t heldAt = 0;
    size_t heldLength = 0;
    uint64_t sizeSectors = 0;
    uint32_t cylinders = 0;
    uint32_t heads = 0;
    uint32_t sectorsPerTrack = 0;
    uint32_t logicalSectorSize = SectorBytes;  // bytes in a sector of the device's own numbering
};

// Handle n lives in element n - 1.
std::vector<DiskHandle> Handles;

DiskHandle* findHandle(HFILE handle) {
    if (handle == 0 || handle > Handles.size()) return nullptr;
    DiskHandle& h = Handles[handle - 1];
    return h.inUse ? &h : nullptr;
}

HFILE newHandle() {
    for (size_t i = 0; i < Handles.size(); ++i) {
        if (!Handles[i].inUse) return static_cast<HFILE>(i + 1);
    }
    Handles.emplace_back();
    return static_cast<HFILE>(Handles.size());
}

// An image file that was cut short after it was opened for writing would
// be grown back by the next write, past its new end: refused instead. The
// size is asked by seeking to the end, the cheapest question there is (every
// transfer names its own offset, so the descriptor's position is not used);
// a full fstat also made every later write stamp the file with a new, finer
// time, a journalled inode update a track piece. A block device cannot
// shrink under an open descriptor and is not asked.
APIRET checkFileKeptItsSize(const DiskHandle& h) {
    if (!h.regularFile) return NO_ERROR;
    const off_t end = lseek(h.fd, 0, SEEK_END);
    if (end < 0) return codeFromErrno(errno, Transfer::Write);
    return static_cast<uint64_t>(end) < h.sizeBytes ? ERROR_DISK_CHANGE : NO_ERROR;
}

// One pwritev of the whole of `length` bytes; the failure's code, or
// ERROR_WRITE_FAULT for a write that came back short.
APIRET writeWhole(DiskHandle& h, const iovec* parts, int partCount, uint64_t offset, uint64_t length) {
    ssize_t n = 0;
    do {
        n = pwritev(h.fd, parts, partCount, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    // Whatever reached the disk is flushed with the rest.
    if (n > 0) h.written = true;
    if (n < 0) return codeFromErrno(errno, Transfer::Write);
    return static_cast<uint64_t>(n) == length ? NO_ERROR : ERROR_WRITE_FAULT;
}

// Writes the bytes a run write held back, before anything else reaches the
// disk, and forgets them; the failure's code. With keepOnFailure they stay
// held, for a request that fails in any case and whose pieces are written
// again one by one, the first of which will meet the failure and report it.
APIRET writeHeldTail(DiskHandle& h, bool keepOnFailure = false) {
    if (h.heldLength == 0) return NO_ERROR;
    const iovec part = {h.held.data(), h.heldLength};
    APIRET rc = checkFileKeptItsSize(h);
    if (rc == NO_ERROR) rc = writeWhole(h, &part, 1, h.heldAt, h.heldLength);
    if (rc == NO_ERROR || !keepOnFailure) h.heldLength = 0;
    return rc;
}

uint32_t cylindersFor(uint64_t sizeSectors, uint32_t heads, uint32_t sectorsPerTrack) {
    const uint64_t perCylinder = uint64_t{heads} * sectorsPerTrack;
    if (perCylinder == 0) return 0;
    const uint64_t cylinders = (sizeSectors + perCylinder - 1) / perCylinder;
    return static_cast<uint32_t>(std::min<uint64_t>(cylinders, MaxCylinders));
}

}  // namespace

// Every disk gets 63 sectors per track, the most a track of the classic
// layout holds, and as many heads as 65535 cylinders need to cover it.
// Whatever the kernel calls a device's geometry (NVMe and virtio answer 64
// heads of 32 sectors) is a fiction, and it would make the same bytes
// stream differently from the device and from its image; so the geometry
// follows from the size alone.
DiskShape hostDiskShape(uint64_t sizeSectors) {
    const uint64_t perHead = uint64_t{MaxCylinders} * HostSectorsPerTrack;
    const uint64_t heads = std::clamp<uint64_t>((sizeSectors + perHead - 1) / perHead, LeastHeads, MaxHeads);
    DiskShape shape;
    shape.heads = static_cast<uint32_t>(heads);
    shape.sectorsPerTrack = HostSectorsPerTrack;
    shape.cylinders = cylindersFor(sizeSectors, shape.heads, shape.sectorsPerTrack);
    return shape;
}

namespace {

// Size, sector size and geometry of an open disk; 0 or the code for the
// failure. A machine file's values stand over what the device says.
APIRET measureDisk(const PhysicalDisk& disk, int fd, DiskHandle& h) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return codeFromErrno(errno, Transfer::Other);
    uint64_t sizeBytes = 0;
    uint32_t logicalSectorSize = SectorBytes;
    if (S_ISREG(st.st_mode)) {
        sizeBytes = static_cast<uint64_t>(st.st_size);
    } else if (S_ISBLK(st.st_mode)) {
        if (ioctl(fd, BLKGETSIZE64, &sizeBytes) != 0) return codeFromErrno(errno, Transfer::Other);
        int bytes = 0;
        if (ioctl(fd, BLKSSZGET, &bytes) != 0) return codeFromErrno(errno, Transfer::Other);
        logicalSectorSize = static_cast<uint32_t>(bytes);
    } else {
        errno = ENODEV;
        return codeFromErrno(ENODEV, Transfer::Other);
    }
    h.device = st.st_dev;
    h.inode = st.st_ino;
    h.deviceNumber = S_ISBLK(st.st_mode) ? st.st_rdev : 0;
    h.regularFile = S_ISREG(st.st_mode);
    h.sizeBytes = sizeBytes;
    h.sizeSectors = sizeBytes / SectorBytes;
    h.logicalSectorSize = disk.sectorSize.value_or(logicalSectorSize);
    const DiskShape shape = hostDiskShape(h.sizeSectors);
    h.heads = disk.heads.value_or(shape.heads);
    h.sectorsPerTrack = disk.sectorsPerTrack.value_or(shape.sectorsPerTrack);
    h.cylinders = disk.cylinders.value_or(cylindersFor(h.sizeSectors, h.heads, h.sectorsPerTrack));
    return NO_ERROR;
}

// The disk number of a "n:" parameter, 0 when the text is not one.
size_t diskNumberFromParm(const void* parm, ULONG parmLength) {
    if (parm == nullptr) return 0;
    const char* text = static_cast<const char*>(parm);
    size_t number = 0;
    ULONG i = 0;
    for (; i < parmLength && text[i] >= '0' && text[i] <= '9'; ++i) {
        number = number * 10 + static_cast<size_t>(text[i] - '0');
        if (number > 0xFFFF) return 0;
    }
    if (i == 0 || i + 1 >= parmLength || text[i] != ':' || text[i + 1] != '\0') return 0;
    return number;
}

APIRET countDisks(void* data, ULONG dataLength) {
    if (data == nullptr || dataLength < sizeof(USHORT)) return ERROR_INVALID_PARAMETER;
    if (TheMachine.diskCountRc != 0) return TheMachine.diskCountRc;
    const USHORT count = static_cast<USHORT>(std::min<size_t>(TheMachine.disks.size(), 0xFFFF));
    std::memcpy(data, &count, sizeof count);
    return NO_ERROR;
}

APIRET openHandle(void* data, ULONG dataLength, const void* parm, ULONG parmLength) {
    const size_t number = diskNumberFromParm(parm, parmLength);
    if (number == 0 || number > TheMachine.disks.size()) return ERROR_INVALID_PARAMETER;
    if (data == nullptr || dataLength < sizeof(USHORT)) return ERROR_INVALID_PARAMETER;
    PhysicalDisk& disk = TheMachine.disks[number - 1];
    disk.lastFailure.clear();
    if (disk.openRc != 0) return disk.openRc;

    // Read-only until something is written, so that looking never risks a write.
    const int fd = open(disk.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        disk.lastFailure = disk.path + ": " + std::strerror(err);
        return codeFromErrno(err, Transfer::Other);
    }
    DiskHandle h;
    h.inUse = true;
    h.disk = number - 1;
    h.fd = fd;
    if (const APIRET rc = measureDisk(disk, fd, h); rc != NO_ERROR) {
        const int err = errno;
        close(fd);
        disk.lastFailure =
            disk.path + ": " + (err == ENODEV ? "neither an image file nor a block device" : std::strerror(err));
        return rc;
    }
    const HFILE handle = newHandle();
    if (handle > 0xFFFF) {
        close(fd);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    Handles[handle - 1] = h;
    const USHORT shortHandle = static_cast<USHORT>(handle);
    std::memcpy(data, &shortHandle, sizeof shortHandle);
    return NO_ERROR;
}

APIRET releaseHandle(const void* parm, ULONG parmLength) {
    if (parm == nullptr || parmLength < sizeof(USHORT)) return ERROR_INVALID_PARAMETER;
    USHORT shortHandle = 0;
    std::memcpy(&shortHandle, parm, sizeof shortHandle);
    DiskHandle* h = findHandle(shortHandle);
    if (h == nullptr) return ERROR_INVALID_HANDLE;
    if (const APIRET rc = TheMachine.disks[h->disk].closeRc; rc != 0) return rc;
    const APIRET held = writeHeldTail(*h);
    finishWriteBack();
    dropDiskBytesAhead();
    const int result = close(h->fd);
    const int err = errno;
    *h = DiskHandle{};
    if (result != 0 && err != EINTR) return codeFromErrno(err, Transfer::Write);
    return held;
}

APIRET readGeometry(DiskHandle& h, void* data, ULONG dataLength) {
    if (const APIRET rc = TheMachine.disks[h.disk].geometryRc; rc != 0) return rc;
    if (data == nullptr || dataLength < sizeof(DEVICEPARAMETERBLOCK)) return ERROR_INVALID_PARAMETER;
    DEVICEPARAMETERBLOCK block {};
    block.cCylinders = static_cast<USHORT>(std::min<uint32_t>(h.cylinders, 0xFFFF));
    block.cHeads = static_cast<USHORT>(std::min<uint32_t>(h.heads, 0xFFFF));
    block.cSectorsPerTrack = static_cast<USHORT>(std::min<uint32_t>(h.sectorsPerTrack, 0xFFFF));
    std::memcpy(data, &block, sizeof block);
    return NO_ERROR;
}

// A packet that does not describe a run of sectors of one existing track is
// refused before anything moves.
bool describesOneTrack(const DiskHandle& h, const void* parm, ULONG parmLength, const TRACKLAYOUT& layout,
                       ULONG dataLength) {
    const uint32_t first = layout.usFirstSector;
    const uint32_t count = layout.cSectors;
    if (count == 0 || first + count > h.sectorsPerTrack || first + count > TrackTableSize) return false;
    if (layout.usHead >= h.heads || layout.usCylinder >= h.cylinders) return false;
    if (parm == nullptr || parmLength < TrackLayoutHead + (first + count) * sizeof(TRACKTABLEENTRY)) return false;
    for (uint32_t i = first; i < first + count; ++i) {
        if (layout.TrackTable[i].usSectorNumber != i + 1 || layout.TrackTable[i].usSectorSize != SectorBytes) {
            return false;
        }
    }
    return uint64_t{dataLength} >= uint64_t{count} * SectorBytes;
}

// 0 unless the machine file puts a fault on one of the piece's sectors.
APIRET simulatedFault(const PhysicalDisk& disk, const TRACKLAYOUT& layout, Transfer direction) {
    const unsigned op = direction == Transfer::Write ? FaultOnWrite : FaultOnRead;
    const uint32_t firstNumber = layout.usFirstSector + 1u;
    const uint32_t lastNumber = layout.usFirstSector + layout.cSectors;
    for (const SectorFault& f : disk.faults) {
        if ((f.ops & op) == 0 || f.cylinder != layout.usCylinder || f.head != layout.usHead) continue;
        if (f.sector < firstNumber || f.sector > lastNumber) continue;
        const APIRET rc = f.rc.value_or(direction == Transfer::Write ? ERROR_WRITE_FAULT : ERROR_READ_FAULT);
        LastFault = {true, rc, f.errorClass.value_or(classOfCode(rc))};
        return rc;
    }
    return NO_ERROR;
}

// Another program's shared lock on a disk may be udev's, which takes one for
// the moment it probes a disk that a writer has just closed: that is waited
// out, for half a second at most; a lock held longer is another writer's.
constexpr int LockAttempts = 25;
constexpr long LockRetryNanoseconds = 20'000'000;

// The exclusive lock that udev, systemd and partitioning tools take before
// they write a disk, and look for before they touch it: false when another
// open file holds a lock on it. A file system that keeps no locks leaves
// nothing to respect, and the disk is written unlocked.
bool lockForWriting(int fd) {
    for (int attempt = 1;; ++attempt) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return true;
        if (attempt == LockAttempts) return false;
        const timespec pause = {0, LockRetryNanoseconds};
        nanosleep(&pause, nullptr);
    }
}

// Opens the handle's path for writing, and goes on only when it reaches
// what the handle was opened on, at the size it had then. The first such
// descriptor takes the disk's lock and replaces the read-only one; it is
// written through until the handle is released. A later open (after the
// operator was asked) only proves that the path still names that disk and
// is closed again: a lock of its own would conflict with the first one's,
// and letting the first go before taking one would leave the disk unlocked
// for a moment.
APIRET openForWriting(DiskHandle& h) {
    PhysicalDisk& disk = TheMachine.disks[h.disk];
    disk.lastFailure.clear();
    const int fd = open(disk.path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        disk.lastFailure = disk.path + ": " + std::strerror(err);
        return codeFromErrno(err, Transfer::Write);
    }
    DiskHandle now = h;
    struct stat st {};
    const bool same = measureDisk(disk, fd, now) == NO_ERROR && fstat(fd, &st) == 0 && st.st_dev == h.device &&
                      st.st_ino == h.inode && (S_ISBLK(st.st_mode) ? st.st_rdev : 0) == h.deviceNumber;
    if (!same || now.sizeBytes != h.sizeBytes) {
        close(fd);
        disk.lastFailure = disk.path + (same ? ": its size changed since it was read"
                                             : ": not the file or device that was read");
        return ERROR_DISK_CHANGE;
    }
    if (h.writable) {
        close(fd);
        return NO_ERROR;
    }
    if (!lockForWriting(fd)) {
        close(fd);
        return ERROR_DRIVE_LOCKED;
    }
    finishWriteBack();  // nothing still asked of the old descriptor once it is closed
    close(h.fd);
    h.fd = fd;
    h.writable = true;
    return NO_ERROR;
}

APIRET makeWritable(DiskHandle& h) { return h.writable ? NO_ERROR : openForWriting(h); }

const uint64_t PageBytes = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));

// Whether the kernel's read-ahead window for the disk is small enough to be
// worth doubling (see readAhead). An image file's cannot be asked for, and
// counts as small.
bool readAheadWindowIsSmall(int fd) {
    constexpr uint64_t LargeWindowBytes = 1 << 20;
    struct stat st {};
    long sectors = 0;  // the window, in sectors of 512 bytes
    if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || ioctl(fd, BLKRAGET, &sectors) != 0) return true;
    return static_cast<uint64_t>(sectors) * 512 < LargeWindowBytes;
}

// A cold disk read one track piece at a time would be one small request to
// the device per piece. Once reads go on where the last one ended, a disk
// whose read-ahead window is small (a real disk's is 128 KiB) is told once
// that it is read in order, which doubles the window the kernel reads ahead
// by itself while the pieces are taken. A window of a megabyte or more is
// left as it is: doubled, every step of it takes pages for megabytes at once
// in the program's own thread, and a cold backup into /dev/null was measured
// a tenth slower than dd. Asking for a window ahead every few megabytes as
// well was measured slower still: the advice waits for the device's queue in
// the program's own thread.
//
// The kernel cannot see past a gap, though: the used pieces of a file
// system that spreads its files (NTFS puts them megabytes apart) are
// stretches of a megabyte or so, and each would start cold and grow its
// read-ahead from nothing. With a map of the pieces in use, the next pieces
// in use past a gap are asked for on the thread that starts the device, a
// few megabytes of them ahead of the read in hand: the front of each stretch,
// the rest left to the kernel, which reads it ahead as it goes. Asked for
// whole, the stretches of an ext4 of large files made a cold backup a
// quarter slower.
void askPiecesAhead(DiskHandle& h, uint64_t offset, uint64_t length) {
    ReadTrail& trail = h.readTrail;
    const PiecesInUse& map = h.piecesInUse;
    if (offset < map.firstByte || offset - map.firstByte >= map.pieceCount * map.pieceBytes) return;
    trail.readBytes += length;
    if (trail.askedTo < offset + length) {
        // Behind the reads: start again from here.
        trail.askedTo = offset + length;
        trail.askedBytes = trail.readBytes;
    }
    if (trail.askedBytes > trail.readBytes + MapAheadBytes / 2) return;
    std::vector<ByteRun> runs;
    trail.askedTo = piecesAhead(map, trail.askedTo, h.sizeSectors * SectorBytes,
                                trail.readBytes + MapAheadBytes - trail.askedBytes, &runs);
    for (const ByteRun& run : runs) {
        trail.askedBytes += run.to - run.from;
        const bool afterGap = run.from != offset + length && run.from != trail.reachedTo;
        trail.reachedTo = run.to;
        if (afterGap) startReadAhead(h.fd, run.from, std::min(run.to, run.from + StretchHeadBytes));
    }
}

void readAhead(DiskHandle& h, uint64_t offset, uint64_t length) {
    ReadTrail& trail = h.readTrail;
    const bool continues = offset == trail.next;
    trail.next = offset + length;
    if (continues && !trail.toldSequential) {
        trail.toldSequential = true;
        if (readAheadWindowIsSmall(h.fd)) posix_fadvise(h.fd, static_cast<off_t>(offset), 0, POSIX_FADV_SEQUENTIAL);
    }
    if (h.piecesInUse.pieceCount > 0) askPiecesAhead(h, offset, length);
}

// A track piece seldom ends on a page of the page cache, and a page that is
// not there must be read from the device before part of it can be written,
// one small read at a time; on a block device, whose pages go when it is
// closed, that is every piece. A restore written piece by piece that goes on
// where its last write ended asks for the destination ahead, so that those
// pages come in large reads while the writes go on. Scattered writes ask for
// nothing extra.
void writeReadAhead(WriteTrail& trail, int fd, uint64_t offset, uint64_t length) {
    const bool continues = offset == trail.next;
    trail.next = offset + length;
    if (!continues) {
        trail.readAheadTo = 0;
        return;
    }
    if (offset + length + WriteAheadBytes / 2 <= trail.readAheadTo) return;
    const uint64_t from = std::max(trail.readAheadTo, offset);
    const uint64_t to = offset + length + WriteAheadBytes;
    posix_fadvise(fd, static_cast<off_t>(from), static_cast<off_t>(to - from), POSIX_FADV_WILLNEED);
    trail.readAheadTo = to;
}

// Starts the device on what has been written, without waiting for it; the
// flush at the end of the restore waits and reports. The last page stays
// back, since the next piece of a track usually completes it.
void writeBehind(WriteTrail& trail, int fd, uint64_t offset, uint64_t length) {
    trail.unsubmitted += length;
    trail.unsubmittedFrom = std::min(trail.unsubmittedFrom, offset);
    trail.unsubmittedTo = std::max(trail.unsubmittedTo, offset + length);
    if (trail.unsubmitted < WriteBehindBytes) return;
    const uint64_t from = trail.unsubmittedFrom / PageBytes * PageBytes;
    const uint64_t to = trail.unsubmittedTo / PageBytes * PageBytes;
    startWriteBack(fd, from, to);
    trail.unsubmitted = 0;
    trail.unsubmittedFrom = to;
}

APIRET transferTrack(DiskHandle& h, void* parm, ULONG parmLength, void* data, ULONG dataLength,
                     Transfer direction) {
    TRACKLAYOUT layout {};
    if (parm == nullptr || parmLength < TrackLayoutHead) return ERROR_INVALID_PARAMETER;
    std::memcpy(&layout, parm, std::min<size_t>(parmLength, sizeof layout));
    if (!describesOneTrack(h, parm, parmLength, layout, dataLength) || data == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (const APIRET rc = writeHeldTail(h); rc != NO_ERROR) return rc;
    const PhysicalDisk& disk = TheMachine.disks[h.disk];
    if (const APIRET rc = simulatedFault(disk, layout, direction); rc != NO_ERROR) return rc;

    const uint64_t linear =
        (uint64_t{layout.usCylinder} * h.heads + layout.usHead) * h.sectorsPerTrack + layout.usFirstSector;
    if (linear + layout.cSectors > h.sizeSectors) return ERROR_SECTOR_NOT_FOUND;
    if (direction == Transfer::Write) {
        if (const APIRET rc = makeWritable(h); rc != NO_ERROR) return rc;
        if (const APIRET rc = checkFileKeptItsSize(h); rc != NO_ERROR) return rc;
        dropDiskBytesAhead();
    }

    const size_t length = size_t{layout.cSectors} * SectorBytes;
    const off_t offset = static_cast<off_t>(linear * SectorBytes);
    auto* bytes = static_cast<uint8_t*>(data);
    if (direction == Transfer::Read) {
        readAhead(h, static_cast<uint64_t>(offset), length);
        if (APIRET rc = NO_ERROR; spliceTrackRead(h.fd, offset, length, bytes, &rc)) return rc;
    }
    settleTrackBuffer(bytes, length);
    if (direction == Transfer::Write) writeReadAhead(h.trail, h.fd, static_cast<uint64_t>(offset), length);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = direction == Transfer::Write
                              ? pwrite(h.fd, bytes + done, length - done, offset + static_cast<off_t>(done))
                              : pread(h.fd, bytes + done, length - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return codeFromErrno(errno, direction);
        if (n == 0) return ERROR_SECTOR_NOT_FOUND;  // the device ended early
        done += static_cast<size_t>(n);
    }
    if (direction == Transfer::Write) {
        h.written = true;
        writeBehind(h.trail, h.fd, static_cast<uint64_t>(offset), length);
    }
    return NO_ERROR;
}

// The pieces of a run of tracks in one pwritev. Every piece must pass the
// checks of a single piece and begin where the one before it ends; any
// failure, a short write among them, leaves the caller to write the pieces
// one by one, which tells which piece fails and why.
//
// A write that ends inside a page the cache does not hold makes the kernel
// read that page from the device, and wait for it, before part of it can be
// written: on a block device, whose pages go when it is closed, a restore
// met that at every record and ran at a third of dd's pace. So the bytes
// after the run's last whole page are held back and go to the disk at the
// front of the next run write, which begins where they end and so makes the
// page whole; anything else (a piece written by itself, a read, a flush, a
// release) writes them first. Only a run that goes on where the last write
// ended holds bytes back, as a restore's do: a lone write is on the disk
// when it returns, as a piece's is. A restore then writes whole pages only,
// and reads nothing past its first page.
APIRET writeTracks(DiskHandle& h, void* parm, ULONG parmLength, void* data, ULONG dataLength) {
    MULTITRACKLAYOUT packet {};
    constexpr size_t PacketHead = sizeof packet.cTracks;
    if (parm == nullptr || parmLength < PacketHead) return ERROR_INVALID_PARAMETER;
    std::memcpy(&packet, parm, std::min<size_t>(parmLength, sizeof packet));
    const unsigned count = packet.cTracks;
    if (count == 0 || count > MaxTracksPerWrite || data == nullptr ||
        parmLength < PacketHead + count * sizeof(TRACKLAYOUT)) {
        return ERROR_INVALID_PARAMETER;
    }
    const PhysicalDisk& disk = TheMachine.disks[h.disk];
    uint64_t first = 0;
    uint64_t next = 0;
    uint64_t length = 0;
    for (unsigned i = 0; i < count; ++i) {
        const TRACKLAYOUT& layout = packet.Tracks[i];
        const auto* raw = static_cast<const uint8_t*>(parm) + PacketHead + i * sizeof(TRACKLAYOUT);
        const uint64_t pieceLength = uint64_t{layout.cSectors} * SectorBytes;
        if (length + pieceLength > dataLength ||
            !describesOneTrack(h, raw, sizeof(TRACKLAYOUT), layout, static_cast<ULONG>(dataLength - length))) {
            return ERROR_INVALID_PARAMETER;
        }
        if (const APIRET rc = simulatedFault(disk, layout, Transfer::Write); rc != NO_ERROR) return rc;
        const uint64_t linear =
            (uint64_t{layout.usCylinder} * h.heads + layout.usHead) * h.sectorsPerTrack + layout.usFirstSector;
        if (i == 0) first = next = linear;
        if (linear != next) return ERROR_INVALID_PARAMETER;
        next = linear + layout.cSectors;
        length += pieceLength;
    }
    if (next > h.sizeSectors) return ERROR_SECTOR_NOT_FOUND;
    if (const APIRET rc = makeWritable(h); rc != NO_ERROR) return rc;
    if (const APIRET rc = checkFileKeptItsSize(h); rc != NO_ERROR) return rc;
    dropDiskBytesAhead();

    const uint64_t offset = first * SectorBytes;
    if (h.heldLength > 0 && h.heldAt + h.heldLength != offset) {
        if (const APIRET rc = writeHeldTail(h, true); rc != NO_ERROR) return rc;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    settleTrackBuffer(bytes, length);
    const bool continues = offset == h.trail.next;
    const uint64_t from = h.heldLength > 0 ? h.heldAt : offset;
    const uint64_t end = offset + length;
    const uint64_t wholeTo = continues ? std::max(from, end / PageBytes * PageBytes) : end;
    if (wholeTo > from) {
        const iovec parts[2] = {{h.held.data(), h.heldLength},
                                {const_cast<uint8_t*>(bytes), static_cast<size_t>(wholeTo - offset)}};
        const int skipped = h.heldLength > 0 ? 0 : 1;
        if (const APIRET rc = writeWhole(h, parts + skipped, 2 - skipped, from, wholeTo - from); rc != NO_ERROR) {
            writeHeldTail(h, true);
            return rc;
        }
        writeBehind(h.trail, h.fd, from, wholeTo - from);
        h.heldLength = 0;
    }
    // What is left ends inside a page; the held bytes, when any are left,
    // are its front.
    if (h.held.size() < PageBytes) h.held.resize(PageBytes);
    const uint64_t keepFrom = std::max(wholeTo, offset);
    if (h.heldLength == 0) h.heldAt = keepFrom;
    std::memcpy(h.held.data() + h.heldLength, bytes + (keepFrom - offset), static_cast<size_t>(end - keepFrom));
    h.heldLength += static_cast<size_t>(end - keepFrom);
    h.written = true;
    h.trail.next = end;
    return NO_ERROR;
}

}  // namespace

void writeHeldDiskTails() {
    for (DiskHandle& h : Handles) {
        if (h.inUse) writeHeldTail(h);
    }
}

void closeAllDiskHandles() {
    writeHeldDiskTails();
    finishWriteBack();
    dropDiskBytesAhead();
    for (DiskHandle& h : Handles) {
        if (h.inUse) close(h.fd);
    }
    Handles.clear();
}

const PhysicalDisk* physicalDiskOfHandle(HFILE handle) {
    const DiskHandle* h = findHandle(handle);
    return h == nullptr ? nullptr : &TheMachine.disks[h->disk];
}

bool diskOfHandle(HFILE handle, int* fd, uint64_t* sizeBytes) {
    const DiskHandle* h = findHandle(handle);
    if (h == nullptr) return false;
    *fd = h->fd;
    *sizeBytes = h->sizeSectors * SectorBytes;
    return true;
}

void rememberPiecesInUse(HFILE handle, uint64_t firstByte, uint64_t pieceBytes, const UCHAR* usedPieces,
                         uint64_t pieceCount) {
    DiskHandle* h = findHandle(handle);
    if (h == nullptr) return;
    h->piecesInUse = PiecesInUse{};
    h->readTrail.askedTo = 0;
    if (usedPieces == nullptr || pieceBytes == 0 || pieceCount == 0) return;
    h->piecesInUse = {firstByte, pieceBytes, pieceCount,
                      std::vector<uint8_t>(usedPieces, usedPieces + (pieceCount + 7) / 8)};
}

// The handle's own descriptor is reopened through /proc, which reaches the
// open file itself however its path has changed since; the path is the
// fallback where /proc is not mounted, and then the check below tells a
// replaced file. A library's advice (libblkid asks for POSIX_FADV_RANDOM)
// belongs to the open file it is given, so a descriptor of its own keeps
// it off the one that is streamed from.
int openOwnDescriptor(HFILE handle, uint64_t* sizeBytes) {
    const DiskHandle* h = findHandle(handle);
    if (h == nullptr) return -1;
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", h->fd);
    int fd = open(self, O_RDONLY | O_CLOEXEC);
    if (fd < 0) fd = open(TheMachine.disks[h->disk].path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    const bool same = fstat(fd, &st) == 0 && st.st_dev == h->device && st.st_ino == h->inode &&
                      (S_ISBLK(st.st_mode) ? st.st_rdev : 0) == h->deviceNumber;
    if (!same) {
        close(fd);
        return -1;
    }
    *sizeBytes = h->sizeSectors * SectorBytes;
    return fd;
}

}  // namespace platform

using platform::Transfer;

APIRET DosPhysicalDisk(ULONG function, void* data, ULONG dataLength, const void* parm, ULONG parmLength) {
    switch (function) {
        case INFO_COUNT_PARTITIONABLE_DISKS:
            return platform::countDisks(data, dataLength);
        case INFO_GETIOCTLHANDLE:
            return platform::openHandle(data, dataLength, parm, parmLength);
        case INFO_FREEIOCTLHANDLE:
            return platform::releaseHandle(parm, parmLength);
        default:
            return ERROR_INVALID_PARAMETER;
    }
}

APIRET DosDevIOCtl(HFILE handle, ULONG category, ULONG function, void* parm, ULONG parmLength,
                   ULONG* parmLengthUsed, void* data, ULONG dataLength, ULONG* dataLengthUsed) {
    platform::LastFault = {};
    platform::DiskHandle* h = platform::findHandle(handle);
    if (h == nullptr) return ERROR_INVALID_HANDLE;
    if (category != IOCTL_PHYSICALDISK) return ERROR_INVALID_PARAMETER;
    APIRET rc = ERROR_INVALID_PARAMETER;
    switch (function) {
        case PDSK_GETPHYSDEVICEPARAMS:
            rc = platform::readGeometry(*h, data, dataLength);
            break;
        case PDSK_READPHYSTRACK:
            rc = platform::transferTrack(*h, parm, parmLength, data, dataLength, Transfer::Read);
            break;
        case PDSK_WRITEPHYSTRACK:
            rc = platform::transferTrack(*h, parm, parmLength, data, dataLength, Transfer::Write);
            break;
        case PDSK_WRITEPHYSTRACKS:
            rc = platform::writeTracks(*h, parm, parmLength, data, dataLength);
            break;
        default:
            break;
    }
    if (rc == NO_ERROR) {
        if (parmLengthUsed) *parmLengthUsed = parmLength;
        if (dataLengthUsed) *dataLengthUsed = dataLength;
    }
    return rc;
}

APIRET DosQueryLogicalSectorSize(HFILE handle, ULONG* bytes) {
    const platform::DiskHandle* h = platform::findHandle(handle);
    if (h == nullptr) return ERROR_INVALID_HANDLE;
    if (bytes == nullptr) return ERROR_INVALID_PARAMETER;
    *bytes = h->logicalSectorSize;
    return NO_ERROR;
}

APIRET DosOpenPhysicalDiskForWriting(HFILE handle) {
    platform::DiskHandle* h = platform::findHandle(handle);
    if (h == nullptr) return ERROR_INVALID_HANDLE;
    return platform::openForWriting(*h);
}

APIRET DosQueryDiskFailure(ULONG diskNumber, char* text, ULONG length) {
    if (diskNumber == 0 || diskNumber > platform::TheMachine.disks.size() || text == nullptr || length == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    const std::string& failure = platform::TheMachine.disks[diskNumber - 1].lastFailure;
    text[0] = '\0';
    if (failure.empty()) return ERROR_FILE_NOT_FOUND;
    const size_t n = std::min<size_t>(failure.size(), length - 1);
    std::memcpy(text, failure.data(), n);
    text[n] = '\0';
    return NO_ERROR;
}

APIRET DosFlushPhysicalDisk(HFILE handle) {
    platform::DiskHandle* h = platform::findHandle(handle);
    if (h == nullptr) return ERROR_INVALID_HANDLE;
    if (const APIRET rc = platform::writeHeldTail(*h); rc != NO_ERROR) return rc;
    if (!h->written) return NO_ERROR;
    if (const APIRET rc = platform::TheMachine.disks[h->disk].flushRc; rc != 0) return rc;
    if (fdatasync(h->fd) != 0) return platform::codeFromErrno(errno, Transfer::Write);
    h->written = false;
    return NO_ERROR;
}

APIRET DosQueryPhysicalDiskSectors(HFILE handle, uint64_t* sectors) {
    const platform::DiskHandle* h = platform::findHandle(handle);
    if (h == nullptr || sectors == nullptr) return ERROR_INVALID_HANDLE;
    *sectors = h->sizeSectors;
    return NO_ERROR;
}

APIRET DosRereadPartitionTable(HFILE handle) {
    const platform::DiskHandle* h = platform::findHandle(handle);
    if (h == nullptr) return ERROR_INVALID_HANDLE;
    if (h->regularFile) return NO_ERROR;
    // A loop device without partition scanning, or a device that has no
    // partitions of its own, cannot: nothing to tell.
    if (ioctl(h->fd, BLKRRPART) != 0 && errno != EINVAL && errno != ENOTTY) {
        return platform::codeFromErrno(errno, platform::Transfer::Other);
    }
    return NO_ERROR;
}
