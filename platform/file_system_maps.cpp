// Maps of the blocks in use of the file systems that their own libraries
// read: ext2/3/4 through libext2fs, NTFS through libntfs-3g. Each library
// reads through a device of ours that answers only inside the partition's
// byte range, from a read-only descriptor of its own; a file system that
// names blocks outside that range gets no map.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ext2fs/ext2fs.h>
// libntfs-3g's headers do not declare C linkage themselves.
extern "C" {
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/logfile.h>
#include <ntfs-3g/logging.h>
#include <ntfs-3g/volume.h>
}
// libntfs-3g's min and max macros would hide std::min and std::max.
#undef min
#undef max

#include "platform/le_bytes.h"
#include "machine_state.h"

namespace {

constexpr uint64_t SectorBytes = 512;

// The partition as the libraries see it: bytes [0, length) are bytes
// [first, first + length) of the descriptor, and nothing else can be read.
struct BoundedRange {
    int fd = -1;
    uint64_t first = 0;
    uint64_t length = 0;
    bool readPastEnd = false;  // a read was asked for outside the range
};

// Reads count bytes at offset of the range; false (and nothing read) for any
// part outside it, or a read that fails or comes up short.
bool readRange(BoundedRange& range, uint64_t offset, uint64_t count, void* data) {
    if (offset > range.length || count > range.length - offset) {
        range.readPastEnd = true;
        return false;
    }
    auto* bytes = static_cast<unsigned char*>(data);
    while (count > 0) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(count, 1u << 30));
        const ssize_t got = pread(range.fd, bytes, chunk, static_cast<off_t>(range.first + offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        offset += static_cast<uint64_t>(got);
        count -= static_cast<uint64_t>(got);
    }
    return true;
}

// The caller's bitmap of pieces, and the range it covers.
struct PieceMap {
    UCHAR* bits = nullptr;
    uint64_t pieceCount = 0;
    uint64_t pieceBytes = 0;
    uint64_t rangeBytes = 0;  // the range as asked for, past the disk's end too
};

// Sets the bit of every piece that holds any of bytes [from, to) of the range.
void markBytes(const PieceMap& map, uint64_t from, uint64_t to) {
    to = std::min(to, map.rangeBytes);
    if (from >= to) return;
    const uint64_t firstPiece = from / map.pieceBytes;
    const uint64_t lastPiece = std::min((to - 1) / map.pieceBytes, map.pieceCount - 1);
    for (uint64_t piece = firstPiece; piece <= lastPiece; ++piece) {
        map.bits[piece / 8] = static_cast<UCHAR>(map.bits[piece / 8] | (1u << (piece % 8)));
    }
}

void setText(char* text, size_t size, const char* value) { std::snprintf(text, size, "%s", value); }

// Whether units of unitBytes each fit in rangeBytes, without overflow.
bool fitsRange(uint64_t units, uint64_t unitBytes, uint64_t rangeBytes) {
    return unitBytes != 0 && units <= rangeBytes / unitBytes;
}

// ---- ext2/3/4 ---------------------------------------------------------------

// libext2fs opens its channel by name alone: the range that the channel
// reads is handed over here for the length of the open. One map is read at
// a time.
BoundedRange* ExtRange = nullptr;
extern struct_io_manager ExtRangeManagerData;

errcode_t extOpen(const char* name, int flags, io_channel* channel) {
    if (ExtRange == nullptr || (flags & IO_FLAG_RW) != 0) return EXT2_ET_OP_NOT_SUPPORTED;
    auto* io = static_cast<io_channel>(std::calloc(1, sizeof(struct_io_channel)));
    if (io == nullptr) return EXT2_ET_NO_MEMORY;
    io->name = strdup(name);
    if (io->name == nullptr) {
        std::free(io);
        return EXT2_ET_NO_MEMORY;
    }
    io->magic = EXT2_ET_MAGIC_IO_CHANNEL;
    io->manager = &ExtRangeManagerData;
    io->block_size = 1024;
    io->refcount = 1;
    io->private_data = ExtRange;
    *channel = io;
    return 0;
}

errcode_t extClose(io_channel channel) {
    if (--channel->refcount > 0) return 0;
    std::free(channel->name);
    std::free(channel);
    return 0;
}

errcode_t extSetBlockSize(io_channel channel, int blockSize) {
    if (blockSize <= 0) return EXT2_ET_INVALID_ARGUMENT;
    channel->block_size = blockSize;
    return 0;
}

errcode_t extRead64(io_channel channel, unsigned long long block, int count, void* data) {
    auto* range = static_cast<BoundedRange*>(channel->private_data);
    // A negative count is a byte count, as the library uses it for the
    // superblock.
    const uint64_t bytes = count < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(count))
                                     : static_cast<uint64_t>(count) * static_cast<uint64_t>(channel->block_size);
    const uint64_t blockBytes = static_cast<uint64_t>(channel->block_size);
    if (block > UINT64_MAX / blockBytes) {
        range->readPastEnd = true;
        return EXT2_ET_LLSEEK_FAILED;
    }
    return readRange(*range, block * blockBytes, bytes, data) ? 0 : EXT2_ET_SHORT_READ;
}

