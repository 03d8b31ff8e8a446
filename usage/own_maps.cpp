#include "usage/own_maps.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "platform/le_bytes.h"
#include "common/storage.h"
#include "usage/xfs_map.h"
#include "usage/btrfs_map.h"

namespace {

constexpr uint32_t BytesPerSector = 512;
// The FAT is read this many sectors at a time, so a large one never needs
// storage of its size.
constexpr uint32_t ChunkSectors = 64;
// An exFAT root directory is searched for its allocation bitmap entry this
// far at most; mkfs and every system put it among the first entries.
constexpr uint64_t MaxRootDirectorySectors = 65536;

constexpr const char* FailsOwnChecks = "has a map that fails its own checks";
constexpr const char* PastThePartition = "reaches past the partition";
constexpr const char* Unreadable = "cannot be read where its map lies";

OwnMapResult found(OwnMapAnswer answer, const char* fileSystem, const char* reason = "") {
    OwnMapResult result = {};
    result.answer = answer;
    std::snprintf(result.fileSystem, sizeof result.fileSystem, "%s", fileSystem);
    std::snprintf(result.reason, sizeof result.reason, "%s", reason);
    return result;
}

OwnMapResult notFound() { return found(OwnMapAnswer::NotFound, ""); }

bool readSectors(const SectorSource& source, uint64_t first, uint32_t count, uint8_t* buffer) {
    if (first > source.partitionSectors || count > source.partitionSectors - first) return false;
    return source.read(source.context, first, count, buffer);
}

// Storage for `sectors` sectors, released on every way out.
struct SectorBuffer {
    uint8_t* bytes = nullptr;
    explicit SectorBuffer(uint32_t sectors) : bytes(static_cast<uint8_t*>(allocateChecked(sectors * BytesPerSector))) {}
    ~SectorBuffer() {
        if (bytes != nullptr) releaseChecked(bytes);
    }
    SectorBuffer(const SectorBuffer&) = delete;
    SectorBuffer& operator=(const SectorBuffer&) = delete;
};

bool isPowerOfTwo(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// ---- Linux swap -------------------------------------------------------------

// The signature ends each possible page size's first page; the header's
// fields follow the 1024 bytes left for a boot loader.
constexpr uint32_t SwapPageSizes[] = {4096, 8192, 16384, 65536};
constexpr uint32_t SwapSignatureLength = 10;
constexpr uint32_t SwapVersionOffset = 1024;
constexpr uint32_t SwapLastPageOffset = 1028;

// What a suspend to disk writes over the signature: the partition then
// holds the hibernated system's memory, all of it needed to resume.
const char* const HibernationSignatures[] = {"S1SUSPEND", "S2SUSPEND", "ULSUSPEND", "LINHIB0001",
                                             "\xed\xc3\x02\xe9\x98\x56\xe5\x0c"};

bool signatureAt(const uint8_t* at, const char* signature) {
    return std::memcmp(at, signature, std::strlen(signature)) == 0;
}

// Each page size's first page is read by itself: a sector that cannot be
// read past the first page of a smaller size hides nothing of it.
OwnMapResult mapSwap(const SectorSource& source, uint8_t* page, PieceMap& map) {
    for (const uint32_t pageSize : SwapPageSizes) {
        const uint32_t pageSectors = pageSize / BytesPerSector;
        if (pageSectors > source.partitionSectors) break;
        if (!readSectors(source, 0, pageSectors, page)) continue;
        const uint8_t* signature = page + pageSize - SwapSignatureLength;
        for (const char* hibernated : HibernationSignatures) {
            if (signatureAt(signature, hibernated)) {
                return found(OwnMapAnswer::Untrusted, "swap", "holds a hibernation image");
            }
        }
        if (!signatureAt(signature, "SWAPSPACE2") && !signatureAt(signature, "SWAP-SPACE")) continue;
        // The old format keeps a bitmap of usable pages in the header page
        // and no size; its pages cannot be told apart here.
        if (signatureAt(signature, "SWAP-SPACE") || get32le(page + SwapVersionOffset) != 1) {
            return found(OwnMapAnswer::Untrusted, "swap", FailsOwnChecks);
        }
        const uint64_t swapSectors = (uint64_t{get32le(page + SwapLastPageOffset)} + 1) * pageSectors;
        if (swapSectors > source.partitionSectors) return found(OwnMapAnswer::Untrusted, "swap", PastThePartition);
        // The header page; the pages it lists hold nothing across a boot.
        // Whatever lies past the last page is not the swap area's.
        markSectorsUsed(map, 0, pageSectors);
        markSectorsUsed(map, swapSectors, source.partitionSectors - swapSectors);
        return found(OwnMapAnswer::Mapped, "swap");
    }
    return notFound();
}

// ---- exFAT --------------------------------------------------------------------

struct ExFatLayout {
    uint32_t scale;  // 512-byte sectors per sector of the volume
    uint64_t volumeSectors;
    uint64_t fatStart;  // of the active FAT, in 512-byte sectors
    uint64_t fatSectors;
    uint64_t heapStart;
    uint32_t clusterSectors;
    uint32_t clusterCount;
    uint32_t rootCluster;
    uint8_t activeFat;
};

constexpr uint32_t ExFatFirstCluster = 2;
constexpr uint32_t ExFatEndOfChain = 0xFFFFFFFF;

bool isExFat(const uint8_t* boot) {
    if (std::memcmp(boot + 3, "EXFAT   ", 8) != 0 || boot[510] != 0x55 || boot[511] != 0xAA) return false;
    // The FAT parameter block's place must be zero, so that no FAT driver
    // takes the volume for its own.
    for (unsigned i = 11; i < 64; ++i) {
        if (boot[i] != 0) return false;
    }
    return true;
}

// The boot sector's fields, checked against each other and the partition;
// a reason when they do not hold.
const char* readExFatLayout(const uint8_t* boot, uint64_t partitionSectors, ExFatLayout& layout) {
    const uint8_t sectorShift = boot[108];
    const uint8_t clusterShift = boot[109];
    const uint8_t fatCount = boot[110];
    if (sectorShift < 9 || sectorShift > 12 || clusterShift > 25 - sectorShift || fatCount < 1 || fatCount > 2) {
        return FailsOwnChecks;
    }
    layout.scale = 1u << (sectorShift - 9);
    const uint64_t volumeLength = get32le(boot + 72) | (uint64_t{get32le(boot + 76)} << 32);
    const uint32_t fatOffset = get32le(boot + 80);
    const uint32_t fatLength = get32le(boot + 84);
    const uint32_t heapOffset = get32le(boot + 88);
    layout.clusterCount = get32le(boot + 92);
    layout.rootCluster = get32le(boot + 96);
    const uint16_t volumeFlags = get16le(boot + 106);
    layout.activeFat = static_cast<uint8_t>(volumeFlags & 1);
    layout.clusterSectors = (1u << clusterShift) * layout.scale;
    if (volumeLength > partitionSectors / layout.scale) return PastThePartition;
    layout.volumeSectors = volumeLength * layout.scale;
    // Both boot regions come first, then the FATs, then the cluster heap.
    if (fatOffset < 24 || fatLength == 0 || layout.activeFat >= fatCount ||
        uint64_t{fatOffset} + uint64_t{fatLength} * fatCount > heapOffset) {
        return FailsOwnChecks;
    }
    if (layout.clusterCount == 0 ||
        uint64_t{heapOffset} + (uint64_t{layout.clusterCount} << clusterShift) > volumeLength ||
        uint64_t{fatLength} * (uint64_t{BytesPerSector} * layout.scale) / 4 < uint64_t{layout.clusterCount} + 2 ||
        layout.rootCluster < ExFatFirstCluster || layout.rootCluster - ExFatFirstCluster >= layout.clusterCount) {
        return FailsOwnChecks;
    }
    // A volume left dirty may have clusters in use that its bitmap does
    // not show yet.
    if ((volumeFlags & 2) != 0) return "is marked dirty";
    layout.fatStart = (uint64_t{fatOffset} + uint64_t{fatLength} * layout.activeFat) * layout.scale;
    layout.fatSectors = uint64_t{fatLength} * layout.scale;
    layout.heapStart = uint64_t{heapOffset} * layout.scale;
    return nullptr;
}

// Reads FAT entries through a one-sector window.
struct FatWindow {
    const SectorSource& source;
    uint64_t fatStart;
    uint64_t loaded = UINT64_MAX;
    uint8_t sector[BytesPerSector] = {};
};

bool readFatEntry32(FatWindow& window, uint32_t cluster, uint32_t* value) {
    const uint64_t byte = uint64_t{cluster} * 4;
    const uint64_t at = window.fatStart + byte / BytesPerSector;
    if (at != window.loaded) {
        window.loaded = UINT64_MAX;
        if (!readSectors(window.source, at, 1, window.sector)) return false;
        window.loaded = at;
    }
    *value = get32le(window.sector + byte % BytesPerSector);
    return true;
}

// Walks a cluster chain one cluster at a time: the next cluster, its end,
// a broken link or a loop longer than the volume, or a FAT sector that
// cannot be read.
enum class ChainStep : uint8_t { Next, End, Broken, Unreadable };

ChainStep nextCluster(FatWindow& window, const ExFatLayout& layout, uint32_t& cluster, uint64_t& steps) {
    uint32_t value = 0;
    if (!readFatEntry32(window, cluster, &value)) return ChainStep::Unreadable;
    if (value == ExFatEndOfChain) return ChainStep::End;
    if (value < ExFatFirstCluster || value - ExFatFirstCluster >= layout.clusterCount ||
        ++steps >= layout.clusterCount) {
        return ChainStep::Broken;
    }
    cluster = value;
    return ChainStep::Next;
}

// The next cluster of a chain that must go on: nullptr, or why it cannot.
const char* continueChain(FatWindow& window, const ExFatLayout& layout, uint32_t& cluster, uint64_t& steps) {
    switch (nextCluster(window, layout, cluster, steps)) {
    case ChainStep::Next:
        return nullptr;
    case ChainStep::Unreadable:
        return Unreadable;
    case ChainStep::End:
    case ChainStep::Broken:
        break;
    }
    return FailsOwnChecks;
}

uint64_t clusterSector(const ExFatLayout& layout, uint32_t cluster) {
    return layout.heapStart + uint64_t{cluster - ExFatFirstCluster} * layout.clusterSectors;
}

struct BitmapEntry {
    uint32_t firstCluster;
    uint64_t length;
};

constexpr uint8_t EndOfDirectory = 0x00;
constexpr uint8_t AllocationBitmapEntry = 0x81;

// The root directory's allocation bitmap entry for the active FAT.
const char* findAllocationBitmap(const SectorSource& source, const ExFatLayout& layout, FatWindow& window,
                                 PieceMap& map, BitmapEntry& bitmap) {
    uint8_t sector[BytesPerSector];
    uint32_t cluster = layout.rootCluster;
    uint64_t steps = 0;
    uint64_t scanned = 0;
    for (;;) {
        const uint64_t first = clusterSector(layout, cluster);
        markSectorsUsed(map, first, layout.clusterSectors);
        for (uint32_t i = 0; i < layout.clusterSectors; ++i) {
            if (++scanned > MaxRootDirectorySectors) return FailsOwnChecks;
            if (!readSectors(source, first + i, 1, sector)) return Unreadable;
            for (uint32_t at = 0; at < BytesPerSector; at += 32) {
                const uint8_t* entry = sector + at;
                if (entry[0] == EndOfDirectory) return FailsOwnChecks;
                if (entry[0] != AllocationBitmapEntry || (entry[1] & 1) != layout.activeFat) continue;
                bitmap.firstCluster = get32le(entry + 20);
                bitmap.length = get32le(entry + 24) | (uint64_t{get32le(entry + 28)} << 32);
                return nullptr;
            }
        }
        if (const char* reason = continueChain(window, layout, cluster, steps)) return reason;
    }
}

// Marks the cluster of every bit set, cluster 2 being bit 0 of byte 0.
const char* markBitmapClusters(const SectorSource& source, const ExFatLayout& layout, FatWindow& window,
                               const BitmapEntry& bitmap, PieceMap& map) {
    const uint64_t bitmapBytes = (uint64_t{layout.clusterCount} + 7) / 8;
    if (bitmap.length < bitmapBytes || bitmap.firstCluster < ExFatFirstCluster ||
        bitmap.firstCluster - ExFatFirstCluster >= layout.clusterCount) {
        return FailsOwnChecks;
    }
    uint8_t sector[BytesPerSector];
    uint32_t cluster = bitmap.firstCluster;
    uint64_t steps = 0;
    uint64_t bitmapSector = 0;
    const uint64_t bitmapSectors = (bitmapBytes + BytesPerSector - 1) / BytesPerSector;
    for (;;) {
        const uint64_t first = clusterSector(layout, cluster);
        markSectorsUsed(map, first, layout.clusterSectors);
        for (uint32_t i = 0; i < layout.clusterSectors && bitmapSector < bitmapSectors; ++i, ++bitmapSector) {
            if (!readSectors(source, first + i, 1, sector)) return Unreadable;
            for (uint32_t byte = 0; byte < BytesPerSector; ++byte) {
                if (sector[byte] == 0) continue;
                for (uint32_t bit = 0; bit < 8; ++bit) {
                    const uint64_t index = (bitmapSector * BytesPerSector + byte) * 8 + bit;
                    if (index >= layout.clusterCount) break;
                    if ((sector[byte] & (1u << bit)) == 0) continue;
                    markSectorsUsed(map, clusterSector(layout, static_cast<uint32_t>(index + ExFatFirstCluster)),
                                    layout.clusterSectors);
                }
            }
        }
        if (bitmapSector >= bitmapSectors) return nullptr;
        if (const char* reason = continueChain(window, layout, cluster, steps)) return reason;
    }
}

OwnMapResult mapExFat(const SectorSource& source, const uint8_t* boot, PieceMap& map) {
    if (!isExFat(boot)) return notFound();
    ExFatLayout layout = {};
    if (const char* reason = readExFatLayout(boot, source.partitionSectors, layout)) {
        return found(OwnMapAnswer::Untrusted, "exFAT", reason);
    }
    FatWindow window{source, layout.fatStart};
    BitmapEntry bitmap = {};
    const char* reason = findAllocationBitmap(source, layout, window, map, bitmap);
    if (reason == nullptr) reason = markBitmapClusters(source, layout, window, bitmap, map);
    if (reason != nullptr) return found(OwnMapAnswer::Untrusted, "exFAT", reason);
    // The boot regions and the FATs; past the heap, whatever the volume
    // does not describe.
    markSectorsUsed(map, 0, layout.heapStart);
    const uint64_t heapEnd = layout.heapStart + uint64_t{layout.clusterCount} * layout.clusterSectors;
    markSectorsUsed(map, heapEnd, source.partitionSectors - heapEnd);
    return found(OwnMapAnswer::Mapped, "exFAT");
}

// ---- FAT12/16/32 ----------------------------------------------------------------

struct FatLayout {
    uint32_t scale;
    uint64_t fatStart;
    uint64_t dataStart;
    uint32_t clusterSectors;
    uint32_t clusterCount;
    unsigned bits;  // 12, 16 or 32
    uint8_t media;
};

// What every FAT boot sector has: a jump, the signature, a parameter block
// in range, and the type text where FAT12/16 or FAT32 keeps it.
bool isFat(const uint8_t* boot) {
    const uint16_t sectorBytes = get16le(boot + 11);
    return (boot[0] == 0xEB || boot[0] == 0xE9) && boot[510] == 0x55 && boot[511] == 0xAA &&
           (sectorBytes == 512 || sectorBytes == 1024 || sectorBytes == 2048 || sectorBytes == 4096) &&
           isPowerOfTwo(boot[13]) && get16le(boot + 14) >= 1 && boot[16] >= 1 && boot[16] <= 2 &&
           boot[21] >= 0xF0 && (std::memcmp(boot + 54, "FAT", 3) == 0 || std::memcmp(boot + 82, "FAT32", 5) == 0);
}

const char* readFatLayout(const uint8_t* boot, uint64_t partitionSectors, FatLayout& layout) {
    const uint32_t sectorBytes = get16le(boot + 11);
    layout.scale = sectorBytes / BytesPerSector;
    const uint32_t reserved = get16le(boot + 14);
    const uint32_t fatCount = boot[16];
    const uint32_t rootEntries = get16le(boot + 17);
    const uint32_t total16 = get16le(boot + 19);
    const uint32_t fatSize16 = get16le(boot + 22);
    const uint32_t total = total16 != 0 ? total16 : get32le(boot + 32);
    const uint32_t fatSize = fatSize16 != 0 ? fatSize16 : get32le(boot + 36);
    layout.media = boot[21];
    if (total == 0 || fatSize == 0) return FailsOwnChecks;
    if (uint64_t{total} * layout.scale > partitionSectors) return PastThePartition;
    const uint64_t rootSectors = (uint64_t{rootEntries} * 32 + sectorBytes - 1) / sectorBytes;
    const uint64_t dataStart = uint64_t{reserved} + uint64_t{fatCount} * fatSize + rootSectors;
    if (dataStart >= total) return FailsOwnChecks;
    const uint64_t clusters = (total - dataStart) / boot[13];
    if (clusters == 0) return FailsOwnChecks;
    layout.bits = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
    // FAT32 has no fixed root directory and its FAT's size in 32 bits;
    // the others the reverse. Cluster numbers are 28 bits wide.
    if ((layout.bits == 32) != (fatSize16 == 0) || (layout.bits == 32 && rootEntries != 0) ||
        clusters > 0x0FFFFFF5) {
        return FailsOwnChecks;
    }
    if (uint64_t{fatSize} * sectorBytes * 8 / layout.bits < clusters + 2) return FailsOwnChecks;
    // A FAT32 that does not mirror its FATs keeps only the one it names
    // up to date.
    uint32_t activeFat = 0;
    const uint16_t extendedFlags = get16le(boot + 40);
    if (layout.bits == 32 && (extendedFlags & 0x80) != 0) activeFat = extendedFlags & 0x0F;
    if (activeFat >= fatCount) return FailsOwnChecks;
    layout.clusterCount = static_cast<uint32_t>(clusters);
    layout.clusterSectors = uint32_t{boot[13]} * layout.scale;
    layout.fatStart = (uint64_t{reserved} + uint64_t{activeFat} * fatSize) * layout.scale;
    layout.dataStart = dataStart * layout.scale;
    return nullptr;
}

uint32_t fatEntryAt(const uint8_t* bytes, uint64_t index, unsigned bits) {
    switch (bits) {
    case 12: {
        const uint16_t pair = get16le(bytes + index * 3 / 2);
        return (index & 1) != 0 ? pair >> 4 : pair & 0x0FFF;
    }
    case 16:
        return get16le(bytes + index * 2);
    default:
        return get32le(bytes + index * 4) & 0x0FFFFFFF;
    }
}

uint32_t badClusterMark(unsigned bits) { return bits == 12 ? 0xFF7 : bits == 16 ? 0xFFF7 : 0x0FFFFFF7; }

// Every entry of the first FAT, a chunk at a time; FAT12's entries straddle
// sectors, so its FAT (at most 6 KiB for its 4084 clusters) is read whole.
const char* markFatClusters(const SectorSource& source, const FatLayout& layout, PieceMap& map) {
    const uint64_t entries = uint64_t{layout.clusterCount} + 2;
    const uint64_t fatBytes = (entries * layout.bits + 7) / 8;
    const uint64_t fatSectors = (fatBytes + BytesPerSector - 1) / BytesPerSector;
    const uint32_t chunk = layout.bits == 12 ? static_cast<uint32_t>(fatSectors) : ChunkSectors;
    SectorBuffer buffer(chunk);
    if (buffer.bytes == nullptr) return Unreadable;
    const uint64_t entriesPerChunk = uint64_t{chunk} * BytesPerSector * 8 / layout.bits;
    const uint32_t bad = badClusterMark(layout.bits);
    for (uint64_t firstEntry = 0; firstEntry < entries; firstEntry += entriesPerChunk) {
        const uint64_t sector = firstEntry * layout.bits / 8 / BytesPerSector;
        const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(chunk, fatSectors - sector));
        if (!readSectors(source, layout.fatStart + sector, count, buffer.bytes)) return Unreadable;
        const uint64_t lastEntry = std::min(entries, firstEntry + entriesPerChunk);
        for (uint64_t index = firstEntry; index < lastEntry; ++index) {
            const uint32_t value = fatEntryAt(buffer.bytes, index - firstEntry, layout.bits);
            if (index == 0) {
                // The first entry repeats the media byte: a parameter
                // block left over on a partition reformatted since as
                // something else has none there.
                if ((value & 0xFF) != layout.media) return FailsOwnChecks;
                continue;
            }
            if (index == 1 || value == 0 || value == bad) continue;
            markSectorsUsed(map, layout.dataStart + (index - 2) * layout.clusterSectors, layout.clusterSectors);
        }
    }
    return nullptr;
}

const char* fatName(unsigned bits) { return bits == 12 ? "FAT12" : bits == 16 ? "FAT16" : "FAT32"; }

OwnMapResult mapFat(const SectorSource& source, const uint8_t* boot, PieceMap& map) {
    if (!isFat(boot)) return notFound();
    FatLayout layout = {};
    if (const char* reason = readFatLayout(boot, source.partitionSectors, layout)) {
        return found(OwnMapAnswer::Untrusted, "FAT", reason);
    }
    if (const char* reason = markFatClusters(source, layout, map)) {
        return found(OwnMapAnswer::Untrusted, fatName(layout.bits), reason);
    }
    // The reserved sectors, the FATs and the root directory; past the last
    // cluster, whatever the volume does not describe.
    markSectorsUsed(map, 0, layout.dataStart);
    const uint64_t dataEnd = layout.dataStart + uint64_t{layout.clusterCount} * layout.clusterSectors;
    markSectorsUsed(map, dataEnd, source.partitionSectors - dataEnd);
    return found(OwnMapAnswer::Mapped, fatName(layout.bits));
}

}  // namespace

OwnMapResult mapOwnFileSystem(const SectorSource& source, PieceMap& map) {
    if (source.partitionSectors == 0) return notFound();
    SectorBuffer page(SwapPageSizes[std::size(SwapPageSizes) - 1] / BytesPerSector);
    if (page.bytes == nullptr) return notFound();
    OwnMapResult result = mapSwap(source, page.bytes, map);
    if (result.answer != OwnMapAnswer::NotFound) return result;
    uint8_t boot[BytesPerSector];
    if (!readSectors(source, 0, 1, boot)) return found(OwnMapAnswer::Untrusted, "", Unreadable);
    result = mapExFat(source, boot, map);
    if (result.answer == OwnMapAnswer::NotFound) result = mapFat(source, boot, map);
    if (result.answer == OwnMapAnswer::NotFound) result = mapXfs(source, boot, map);
    if (result.answer == OwnMapAnswer::NotFound) result = mapBtrfs(source, map);
    return result;
}
