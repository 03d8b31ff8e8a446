// The Btrfs map over small file systems crafted in memory: what it marks in
// use (the reserved first MiB and the superblocks, the extent tree's items on
// every copy, what lies past the device), and the damage and the features
// that give the map up, each with its reason.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/le_bytes.h"
#include "usage/btrfs_map.h"
#include "usage/crc32c.h"
#include "usage/own_maps.h"
#include "usage/piece_map.h"

namespace {

constexpr uint32_t SectorBytes = 512;
constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;
constexpr uint32_t NodeSize = 4096;
// Pieces of 4 KiB: a piece is a tree block, a byte offset / 4096 its number.
constexpr uint32_t PieceSectors = 8;
// Superblock, tree blocks, root items and node pointers all carry this number. A reader can
// compare what points to a block with the block itself, and some of the damage below changes one
// side only.
constexpr uint64_t Generation = 7;

constexpr uint64_t SystemLogical = 1 * MiB;  // the system chunk, on the device where its address says
// Metadata and data have logical addresses that differ from their places on the device (32 MiB
// lies at 2 MiB, 40 MiB at 4 MiB). A map that forgot to translate would mark the wrong pieces or
// run past the image.
constexpr uint64_t MetadataLogical = 32 * MiB;
constexpr uint64_t DataLogical = 40 * MiB;
constexpr uint64_t ChunkRoot = SystemLogical + 16 * KiB;
constexpr uint64_t RootTree = MetadataLogical;
constexpr uint64_t ExtentRoot = MetadataLogical + 4 * KiB;
constexpr uint64_t ExtentNode = MetadataLogical + 8 * KiB;  // a second level when the tree is split
constexpr uint64_t ExtentSecondLeaf = MetadataLogical + 12 * KiB;
// On the device this is 4 MiB + 8 KiB, so the 12 KiB extent covers pieces 1026, 1027 and 1028.
constexpr uint64_t DataExtent = DataLogical + 8 * KiB;
constexpr uint64_t DataExtentBytes = 12 * KiB;

constexpr uint8_t Fsid[16] = {0xB7, 0x1F, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

void put64le(uint8_t* at, uint64_t value) {
    put32le(at, static_cast<uint32_t>(value));
    put32le(at + 4, static_cast<uint32_t>(value >> 32));
}

// Btrfs orders keys by object id, then type, then offset. The writers below store items in the
// order given and do not sort, so callers must pass them in that order.
struct Key {
    uint64_t objectId;
    uint8_t type;
    uint64_t offset;
};

// A key takes 17 bytes without padding. Its offset field starts at byte 9 and is not aligned, so
// it is written byte-wise instead of through a struct.
void putKey(uint8_t* at, const Key& key) {
    put64le(at, key.objectId);
    at[8] = key.type;
    put64le(at + 9, key.offset);
}

struct Item {
    Key key;
    std::vector<uint8_t> data;
};

// The device is 1 MiB shorter than the partition by default, so the plain image already has a tail
// past the device that must be marked in use.
struct Layout {
    uint64_t partitionBytes = 6 * MiB;
    uint64_t deviceBytes = 5 * MiB;
    bool dup = false;          // metadata in two copies, at 2 MiB and 3 MiB
    bool splitExtents = false;  // the extent tree a node over two leaves
    uint64_t dataType = 1;     // DATA
    uint64_t dataPhysical = 4 * MiB;
};

struct Image {
    Layout layout;
    std::vector<uint8_t> bytes;
    // One of these sectors inside a read makes the whole read fail, as readImage does it.
    std::set<uint64_t> unreadable;  // sectors

    uint8_t* super() { return bytes.data() + 64 * KiB; }
    // Where a logical address of the system or metadata chunk lies, first copy.
    static uint64_t physical(uint64_t logical) {
        // For example ExtentRoot, 4 KiB into the metadata chunk, lies at 2 MiB + 4 KiB. System
        // addresses are their own place. Addresses of the data chunk must not be passed: 40 MiB
        // would come out as 10 MiB.
        return logical >= MetadataLogical ? 2 * MiB + (logical - MetadataLogical) : logical;
    }
    uint8_t* block(uint64_t logical, unsigned copy = 0) {
        return bytes.data() + physical(logical) + (copy == 1 ? 1 * MiB : 0);
    }
    // The checksum occupies the first 32 bytes and covers the rest of the 4 KiB, so this has to
    // run after the last change to the superblock.
    void sealSuper() { put32le(super(), crc32c(0, super() + 32, 4096 - 32)); }
    // Each copy gets a checksum of its own bytes. A test that changes a field and then seals gets
    // past the checksum and reaches the check of that field; one that leaves the seal out is
    // testing the checksum.
    void seal(uint64_t logical) {
        for (unsigned copy = 0; copy < (layout.dup && logical >= MetadataLogical ? 2u : 1u); ++copy) {
            put32le(block(logical, copy), crc32c(0, block(logical, copy) + 32, NodeSize - 32));
        }
    }
};

std::vector<uint8_t> chunkItem(uint64_t length, uint64_t type, const std::vector<uint64_t>& stripes,
                               uint64_t devId = 1) {
    // A fixed part of 48 bytes is followed by 32 bytes for each stripe: 80 bytes for a single
    // chunk, 112 for one with two copies. All stripes are put on the same device id.
    std::vector<uint8_t> item(48 + 32 * stripes.size(), 0);
    put64le(item.data(), length);
    put64le(item.data() + 8, 2);
    put64le(item.data() + 16, 64 * KiB);
    put64le(item.data() + 24, type);
    put32le(item.data() + 32, 64 * KiB);
    put32le(item.data() + 36, 64 * KiB);
    put32le(item.data() + 40, 4096);
    put16le(item.data() + 44, static_cast<uint16_t>(stripes.size()));
    put16le(item.data() + 46, 1);
    for (size_t i = 0; i < stripes.size(); ++i) {
        put64le(item.data() + 48 + 32 * i, devId);
        put64le(item.data() + 48 + 32 * i + 8, stripes[i]);
    }
    return item;
}

// Fills in the header except for its checksum, so seal has to follow. Both copies carry the same
// logical address, since that names the block and not its place. The system chunk has a single
// copy even when metadata is doubled.
void writeHeader(Image& image, uint64_t logical, uint8_t level, uint32_t items, uint64_t owner) {
    for (unsigned copy = 0; copy < (image.layout.dup && logical >= MetadataLogical ? 2u : 1u); ++copy) {
        uint8_t* b = image.block(logical, copy);
        std::memcpy(b + 0x20, Fsid, 16);
        put64le(b + 0x30, logical);
        put64le(b + 0x38, 1);
        put64le(b + 0x50, Generation);
        put64le(b + 0x58, owner);
        put32le(b + 0x60, items);
        b[0x64] = level;
    }
}

// Item entries of 25 bytes grow forward from byte 101 while their data is packed backward from the
// end of the block. The items must be few enough that the two do not meet.
void writeLeaf(Image& image, uint64_t logical, uint64_t owner, const std::vector<Item>& items) {
    writeHeader(image, logical, 0, static_cast<uint32_t>(items.size()), owner);
    for (unsigned copy = 0; copy < (image.layout.dup && logical >= MetadataLogical ? 2u : 1u); ++copy) {
        uint8_t* b = image.block(logical, copy);
        // Data offsets count from the end of the 101-byte header. A first item with 33 bytes of
        // data gets offset 3995 - 33 = 3962 and lies in the last 33 bytes of the block.
        uint32_t end = NodeSize - 101;
        for (size_t i = 0; i < items.size(); ++i) {
            end -= static_cast<uint32_t>(items[i].data.size());
            uint8_t* entry = b + 101 + 25 * i;
            putKey(entry, items[i].key);
            put32le(entry + 17, end);
            put32le(entry + 21, static_cast<uint32_t>(items[i].data.size()));
            std::memcpy(b + 101 + end, items[i].data.data(), items[i].data.size());
        }
    }
    image.seal(logical);
}

// A pointer is 33 bytes: the key, the child's address at 17 and its generation at 25. 120 pointers
// end at 101 + 120 * 33 = 4061 and still fit into the block.
void writeNode(Image& image, uint64_t logical, uint8_t level, const std::vector<std::pair<Key, uint64_t>>& children) {
    writeHeader(image, logical, level, static_cast<uint32_t>(children.size()), 2);
    // Nodes are placed only in the metadata chunk here, so the layout alone decides how many
    // copies there are.
    for (unsigned copy = 0; copy < (image.layout.dup ? 2u : 1u); ++copy) {
        uint8_t* b = image.block(logical, copy);
        for (size_t i = 0; i < children.size(); ++i) {
            putKey(b + 101 + 33 * i, children[i].first);
            put64le(b + 101 + 33 * i + 17, children[i].second);
            put64le(b + 101 + 33 * i + 25, Generation);
        }
    }
    image.seal(logical);
}

// The generation and level stored here have to agree with the block the item points to. The cases
// with a stale generation and a wrong level break that from the block's side.
std::vector<uint8_t> rootItem(uint64_t bytenr, uint8_t level) {
    std::vector<uint8_t> item(439, 0);
    put64le(item.data() + 160, Generation);
    put64le(item.data() + 176, bytenr);
    item[238] = level;
    return item;
}

// The key holds no length, unlike that of a data extent: the item stands for one tree block of
// NodeSize bytes.
Item metadataItem(uint64_t logical) { return {{logical, 169, 0}, std::vector<uint8_t>(33, 0)}; }

// A file system of a system chunk at 1 MiB, a metadata chunk at 2 MiB (and
// its DUP copy at 3 MiB) for logical 32 MiB, a data chunk for logical 40 MiB,
// and a data extent of 12 KiB in it.
Image craft(const Layout& layout = {}) {
    Image image{layout, std::vector<uint8_t>(layout.partitionBytes, 0), {}};
    const uint64_t metadataType = 4 | (layout.dup ? 0x20 : 0);
    const std::vector<uint64_t> metadataStripes =
        layout.dup ? std::vector<uint64_t>{2 * MiB, 3 * MiB} : std::vector<uint64_t>{2 * MiB};

    uint8_t* s = image.super();
    std::memcpy(s + 0x20, Fsid, 16);
    put64le(s + 0x30, 64 * KiB);
    put64le(s + 0x38, 1);
    std::memcpy(s + 0x40, "_BHRfS_M", 8);
    put64le(s + 0x48, Generation);
    put64le(s + 0x50, RootTree);
    put64le(s + 0x58, ChunkRoot);
    put64le(s + 0x70, layout.deviceBytes);
    put64le(s + 0x88, 1);
    put32le(s + 0x90, 4096);
    put32le(s + 0x94, NodeSize);
    put32le(s + 0x98, NodeSize);
    put32le(s + 0x9C, 4096);
    put64le(s + 0xA4, Generation);
    put64le(s + 0xBC, 0x341);
    put64le(s + 0xC9, 1);  // the device: id 1, its size, the file system's id
    put64le(s + 0xC9 + 8, layout.deviceBytes);
    std::memcpy(s + 0xC9 + 82, Fsid, 16);
    // The chunk tree itself lies in the system chunk, so its address could not be translated
    // before the tree is read. A copy of the system chunk's item in the superblock breaks that
    // circle.
    const std::vector<uint8_t> system = chunkItem(1 * MiB, 2, {SystemLogical});
    putKey(s + 0x32B, {256, 228, SystemLogical});
    std::memcpy(s + 0x32B + 17, system.data(), system.size());
    // The size of that copy is 17 bytes of key and 80 of item, 97 in all.
    put32le(s + 0xA0, static_cast<uint32_t>(17 + system.size()));
    image.sealSuper();

    // The data chunk's item is the fourth entry of this leaf, which rewriteDataChunk relies on.
    writeLeaf(image, ChunkRoot, 3,
              {{{1, 216, 1}, std::vector<uint8_t>(98, 0)},
               {{256, 228, SystemLogical}, system},
               {{256, 228, MetadataLogical}, chunkItem(1 * MiB, metadataType, metadataStripes)},
               {{256, 228, DataLogical}, chunkItem(1 * MiB, layout.dataType, {layout.dataPhysical})}});
    writeLeaf(image, RootTree, 1, {{{2, 132, 0}, rootItem(layout.splitExtents ? ExtentNode : ExtentRoot,
                                                           layout.splitExtents ? 1 : 0)}});
    // The extent tree lists the tree blocks, its own included, in ascending order of address. A
    // block missing here would look free in the map although a tree uses it.
    std::vector<Item> extents = {metadataItem(ChunkRoot), metadataItem(RootTree), metadataItem(ExtentRoot)};
    const Item data = {{DataExtent, 168, DataExtentBytes}, std::vector<uint8_t>(53, 0)};
    // With the tree split, ExtentRoot is no longer its root but the first of two leaves.
    // ExtentNode becomes the root, and both new blocks need items of their own.
    if (layout.splitExtents) {
        extents.push_back(metadataItem(ExtentNode));
        extents.push_back(metadataItem(ExtentSecondLeaf));
        writeLeaf(image, ExtentRoot, 2, extents);
        writeLeaf(image, ExtentSecondLeaf, 2, {data});
        // The key beside each pointer is the first key of the leaf it leads to.
        writeNode(image, ExtentNode, 1, {{extents[0].key, ExtentRoot}, {data.key, ExtentSecondLeaf}});
    } else {
        extents.push_back(data);
        writeLeaf(image, ExtentRoot, 2, extents);
    }
    return image;
}

// Serves sectors from memory as the map's source. A false return stands for a read error, and
// nothing is copied then even if only one sector of the range is bad.
bool readImage(void* context, uint64_t first, uint32_t count, uint8_t* buffer) {
    auto& image = *static_cast<Image*>(context);
    EXPECT_LE((first + count) * SectorBytes, image.bytes.size()) << "a read outside the partition";
    for (uint64_t s = first; s < first + count; ++s) {
        if (image.unreadable.count(s) != 0) return false;
    }
    std::memcpy(buffer, image.bytes.data() + first * SectorBytes, uint64_t{count} * SectorBytes);
    return true;
}

struct Mapped {
    OwnMapResult result;
    std::set<uint64_t> pieces;
};

// Through the dispatch of every map KALVORN reads itself.
Mapped mapOf(Image& image) {
    // The map is allocated for the whole partition before the file system is read into it. The
    // default 6 MiB are 12288 sectors and give 1536 pieces.
    PieceMap map = {};
    const uint64_t sectors = image.bytes.size() / SectorBytes;
    EXPECT_TRUE(allocatePieceMap(map, sectors, PieceSectors));
    const SectorSource source = {readImage, &image, sectors};
    Mapped m{mapOwnFileSystem(source, map), {}};
    // The marks are copied into the set before the map is released, so the result can outlive it.
    for (uint64_t piece = 0; piece < map.pieceCount; ++piece) {
        if (isPieceUsed(map, piece)) m.pieces.insert(piece);
    }
    releasePieceMap(map);
    return m;
}

// The 4 KiB pieces of the byte ranges [offset, offset + length).
std::set<uint64_t> piecesOf(const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
    std::set<uint64_t> pieces;
    for (const auto& [offset, length] : ranges) {
        for (uint64_t at = offset; at < offset + length; at += 4096) pieces.insert(at / 4096);
    }
    return pieces;
}

void expectMapped(const Mapped& m, const std::set<uint64_t>& pieces) {
    EXPECT_EQ(m.result.answer, OwnMapAnswer::Mapped) << m.result.reason;
    EXPECT_STREQ(m.result.fileSystem, "btrfs");
    // The sets must be equal, so a piece marked too many fails the test as well as one too few.
    EXPECT_EQ(m.pieces, pieces);
}

TEST(UsageBtrfsCrc32c, MatchesTheCastagnoliCheckValue) {
    const std::string text = "123456789";
    EXPECT_EQ(crc32c(0, reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0xE3069283u);
    // No bytes give back the starting value, and the pointer may then be null.
    EXPECT_EQ(crc32c(0, nullptr, 0), 0u);
    // Zero bytes are a case of their own: a checksum register that started at zero would not
    // change however many of them came first.
    const std::vector<uint8_t> zeros(32, 0);
    EXPECT_EQ(crc32c(0, zeros.data(), zeros.size()), 0x8A9136AAu);
}

TEST(UsageBtrfsMap, MarksTheReservedStartTheExtentItemsAndWhatLiesPastTheDevice) {
    // Only what the extent items name is marked inside the chunks. The unused rest of the system,
    // metadata and data chunks stays free, although the chunks as a whole are allocated.
    Image image = craft();
    // The first MiB (the superblock in it), the chunk tree's leaf, the root
    // and extent trees' leaves where the metadata chunk lies, the data
    // extent where the data chunk lies, and the last MiB past the device.
    expectMapped(mapOf(image), piecesOf({{0, 1 * MiB},
                                         {ChunkRoot, NodeSize},
                                         {2 * MiB, 2 * NodeSize},
                                         {4 * MiB + 8 * KiB, DataExtentBytes},
                                         {5 * MiB, 1 * MiB}}));
}

TEST(UsageBtrfsMap, MarksBothCopiesOfDupAndWalksNodes) {
    Layout layout;
    layout.dup = true;
    layout.splitExtents = true;
    Image image = craft(layout);
    // Split, the metadata chunk holds four blocks in a row: root tree, first leaf, node and second
    // leaf. With two copies the same four appear at 2 MiB and again at 3 MiB.
    const std::set<uint64_t> expected = piecesOf({{0, 1 * MiB},
                                                  {ChunkRoot, NodeSize},
                                                  {2 * MiB, 4 * NodeSize},
                                                  {3 * MiB, 4 * NodeSize},
                                                  {4 * MiB + 8 * KiB, DataExtentBytes},
                                                  {5 * MiB, 1 * MiB}});
    expectMapped(mapOf(image), expected);

    // A copy that fails its checks is passed over for the other.
    image.block(ExtentSecondLeaf, 0)[700] ^= 1;
    // Byte 700 lies in the gap between the leaf's one entry, which ends at 126, and its data at
    // 4043. No field changes, so only the checksum can notice it.
    expectMapped(mapOf(image), expected);
    image.block(ExtentSecondLeaf, 1)[700] ^= 1;
    const Mapped both = mapOf(image);
    EXPECT_EQ(both.result.answer, OwnMapAnswer::Untrusted);
    EXPECT_STREQ(both.result.reason, "has a tree block that fails its checks");
}

TEST(UsageBtrfsMap, KeepsTheSuperblockCopyAt64MiBWhereItFits) {
    Layout layout;
    // The partition leaves room for a whole 4 KiB superblock at 64 MiB. The image has only zeros
    // there, so the piece is marked for its place and not for what it contains. Device and
    // partition are equally long, which leaves no tail to mark.
    layout.partitionBytes = 64 * MiB + 8 * KiB;
    layout.deviceBytes = layout.partitionBytes;
    Image image = craft(layout);
    expectMapped(mapOf(image), piecesOf({{0, 1 * MiB},
                                         {ChunkRoot, NodeSize},
                                         {2 * MiB, 2 * NodeSize},
                                         {4 * MiB + 8 * KiB, DataExtentBytes},
                                         {64 * MiB, 4096}}));
}

TEST(UsageBtrfsMap, NoSuperblockIsNoBtrfs) {
    Image image = craft();
    // The superblock is not sealed again, so its checksum is wrong too. The answer must still be
    // that there is no Btrfs, which means the magic decides before the checksum is judged.
    image.super()[0x40] = 'X';
    const Mapped m = mapOf(image);
    EXPECT_EQ(m.result.answer, OwnMapAnswer::NotFound);
    EXPECT_STREQ(m.result.fileSystem, "");
}

struct Damage {
    const char* name;
    void (*apply)(Image& image);
    const char* reason;
    // Needed by cases that change ExtentNode or ExtentSecondLeaf, since those blocks are all zeros
    // when the tree is a single leaf.
    bool splitExtents = false;
};

// Found by GoogleTest when it prints a parameter; without it a failure would show the struct's raw
// bytes.
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class UsageBtrfsDamage : public testing::TestWithParam<Damage> {};

TEST_P(UsageBtrfsDamage, GivesUpTheMap) {
    Layout layout;
    layout.splitExtents = GetParam().splitExtents;
    Image image = craft(layout);
    // The intact image has to map first. The refusal further down is then due to the damage and
    // not to the layout.
    ASSERT_EQ(mapOf(image).result.answer, OwnMapAnswer::Mapped);
    GetParam().apply(image);
    const Mapped m = mapOf(image);
    EXPECT_EQ(m.result.answer, OwnMapAnswer::Untrusted);
    EXPECT_STREQ(m.result.fileSystem, "btrfs");
    EXPECT_STREQ(m.result.reason, GetParam().reason);
}

// The chunk tree's leaf with the data chunk's item made again.
void rewriteDataChunk(Image& image, const std::vector<uint8_t>& item) {
    uint8_t* leaf = image.block(ChunkRoot);
    uint8_t* entry = leaf + 101 + 25 * 3;
    std::memcpy(leaf + 101 + get32le(entry + 17), item.data(), item.size());
    image.seal(ChunkRoot);
}

constexpr const char* BadBlock = "has a tree block that fails its checks";

// Cases that flip a byte without sealing test the checksums; the ones that seal again give a block
// with a valid checksum and a wrong field. The stripe past the partition starts at 5.5 MiB and is
// 1 MiB long, so it would end at 6.5 MiB of 6.
INSTANTIATE_TEST_SUITE_P(
    Btrfs, UsageBtrfsDamage,
    testing::Values(
        Damage{"bad_checksum", [](Image& i) { i.block(ExtentRoot)[900] ^= 0x10; }, BadBlock},
        Damage{"bad_bytenr",
               [](Image& i) {
                   put64le(i.block(ExtentRoot) + 0x30, ExtentRoot + 4096);
                   i.seal(ExtentRoot);
               },
               BadBlock},
        Damage{"other_fsid",
               [](Image& i) {
                   // 0x2F is the last byte of the 16 that start at 0x20, so a comparison that
                   // stopped early would miss it.
                   i.block(RootTree)[0x2F] ^= 1;
                   i.seal(RootTree);
               },
               BadBlock},
        Damage{"wrong_level",
               [](Image& i) {
                   // The root item still says level 0, so the block contradicts what points to it.
                   i.block(ExtentRoot)[0x64] = 1;
                   i.seal(ExtentRoot);
               },
               BadBlock},
        Damage{"stale_generation",
               [](Image& i) {
                   put64le(i.block(ExtentRoot) + 0x50, Generation - 1);
                   i.seal(ExtentRoot);
               },
               BadBlock},
        Damage{"keys_out_of_order",
               [](Image& i) {
                   // The root tree's and the chunk tree's metadata items swapped.
                   uint8_t* leaf = i.block(ExtentRoot);
                   putKey(leaf + 101, {RootTree, 169, 0});
                   putKey(leaf + 101 + 25, {ChunkRoot, 169, 0});
                   i.seal(ExtentRoot);
               },
               BadBlock},
        Damage{"item_past_its_leaf",
               [](Image& i) {
                   // The first entry's data would begin at offset 3962 and run for 4096 bytes, far
                   // past the end of the block.
                   put32le(i.block(ExtentRoot) + 101 + 21, NodeSize);
                   i.seal(ExtentRoot);
               },
               BadBlock},
        Damage{"child_of_another_generation",
               [](Image& i) {
                   // Only the pointer in the node is changed. The child keeps generation 7 and a
                   // valid checksum, so the fault shows only when the two are compared.
                   put64le(i.block(ExtentNode) + 101 + 25, Generation + 1);
                   i.seal(ExtentNode);
               },
               BadBlock, true},
        Damage{"pointer_outside_every_chunk",
               [](Image& i) {
                   // This is the second pointer's address, 33 bytes after the first one's. The
                   // highest chunk ends at 41 MiB, so 48 MiB has no place on the device.
                   put64le(i.block(ExtentNode) + 101 + 33 + 17, 48 * MiB);
                   i.seal(ExtentNode);
               },
               BadBlock, true},
        Damage{"bad_superblock_checksum", [](Image& i) { i.super()[0x100] ^= 1; },
               "has a superblock that fails its checks"},
        Damage{"raid1_data",
               [](Image& i) { rewriteDataChunk(i, chunkItem(1 * MiB, 1 | 0x10, {4 * MiB})); },
               "uses a RAID profile"},
        Damage{"raid0_data",
               [](Image& i) { rewriteDataChunk(i, chunkItem(1 * MiB, 1 | 0x08, {4 * MiB})); },
               "uses a RAID profile"},
        Damage{"stripe_on_another_device",
               [](Image& i) { rewriteDataChunk(i, chunkItem(1 * MiB, 1, {4 * MiB}, 2)); },
               "spans more than one device"},
        Damage{"stripe_past_the_partition",
               [](Image& i) { rewriteDataChunk(i, chunkItem(1 * MiB, 1, {5 * MiB + 512 * KiB})); },
               "reaches past the partition"},
        Damage{"two_devices",
               [](Image& i) {
                   put64le(i.super() + 0x88, 2);
                   i.sealSuper();
               },
               "spans more than one device"},
        Damage{"log_tree",
               [](Image& i) {
                   // An address other than zero in this field is enough. No log tree is written at
                   // it, and the map is given up all the same.
                   put64le(i.super() + 0x60, MetadataLogical + 16 * KiB);
                   i.sealSuper();
               },
               "has a log tree to replay"},
        Damage{"xxhash_checksums",
               [](Image& i) {
                   put16le(i.super() + 0xC4, 1);
                   i.sealSuper();
               },
               "has checksums of a kind KALVORN does not check"},
        Damage{"zoned",
               [](Image& i) {
                   put64le(i.super() + 0xBC, 0x341 | 0x1000);
                   i.sealSuper();
               },
               "uses features KALVORN does not map"},
        Damage{"device_past_the_partition",
               [](Image& i) {
                   // This is the size in the device's own entry. The file system's total at 0x70
                   // stays at 5 MiB, so the entry has to be checked by itself against the 6 MiB
                   // partition.
                   put64le(i.super() + 0xC9 + 8, 7 * MiB);
                   i.sealSuper();
               },
               "reaches past the partition"},
        Damage{"extent_outside_every_chunk",
               [](Image& i) {
                   // The extent begins in the last 4 KiB of the data chunk and is 8 KiB long, so
                   // its second half belongs to no chunk. The leaf is sound and its keys are still
                   // in order, which is why the reason names the map and not a bad block.
                   putKey(i.block(ExtentRoot) + 101 + 25 * 3, {DataLogical + 1 * MiB - 4096, 168, 8192});
                   i.seal(ExtentRoot);
               },
               "has a map that fails its own checks"},
        Damage{"unreadable_leaf", [](Image& i) { i.unreadable.insert((2 * MiB + 4 * KiB) / SectorBytes + 3); },
               "cannot be read where its map lies"},
        // Each of a node's 120 pointers to a node of 120 pointers to the same
        // leaf: more blocks than the device could hold.
        Damage{"shared_children_beyond_the_bound",
               [](Image& i) {
                   // Followed one by one, the pointers lead to 120 * 120 = 14400 leaf visits,
                   // while a device of 5 MiB has room for 1280 blocks of 4 KiB. The walk therefore
                   // needs a bound on the blocks it visits, not only checks on each block.
                   std::vector<std::pair<Key, uint64_t>> toLeaf;
                   std::vector<std::pair<Key, uint64_t>> toNode;
                   for (uint64_t k = 0; k < 120; ++k) {
                       toLeaf.push_back({{k, 168, 0}, ExtentRoot});
                       toNode.push_back({{k, 168, 0}, ExtentNode});
                   }
                   writeNode(i, ExtentNode, 1, toLeaf);
                   // The former second leaf becomes the root at level 2, above ExtentNode at level
                   // 1 and the leaf at level 0, so the levels go down by one at each step.
                   writeNode(i, ExtentSecondLeaf, 2, toNode);
                   uint8_t* rootLeaf = i.block(RootTree);
                   // The root item is found through its entry's data offset. Its address and its
                   // level have to change together, or the new root would be refused for its level
                   // before the walk begins.
                   uint8_t* item = rootLeaf + 101 + get32le(rootLeaf + 101 + 17);
                   put64le(item + 176, ExtentSecondLeaf);
                   item[238] = 2;
                   i.seal(RootTree);
               },
               "has a map that fails its own checks", true}),
    [](const testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

}  // namespace