errcode_t extRead(io_channel channel, unsigned long block, int count, void* data) {
    return extRead64(channel, block, count, data);
}

errcode_t extWrite(io_channel, unsigned long, int, const void*) { return EXT2_ET_OP_NOT_SUPPORTED; }
errcode_t extWrite64(io_channel, unsigned long long, int, const void*) { return EXT2_ET_OP_NOT_SUPPORTED; }
errcode_t extWriteByte(io_channel, unsigned long, int, const void*) { return EXT2_ET_OP_NOT_SUPPORTED; }
errcode_t extFlush(io_channel) { return 0; }
errcode_t extSetOption(io_channel, const char*, const char*) { return EXT2_ET_INVALID_ARGUMENT; }

struct_io_manager ExtRangeManagerData = [] {
    struct_io_manager manager{};
    manager.magic = EXT2_ET_MAGIC_IO_MANAGER;
    manager.name = "KALVORN partition range";
    manager.open = extOpen;
    manager.close = extClose;
    manager.set_blksize = extSetBlockSize;
    manager.read_blk = extRead;
    manager.write_blk = extWrite;
    manager.flush = extFlush;
    manager.write_byte = extWriteByte;
    manager.set_option = extSetOption;
    manager.read_blk64 = extRead64;
    manager.write_blk64 = extWrite64;
    return manager;
}();
io_manager ExtRangeManager = &ExtRangeManagerData;

const char* extOpenFailure(errcode_t error, const BoundedRange& range) {
    if (range.readPastEnd) return "reaches past the partition";
    if (error == EXT2_ET_UNSUPP_FEATURE || error == EXT2_ET_RO_UNSUPP_FEATURE) {
        return "has features that KALVORN does not know";
    }
    return "has a map that fails its own checks";
}

// Whether the superblock claims more blocks than the range holds, looked at
// before the library sizes its tables by that claim.
bool extClaimsTooMuch(BoundedRange& range) {
    uint8_t super[1024];
    if (!readRange(range, 1024, sizeof super, super) || get16le(super + 0x38) != EXT2_SUPER_MAGIC) return false;
    const uint64_t logBlockSize = get32le(super + 0x18);
    if (logBlockSize > EXT2_MAX_BLOCK_LOG_SIZE - EXT2_MIN_BLOCK_LOG_SIZE) return false;  // the library refuses it
    uint64_t blocks = get32le(super + 0x04);
    if ((get32le(super + 0x60) & EXT4_FEATURE_INCOMPAT_64BIT) != 0) {
        blocks |= static_cast<uint64_t>(get32le(super + 0x150)) << 32;
    }
    return !fitsRange(blocks, uint64_t(1024) << logBlockSize, range.length);
}

