#include "usage/btrfs_map.h"

#include <cstdio>
#include <cstring>

#include "common/storage.h"
#include "platform/le_bytes.h"
#include "usage/crc32c.h"

namespace {

constexpr uint64_t BytesPerSector = 512;
constexpr const char* Name = "btrfs";

constexpr const char* FailsOwnChecks = "has a map that fails its own checks";
constexpr const char* PastThePartition = "reaches past the partition";
constexpr const char* Unreadable = "cannot be read where its map lies";
constexpr const char* BadTreeBlock = "has a tree block that fails its checks";
constexpr const char* BadSuperblock = "has a superblock that fails its checks";
constexpr const char* MoreDevices = "spans more than one device";
constexpr const char* LogToReplay = "has a log tree to replay";
constexpr const char* RaidProfile = "uses a RAID profile";
constexpr const char* OtherChecksum = "has checksums of a kind KALVORN does not check";
constexpr const char* UnknownFeatures = "uses features KALVORN does not map";

// ---- The superblock ---------------------------------------------------------

constexpr uint64_t SuperblockOffset = 0x10000;
constexpr uint32_t SuperblockBytes = 4096;
// The primary superblock and its copies; each is written where it fits.
constexpr uint64_t SuperblockCopies[] = {SuperblockOffset, uint64_t{64} << 20, uint64_t{256} << 30};
// Kept free of chunks by every mkfs and kernel, and used by boot loaders.
constexpr uint64_t ReservedStart = uint64_t{1} << 20;

constexpr uint32_t ChecksumBytes = 32;
constexpr uint32_t FsidBytes = 16;
constexpr uint32_t SuperFsid = 0x20;
constexpr uint32_t SuperBytenr = 0x30;
constexpr uint32_t SuperFlags = 0x38;
constexpr uint32_t SuperMagic = 0x40;
constexpr uint32_t SuperRoot = 0x50;
constexpr uint32_t SuperChunkRoot = 0x58;
constexpr uint32_t SuperLogRoot = 0x60;
constexpr uint32_t SuperTotalBytes = 0x70;
constexpr uint32_t SuperNumDevices = 0x88;
constexpr uint32_t SuperSectorSize = 0x90;
constexpr uint32_t SuperNodeSize = 0x94;
constexpr uint32_t SuperSysArraySize = 0xA0;
constexpr uint32_t SuperChunkRootGeneration = 0xA4;
constexpr uint32_t SuperCompatRo = 0xB4;
constexpr uint32_t SuperIncompat = 0xBC;
constexpr uint32_t SuperCsumType = 0xC4;
constexpr uint32_t SuperRootLevel = 0xC6;
constexpr uint32_t SuperChunkRootLevel = 0xC7;
constexpr uint32_t SuperGeneration = 0x48;
constexpr uint32_t DevItem = 0xC9;
constexpr uint32_t DevItemTotalBytes = DevItem + 8;
constexpr uint32_t DevItemFsid = DevItem + 82;
constexpr uint32_t SuperMetadataUuid = 0x23B;
constexpr uint32_t SuperSysArray = 0x32B;
constexpr uint32_t SysArrayCapacity = 2048;

// Metadata dumps and a file system id change left half done are not a file
// system in its settled state.
constexpr uint64_t UnsettledFlags = (uint64_t{1} << 33) | (uint64_t{1} << 34) | (uint64_t{1} << 35) |
                                    (uint64_t{1} << 36);
// Bits 0 to 11, mixed back references up to RAID1C3/4 (whose chunks are
// refused as RAID). Zoned devices (bit 12) keep their superblocks elsewhere;
// the later formats (a new extent tree, a RAID stripe tree, simple quotas)
// are left to a stream of every sector rather than read on trust.
constexpr uint64_t KnownIncompat = 0xFFF;
constexpr uint64_t IncompatMetadataUuid = uint64_t{1} << 10;
// Free space tree (and its valid flag), verity, block group tree.
constexpr uint64_t KnownCompatRo = 0xF;

// ---- Tree blocks -----------------------------------------------------------------

constexpr uint32_t HeaderBytes = 101;
constexpr uint32_t HeaderFsid = 0x20;
constexpr uint32_t HeaderBytenr = 0x30;
constexpr uint32_t HeaderGeneration = 0x50;
constexpr uint32_t HeaderItems = 0x60;
constexpr uint32_t HeaderLevel = 0x64;
constexpr uint32_t KeyBytes = 17;
constexpr uint32_t LeafItemBytes = KeyBytes + 8;
constexpr uint32_t KeyPointerBytes = KeyBytes + 16;
constexpr uint8_t MaxLevel = 7;

constexpr uint8_t RootItemKey = 132;
constexpr uint8_t ExtentItemKey = 168;
constexpr uint8_t MetadataItemKey = 169;
constexpr uint8_t DevItemKey = 216;
constexpr uint8_t ChunkItemKey = 228;
constexpr uint64_t ExtentTreeObjectId = 2;
// Where a root item keeps its tree's root block, generation and level.
constexpr uint32_t RootItemGeneration = 160;
constexpr uint32_t RootItemBytenr = 176;
constexpr uint32_t RootItemLevel = 238;

// ---- Chunks --------------------------------------------------------------------------

constexpr uint32_t ChunkFixedBytes = 48;
constexpr uint32_t StripeBytes = 32;
constexpr uint64_t GroupKinds = 0x7;  // data, system, metadata
constexpr uint64_t GroupSystem = 0x2;
constexpr uint64_t GroupDup = 0x20;
// RAID0, RAID1, RAID10, RAID5, RAID6, RAID1C3, RAID1C4.
constexpr uint64_t GroupRaid = 0x8 | 0x10 | 0x40 | 0x80 | 0x100 | 0x200 | 0x400;
// A chunk table of this many at most: a 16 TiB device in its usual 1 GiB
// data and 256 MiB metadata chunks needs far fewer.
constexpr uint32_t MaxChunks = 65536;
// As many as the superblock's array can hold.
constexpr uint32_t MaxSystemChunks = SysArrayCapacity / (KeyBytes + ChunkFixedBytes + StripeBytes) + 1;

struct Chunk {
    uint64_t logical;
    uint64_t length;
    uint32_t stripes;  // 1, or 2 for DUP
    uint64_t physical[2];
};

struct ChunkTable {
    Chunk* chunks = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;
};

struct Key {
    uint64_t objectId;
    uint8_t type;
    uint64_t offset;
};

uint64_t get64le(const uint8_t* at) { return get32le(at) | (uint64_t{get32le(at + 4)} << 32); }

Key keyAt(const uint8_t* at) { return {get64le(at), at[8], get64le(at + 9)}; }

bool keyBefore(const Key& a, const Key& b) {
    if (a.objectId != b.objectId) return a.objectId < b.objectId;
    if (a.type != b.type) return a.type < b.type;
    return a.offset < b.offset;
}

struct Btrfs;
// What a walk does with each item of a leaf: nullptr, or why the map fails.
using ItemVisitor = const char* (*)(Btrfs& fs, const Key& key, const uint8_t* data, uint32_t size);

struct Btrfs {
    Btrfs(const SectorSource& from, PieceMap& into) : source(from), map(into) {}
    const SectorSource& source;
    PieceMap& map;
    uint64_t partitionBytes = 0;
    uint64_t deviceBytes = 0;
    uint64_t devId = 0;
    uint32_t sectorSize = 0;
    uint32_t nodeSize = 0;
    uint8_t metadataFsid[FsidBytes] = {};
    ChunkTable system;  // the superblock's, for the chunk tree alone
    ChunkTable chunks;  // the chunk tree's, for everything else
    uint8_t* levels = nullptr;  // a block's room for each level of a walk
    uint64_t blocksLeft = 0;    // tree blocks a sound file system could hold
    uint32_t devItems = 0;
    bool extentRootFound = false;
    uint64_t extentRoot = 0;
    uint64_t extentGeneration = 0;
    uint8_t extentLevel = 0;
};

// Storage released on every way out.
struct Block {
    void* bytes = nullptr;
    explicit Block(uint32_t size) : bytes(allocateChecked(size)) {}
    ~Block() {
        if (bytes != nullptr) releaseChecked(bytes);
    }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
};

OwnMapResult answer(OwnMapAnswer kind, const char* reason = "") {
    OwnMapResult result = {};
    result.answer = kind;
    std::snprintf(result.fileSystem, sizeof result.fileSystem, "%s", kind == OwnMapAnswer::NotFound ? "" : Name);
    std::snprintf(result.reason, sizeof result.reason, "%s", reason);
    return result;
}

bool isPowerOfTwo(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// `length` bytes at the partition's byte `offset`, both whole sectors.
bool readBytes(const SectorSource& source, uint64_t offset, uint32_t length, uint8_t* buffer) {
    if (offset % BytesPerSector != 0 || length % BytesPerSector != 0) return false;
    const uint64_t first = offset / BytesPerSector;
    const uint32_t count = static_cast<uint32_t>(length / BytesPerSector);
    if (first > source.partitionSectors || count > source.partitionSectors - first) return false;
    return source.read(source.context, first, count, buffer);
}

bool markBytes(Btrfs& fs, uint64_t offset, uint64_t length) {
    if (offset > fs.partitionBytes || length > fs.partitionBytes - offset) return false;
    const uint64_t first = offset / BytesPerSector;
    const uint64_t end = (offset + length + BytesPerSector - 1) / BytesPerSector;
    return markSectorsUsed(fs.map, first, end - first);
}

bool checksumHolds(const uint8_t* block, uint32_t length) {
    return get32le(block) == crc32c(0, block + ChecksumBytes, length - ChecksumBytes);
}

// ---- Chunks --------------------------------------------------------------------------

// One chunk item, checked and added after the last one of its table. An
// item's size is checked by the caller, which knows where it ends.
const char* addChunk(Btrfs& fs, ChunkTable& table, uint64_t logical, const uint8_t* item) {
    const uint64_t length = get64le(item);
    const uint64_t type = get64le(item + 24);
    const uint16_t stripes = get16le(item + 44);
    if ((type & GroupRaid) != 0) return RaidProfile;
    const uint32_t wanted = (type & GroupDup) != 0 ? 2 : 1;
    if (stripes != wanted || (type & GroupKinds) == 0 || length == 0 || logical % fs.sectorSize != 0 ||
        length % fs.sectorSize != 0 || logical > UINT64_MAX - length) {
        return FailsOwnChecks;
    }
    if (table.count > 0) {
        const Chunk& last = table.chunks[table.count - 1];
        if (logical < last.logical + last.length) return FailsOwnChecks;
    }
    if (table.count == table.capacity) return FailsOwnChecks;
    Chunk chunk = {logical, length, wanted, {}};
    for (uint32_t i = 0; i < wanted; ++i) {
        const uint8_t* stripe = item + ChunkFixedBytes + i * StripeBytes;
        if (get64le(stripe) != fs.devId) return MoreDevices;
        const uint64_t physical = get64le(stripe + 8);
        if (physical > fs.partitionBytes || length > fs.partitionBytes - physical) return PastThePartition;
        if (physical + length > fs.deviceBytes || physical % fs.sectorSize != 0) return FailsOwnChecks;
        chunk.physical[i] = physical;
    }
    table.chunks[table.count++] = chunk;
    return nullptr;
}

uint32_t chunkItemBytes(const uint8_t* item) { return ChunkFixedBytes + uint32_t{get16le(item + 44)} * StripeBytes; }

// The chunk that holds all of [logical, logical + length), or nullptr.
const Chunk* chunkOf(const ChunkTable& table, uint64_t logical, uint64_t length) {
    uint32_t low = 0;
    uint32_t high = table.count;
    while (low < high) {
        const uint32_t middle = low + (high - low) / 2;
        if (table.chunks[middle].logical <= logical) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    if (low == 0) return nullptr;
    const Chunk& chunk = table.chunks[low - 1];
    const uint64_t into = logical - chunk.logical;
    if (into >= chunk.length || length > chunk.length - into) return nullptr;
    return &chunk;
}

// Both copies of a DUP chunk are in use wherever one is.
const char* markLogical(Btrfs& fs, const ChunkTable& table, uint64_t logical, uint64_t length) {
    const Chunk* chunk = chunkOf(table, logical, length);
    if (chunk == nullptr) return FailsOwnChecks;
    for (uint32_t i = 0; i < chunk->stripes; ++i) {
        if (!markBytes(fs, chunk->physical[i] + (logical - chunk->logical), length)) return PastThePartition;
    }
    return nullptr;
}

const char* readSystemChunks(Btrfs& fs, const uint8_t* super) {
    const uint32_t size = get32le(super + SuperSysArraySize);
    if (size > SysArrayCapacity) return BadSuperblock;
    const uint8_t* array = super + SuperSysArray;
    uint32_t at = 0;
    while (at < size) {
        if (size - at < KeyBytes + ChunkFixedBytes) return BadSuperblock;
        const Key key = keyAt(array + at);
        const uint8_t* item = array + at + KeyBytes;
        const uint32_t itemBytes = chunkItemBytes(item);
        if (key.type != ChunkItemKey || size - at - KeyBytes < itemBytes) return BadSuperblock;
        if ((get64le(item + 24) & GroupSystem) == 0) return BadSuperblock;
        if (const char* reason = addChunk(fs, fs.system, key.offset, item)) return reason;
        at += KeyBytes + itemBytes;
    }
    return fs.system.count == 0 ? BadSuperblock : nullptr;
}

// ---- Tree walks ----------------------------------------------------------------------

// A block's header and its item table, checked before anything in it is
// believed.
bool blockHolds(const Btrfs& fs, const uint8_t* block, uint64_t logical, uint8_t level, uint64_t generation) {
    if (!checksumHolds(block, fs.nodeSize) || get64le(block + HeaderBytenr) != logical ||
        std::memcmp(block + HeaderFsid, fs.metadataFsid, FsidBytes) != 0 || block[HeaderLevel] != level ||
        get64le(block + HeaderGeneration) != generation) {
        return false;
    }
    const uint32_t items = get32le(block + HeaderItems);
    const uint32_t room = fs.nodeSize - HeaderBytes;
    const uint32_t entryBytes = level == 0 ? LeafItemBytes : KeyPointerBytes;
    if (items > room / entryBytes || (level > 0 && items == 0)) return false;
    Key previous = {};
    for (uint32_t i = 0; i < items; ++i) {
        const uint8_t* entry = block + HeaderBytes + i * entryBytes;
        const Key key = keyAt(entry);
        if (i > 0 && !keyBefore(previous, key)) return false;
        previous = key;
        if (level > 0) continue;
        const uint32_t offset = get32le(entry + KeyBytes);
        const uint32_t size = get32le(entry + KeyBytes + 4);
        if (offset < items * LeafItemBytes || offset > room || size > room - offset) return false;
    }
    return true;
}

// The block at `logical`, from the first of its copies that reads and
// passes its checks, into `block`; every copy is marked in use.
const char* readTreeBlock(Btrfs& fs, const ChunkTable& table, uint64_t logical, uint8_t level, uint64_t generation,
                          uint8_t* block) {
    if (fs.blocksLeft == 0) return FailsOwnChecks;
    --fs.blocksLeft;
    const Chunk* chunk = logical % fs.sectorSize == 0 ? chunkOf(table, logical, fs.nodeSize) : nullptr;
    if (chunk == nullptr) return BadTreeBlock;
    const char* reason = BadTreeBlock;
    for (uint32_t i = 0; i < chunk->stripes; ++i) {
        if (!readBytes(fs.source, chunk->physical[i] + (logical - chunk->logical), fs.nodeSize, block)) {
            reason = Unreadable;
            continue;
        }
        if (!blockHolds(fs, block, logical, level, generation)) continue;
        return markLogical(fs, table, logical, fs.nodeSize);
    }
    return reason;
}

const char* walkTree(Btrfs& fs, const ChunkTable& table, uint64_t logical, uint8_t level, uint64_t generation,
                     ItemVisitor visit) {
    uint8_t* block = fs.levels + uint64_t{level} * fs.nodeSize;
    if (const char* reason = readTreeBlock(fs, table, logical, level, generation, block)) return reason;
    const uint32_t items = get32le(block + HeaderItems);
    for (uint32_t i = 0; i < items; ++i) {
        if (level == 0) {
            const uint8_t* entry = block + HeaderBytes + i * LeafItemBytes;
            const uint8_t* data = block + HeaderBytes + get32le(entry + KeyBytes);
            if (const char* reason = visit(fs, keyAt(entry), data, get32le(entry + KeyBytes + 4))) return reason;
            continue;
        }
        // The child's room is the next level down's, so this block stays
        // whole while its children are read.
        const uint8_t* entry = block + HeaderBytes + i * KeyPointerBytes;
        if (const char* reason = walkTree(fs, table, get64le(entry + KeyBytes), static_cast<uint8_t>(level - 1),
                                          get64le(entry + KeyBytes + 8), visit)) {
            return reason;
        }
    }
    return nullptr;
}

const char* visitChunkTree(Btrfs& fs, const Key& key, const uint8_t* data, uint32_t size) {
    if (key.type == DevItemKey && ++fs.devItems > 1) return MoreDevices;
    if (key.type != ChunkItemKey) return nullptr;
    if (size < ChunkFixedBytes || size != chunkItemBytes(data)) return BadTreeBlock;
    return addChunk(fs, fs.chunks, key.offset, data);
}

const char* visitRootTree(Btrfs& fs, const Key& key, const uint8_t* data, uint32_t size) {
    if (key.objectId != ExtentTreeObjectId || key.type != RootItemKey) return nullptr;
    if (size <= RootItemLevel || fs.extentRootFound) return BadTreeBlock;
    fs.extentRootFound = true;
    fs.extentGeneration = get64le(data + RootItemGeneration);
    fs.extentRoot = get64le(data + RootItemBytenr);
    fs.extentLevel = data[RootItemLevel];
    return nullptr;
}

const char* visitExtentTree(Btrfs& fs, const Key& key, const uint8_t*, uint32_t) {
    if (key.type == ExtentItemKey) {
        if (key.offset == 0) return FailsOwnChecks;
        return markLogical(fs, fs.chunks, key.objectId, key.offset);
    }
    // A tree block's item names its level; its length is the node size.
    if (key.type == MetadataItemKey) return markLogical(fs, fs.chunks, key.objectId, fs.nodeSize);
    return nullptr;
}

// ---- The whole map -----------------------------------------------------------------

const char* readSuperblock(Btrfs& fs, const uint8_t* super) {
    if (get16le(super + SuperCsumType) != 0) return OtherChecksum;
    // The tree blocks and the device carry the metadata id, which is the
    // file system's own unless it was changed without rewriting them.
    const bool ownMetadataUuid = (get64le(super + SuperIncompat) & IncompatMetadataUuid) != 0;
    std::memcpy(fs.metadataFsid, super + (ownMetadataUuid ? SuperMetadataUuid : SuperFsid), FsidBytes);
    if (!checksumHolds(super, SuperblockBytes) || get64le(super + SuperBytenr) != SuperblockOffset ||
        std::memcmp(super + DevItemFsid, fs.metadataFsid, FsidBytes) != 0) {
        return BadSuperblock;
    }
    if ((get64le(super + SuperFlags) & UnsettledFlags) != 0) return FailsOwnChecks;
    if ((get64le(super + SuperIncompat) & ~KnownIncompat) != 0 ||
        (get64le(super + SuperCompatRo) & ~KnownCompatRo) != 0) {
        return UnknownFeatures;
    }
    const uint64_t devices = get64le(super + SuperNumDevices);
    if (devices > 1) return MoreDevices;
    if (get64le(super + SuperLogRoot) != 0) return LogToReplay;
    fs.sectorSize = get32le(super + SuperSectorSize);
    fs.nodeSize = get32le(super + SuperNodeSize);
    if (devices == 0 || !isPowerOfTwo(fs.sectorSize) || fs.sectorSize < 4096 || fs.sectorSize > 65536 ||
        !isPowerOfTwo(fs.nodeSize) || fs.nodeSize < fs.sectorSize || fs.nodeSize > 65536 ||
        super[SuperRootLevel] > MaxLevel || super[SuperChunkRootLevel] > MaxLevel) {
        return BadSuperblock;
    }
    fs.deviceBytes = get64le(super + DevItemTotalBytes);
    if (fs.deviceBytes > fs.partitionBytes || get64le(super + SuperTotalBytes) > fs.partitionBytes) {
        return PastThePartition;
    }
    if (fs.deviceBytes < ReservedStart) return BadSuperblock;
    fs.devId = get64le(super + DevItem);
    return nullptr;
}

const char* mapTrees(Btrfs& fs, const uint8_t* super) {
    if (const char* reason = readSystemChunks(fs, super)) return reason;
    const uint64_t generation = get64le(super + SuperGeneration);
    if (const char* reason = walkTree(fs, fs.system, get64le(super + SuperChunkRoot), super[SuperChunkRootLevel],
                                      get64le(super + SuperChunkRootGeneration), visitChunkTree)) {
        return reason;
    }
    if (const char* reason = walkTree(fs, fs.chunks, get64le(super + SuperRoot), super[SuperRootLevel], generation,
                                      visitRootTree)) {
        return reason;
    }
    if (!fs.extentRootFound || fs.extentLevel > MaxLevel) return BadTreeBlock;
    return walkTree(fs, fs.chunks, fs.extentRoot, fs.extentLevel, fs.extentGeneration, visitExtentTree);
}

// Outside the chunks only the reserved start, the superblocks and whatever
// lies past the device's end are in use.
void markOutsideChunks(Btrfs& fs) {
    markBytes(fs, 0, ReservedStart);
    for (const uint64_t copy : SuperblockCopies) {
        if (copy <= fs.partitionBytes && SuperblockBytes <= fs.partitionBytes - copy) {
            markBytes(fs, copy, SuperblockBytes);
        }
    }
    markBytes(fs, fs.deviceBytes, fs.partitionBytes - fs.deviceBytes);
}

}  // namespace

OwnMapResult mapBtrfs(const SectorSource& source, PieceMap& map) {
    const uint64_t partitionBytes = source.partitionSectors * BytesPerSector;
    if (partitionBytes < SuperblockOffset + SuperblockBytes) return answer(OwnMapAnswer::NotFound);
    uint8_t super[SuperblockBytes];
    if (!readBytes(source, SuperblockOffset, SuperblockBytes, super)) return answer(OwnMapAnswer::NotFound);
    if (std::memcmp(super + SuperMagic, "_BHRfS_M", 8) != 0) return answer(OwnMapAnswer::NotFound);

    Btrfs fs(source, map);
    fs.partitionBytes = partitionBytes;
    if (const char* reason = readSuperblock(fs, super)) return answer(OwnMapAnswer::Untrusted, reason);
    // Every block of a sound file system lies inside the device, each tree
    // reading its own: more than that is a loop or shared blocks.
    fs.blocksLeft = fs.deviceBytes / fs.nodeSize + 1;
    // Every chunk holds a sector at least.
    const uint64_t chunkRoom = fs.deviceBytes / fs.sectorSize;
    const uint32_t chunkCount = chunkRoom < MaxChunks ? static_cast<uint32_t>(chunkRoom) : MaxChunks;
    Chunk systemChunks[MaxSystemChunks];
    Block chunks(chunkCount * static_cast<uint32_t>(sizeof(Chunk)));
    Block levels((MaxLevel + 1) * fs.nodeSize);
    if (chunks.bytes == nullptr || levels.bytes == nullptr) return answer(OwnMapAnswer::Untrusted, Unreadable);
    fs.system = {systemChunks, 0, MaxSystemChunks};
    fs.chunks = {static_cast<Chunk*>(chunks.bytes), 0, chunkCount};
    fs.levels = static_cast<uint8_t*>(levels.bytes);
    if (const char* reason = mapTrees(fs, super)) return answer(OwnMapAnswer::Untrusted, reason);
    markOutsideChunks(fs);
    return answer(OwnMapAnswer::Mapped);
}