// Marks the blocks that ext2/3/4 block bitmaps hold as used, and everything
// they do not describe; the reason when the map cannot be trusted.
const char* extMap(BoundedRange& range, const PieceMap& map) {
    if (extClaimsTooMuch(range)) return "reaches past the partition";
    ExtRange = &range;
    ext2_filsys fs = nullptr;
    const errcode_t opened = ext2fs_open2("partition", nullptr, EXT2_FLAG_64BITS, 0, 0, ExtRangeManager, &fs);
    ExtRange = nullptr;
    if (opened != 0) return extOpenFailure(opened, range);

    const char* reason = nullptr;
    ext2_super_block* super = fs->super;
    const uint64_t blockBytes = fs->blocksize;
    const uint64_t blocks = ext2fs_blocks_count(fs->super);
    if (ext2fs_has_feature_journal_needs_recovery(super)) {
        reason = "needs its journal recovered";
    } else if ((super->s_state & EXT2_ERROR_FS) != 0) {
        reason = "has errors that fsck has not repaired";
    } else if ((super->s_state & EXT2_VALID_FS) == 0) {
        reason = "was not cleanly unmounted";
    } else if ((super->s_feature_ro_compat & ~EXT2_LIB_FEATURE_RO_COMPAT_SUPP) != 0 ||
               (super->s_feature_incompat & ~EXT2_LIB_FEATURE_INCOMPAT_SUPP) != 0) {
        reason = "has features that KALVORN does not know";
    } else if (blocks == 0 || super->s_first_data_block >= blocks || !fitsRange(blocks, blockBytes, range.length)) {
        reason = "reaches past the partition";
    } else if (ext2fs_check_desc(fs) != 0 || ext2fs_read_block_bitmap(fs) != 0) {
        reason = range.readPastEnd ? "reaches past the partition" : "has a map that fails its own checks";
    }
    if (reason == nullptr) {
        // Boot block, superblock and whatever lies before the first block
        // the bitmaps describe; then everything after the last block.
        const uint64_t firstBlock = super->s_first_data_block;
        markBytes(map, 0, std::max<uint64_t>((firstBlock + 1) * blockBytes, 2048));
        markBytes(map, blocks * blockBytes, map.rangeBytes);
        // Runs of used blocks, found a run at a time: the cost grows with
        // how fragmented the used space is, not with the partition.
        blk64_t next = firstBlock;
        const blk64_t last = blocks - 1;
        while (next <= last && reason == nullptr) {
            blk64_t used = 0;
            const errcode_t set = ext2fs_find_first_set_block_bitmap2(fs->block_map, next, last, &used);
            if (set == ENOENT) break;
            blk64_t free = 0;
            const errcode_t zero =
                set == 0 ? ext2fs_find_first_zero_block_bitmap2(fs->block_map, used, last, &free) : set;
            if (zero == ENOENT) {
                free = last + 1;
            } else if (zero != 0 || used < next || free <= used || free > last + 1) {
                reason = "has a map that fails its own checks";
                break;
            }
            markBytes(map, used * blockBytes, free * blockBytes);
            next = free;
        }
    }
    ext2fs_free(fs);
    return reason;
}

// ---- NTFS ---------------------------------------------------------------------

// The device's position for seek and read, kept beside the range.
struct NtfsDevice {
    BoundedRange range;
    s64 position = 0;
};

BoundedRange& ntfsRange(ntfs_device* dev) { return static_cast<NtfsDevice*>(dev->d_private)->range; }

int ntfsOpen(ntfs_device* dev, int flags) {
    if ((flags & O_ACCMODE) != O_RDONLY) {
        errno = EROFS;
        return -1;
    }
    NDevSetOpen(dev);
    NDevSetReadOnly(dev);
    return 0;
}

int ntfsClose(ntfs_device* dev) {
    NDevClearOpen(dev);
    return 0;
}

s64 ntfsPread(ntfs_device* dev, void* buf, s64 count, s64 offset) {
    BoundedRange& range = ntfsRange(dev);
    if (count < 0 || offset < 0) {
        errno = EINVAL;
        return -1;
    }
    if (!readRange(range, static_cast<uint64_t>(offset), static_cast<uint64_t>(count), buf)) {
        errno = EIO;
        return -1;
    }
    return count;
}

s64 ntfsSeek(ntfs_device* dev, s64 offset, int whence) {
    auto* device = static_cast<NtfsDevice*>(dev->d_private);
    const s64 length = static_cast<s64>(device->range.length);
    s64 base = 0;
    if (whence == SEEK_CUR) base = device->position;
    if (whence == SEEK_END) base = length;
    if ((whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) || offset < -base ||
        offset > INT64_MAX - base) {
        errno = EINVAL;
        return -1;
    }
    device->position = base + offset;
    return device->position;
}

s64 ntfsRead(ntfs_device* dev, void* buf, s64 count) {
    auto* device = static_cast<NtfsDevice*>(dev->d_private);
    const s64 got = ntfsPread(dev, buf, count, device->position);
    if (got > 0) device->position += got;
    return got;
}

s64 ntfsWrite(ntfs_device*, const void*, s64) {
    errno = EROFS;
    return -1;
}

s64 ntfsPwrite(ntfs_device*, const void*, s64, s64) {
    errno = EROFS;
    return -1;
}

int ntfsSync(ntfs_device*) { return 0; }

int ntfsStat(ntfs_device* dev, struct stat* buf) {
    std::memset(buf, 0, sizeof *buf);
    buf->st_mode = S_IFREG | 0400;
    buf->st_size = static_cast<off_t>(ntfsRange(dev).length);
    return 0;
}

int ntfsIoctl(ntfs_device*, unsigned long, void*) {
    errno = ENOTTY;
    return -1;
}

ntfs_device_operations NtfsRangeOperations = {ntfsOpen,  ntfsClose, ntfsSeek,  ntfsRead,  ntfsWrite,
                                              ntfsPread, ntfsPwrite, ntfsSync, ntfsStat, ntfsIoctl};

// Whether Windows left work in the journal ($LogFile) that a mount would
// have to replay; an empty journal, as a clean shutdown leaves, is clean.
bool ntfsJournalClean(ntfs_volume* vol) {
    ntfs_inode* inode = ntfs_inode_open(vol, FILE_LogFile);
    if (inode == nullptr) return false;
    bool clean = false;
    if (ntfs_attr* data = ntfs_attr_open(inode, AT_DATA, AT_UNNAMED, 0)) {
        RESTART_PAGE_HEADER* restart = nullptr;
        clean = ntfs_check_logfile(data, &restart) && ntfs_is_logfile_clean(data, restart);
        std::free(restart);
        ntfs_attr_close(data);
    }
    ntfs_inode_close(inode);
    return clean;
}

// Marks the clusters that NTFS's $Bitmap holds as used, and everything it
// does not describe (the backup boot sector after the last cluster).
const char* ntfsMapOfVolume(ntfs_volume* vol, const BoundedRange& range, const PieceMap& map) {
    if ((vol->flags & VOLUME_IS_DIRTY) != 0) return "is marked dirty";
    if (ntfs_volume_check_hiberfile(vol, 0) != 0) {
        return errno == EPERM ? "is hibernated" : "has a map that fails its own checks";
    }
    if (!ntfsJournalClean(vol)) return "needs its journal recovered";
    const uint64_t clusterBytes = vol->cluster_size;
    if (vol->nr_clusters <= 0 || clusterBytes == 0) return "has a map that fails its own checks";
    const uint64_t clusters = static_cast<uint64_t>(vol->nr_clusters);
    if (!fitsRange(clusters, clusterBytes, range.length)) return "reaches past the partition";
    ntfs_attr* bitmap = vol->lcnbmp_na;
    if (bitmap == nullptr || bitmap->data_size < 0 ||
        static_cast<uint64_t>(bitmap->data_size) < (clusters + 7) / 8) {
        return "has a map that fails its own checks";
    }

    // $Boot's 8 KiB are always read, whatever the bitmap says of them.
    markBytes(map, 0, 8192);
    markBytes(map, clusters * clusterBytes, map.rangeBytes);
    // A megabyte of the bitmap at a time: a 2 TiB volume's is 64 MiB.
    constexpr uint64_t ChunkBytes = 1 << 20;
    std::vector<unsigned char> chunk(ChunkBytes);
    uint64_t runStart = 0;
    bool inRun = false;
    for (uint64_t at = 0; at < (clusters + 7) / 8; at += ChunkBytes) {
        const uint64_t want = std::min(ChunkBytes, (clusters + 7) / 8 - at);
        if (ntfs_attr_pread(bitmap, static_cast<s64>(at), static_cast<s64>(want), chunk.data()) !=
            static_cast<s64>(want)) {
            return "has a map that fails its own checks";
        }
        for (uint64_t i = 0; i < want; ++i) {
            const unsigned char byte = chunk[i];
            const uint64_t cluster = (at + i) * 8;
            // Whole bytes of one kind continue or end a run at once.
            if ((byte == 0 && !inRun) || (byte == 0xFF && inRun)) continue;
            for (unsigned bit = 0; bit < 8 && cluster + bit < clusters; ++bit) {
                const bool used = (byte >> bit) & 1u;
                if (used && !inRun) {
                    runStart = cluster + bit;
                    inRun = true;
                } else if (!used && inRun) {
                    markBytes(map, runStart * clusterBytes, (cluster + bit) * clusterBytes);
                    inRun = false;
                }
            }
        }
    }
    if (inRun) markBytes(map, runStart * clusterBytes, clusters * clusterBytes);
    return nullptr;
}

// Whether the boot sector claims more sectors than the range holds, looked
// at before the library mounts the volume.
bool ntfsClaimsTooMuch(BoundedRange& range) {
    uint8_t boot[512];
    if (!readRange(range, 0, sizeof boot, boot)) return false;
    const uint64_t sectorBytes = get16le(boot + 0x0B);
    return sectorBytes != 0 && !fitsRange(get64le(boot + 0x28), sectorBytes, range.length);
}

const char* ntfsMap(BoundedRange& range, const PieceMap& map) {
    if (ntfsClaimsTooMuch(range)) return "reaches past the partition";
    // Only KALVORN's own messages reach standard error.
    ntfs_log_set_handler(ntfs_log_handler_null);
    NtfsDevice device;
    device.range = range;
    ntfs_device* dev = ntfs_device_alloc("partition", 0, &NtfsRangeOperations, &device);
    if (dev == nullptr) return "cannot be read: out of memory";
    ntfs_volume* vol = ntfs_device_mount(dev, NTFS_MNT_RDONLY);
    const char* reason = nullptr;
    if (vol == nullptr) {
        reason = device.range.readPastEnd ? "reaches past the partition"
                 : errno == EPERM         ? "is hibernated"
                                          : "has a map that fails its own checks";
        ntfs_device_free(dev);
    } else {
        reason = ntfsMapOfVolume(vol, device.range, map);
        if (reason != nullptr && device.range.readPastEnd) reason = "reaches past the partition";
        ntfs_umount(vol, FALSE);  // frees the device too
    }
    return reason;
}

}  // namespace

APIRET DosQueryFileSystemMap(HFILE handle, uint64_t firstByte, uint64_t byteCount, ULONG pieceSectors,
                             UCHAR* usedPieces, uint64_t pieceCount, FileSystemMapAnswer* answer) {
    int streamFd = -1;
    uint64_t diskBytes = 0;
    if (!platform::diskOfHandle(handle, &streamFd, &diskBytes)) return ERROR_INVALID_HANDLE;
    if (answer == nullptr || usedPieces == nullptr || pieceSectors == 0 || pieceCount == 0 || byteCount == 0 ||
        firstByte >= diskBytes) {
        return ERROR_INVALID_PARAMETER;
    }
    answer->fileSystem[0] = '\0';
    answer->reason[0] = '\0';
    const char* reason = "has no map that KALVORN reads";
    platform::FoundFileSystem found;
    if (platform::probeFileSystem(handle, firstByte, byteCount, &found) == NO_ERROR) {
        setText(answer->fileSystem, sizeof answer->fileSystem, found.type.c_str());
    }
    const bool ext = found.type == "ext2" || found.type == "ext3" || found.type == "ext4";
    const bool ntfs = found.type == "ntfs";
    if (ext || ntfs) {
        BoundedRange range;
        range.fd = platform::openOwnDescriptor(handle, &diskBytes);
        range.first = firstByte;
        range.length = std::min(byteCount, diskBytes - firstByte);
        const PieceMap map{usedPieces, pieceCount, static_cast<uint64_t>(pieceSectors) * SectorBytes, byteCount};
        if (range.fd < 0) {
            reason = "cannot be opened a second time to read its map";
        } else {
            reason = ext ? extMap(range, map) : ntfsMap(range, map);
            close(range.fd);
        }
    }
    if (reason == nullptr) return NO_ERROR;
    setText(answer->reason, sizeof answer->reason, reason);
    return ERROR_NOT_SUPPORTED;
}
