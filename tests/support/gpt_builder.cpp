/*
 * Lays out a GUID partition table as little-endian bytes and writes it to an image file. writeGpt
 * creates the image, puts the protective MBR first, then builds the entry array once and hands the
 * same bytes to both headers, because each header carries a CRC of the array. The sector positions
 * are worked out from the Layout by a few small helpers, so header fields and file offsets agree.
 * patchHeader works later, on an image that already holds a table.
 */
#include "tests/support/gpt_builder.h"

#include <zlib.h>

#include <cstring>

#include <gtest/gtest.h>

#include "platform/le_bytes.h"
#include "tests/support/image_builder.h"

namespace gptfixture {

namespace {

void put64(uint8_t* p, uint64_t v) {
    put32le(p, static_cast<uint32_t>(v));
    put32le(p + 4, static_cast<uint32_t>(v >> 32));
}

uint64_t primaryArrayLba() { return 2; }

// The backup header takes the last sector and the array ends just before it. With 2048 sectors and
// a 32-sector array this is 2048 - 1 - 32 = 2015. The disk must be larger than the array plus one
// sector, as the subtraction is unsigned.
uint64_t backupArrayLba(const Layout& layout) { return layout.diskSectors - 1 - arraySectors(layout); }

uint64_t firstUsable(const Layout& layout) {
    return layout.firstUsableLba != 0 ? layout.firstUsableLba : primaryArrayLba() + arraySectors(layout);
}

uint64_t lastUsable(const Layout& layout) {
    return layout.lastUsableLba != 0 ? layout.lastUsableLba : backupArrayLba(layout) - 1;
}

// The CRC field lies inside the bytes it covers, so it must be zero while the sum is taken. The
// length comes from the header's own size field, which has to be set first and stay within the
// buffer.
void setHeaderCrc(uint8_t* header) {
    const uint32_t size = get32le(header + 12);
    put32le(header + 16, 0);
    put32le(header + 16, crc32Of(header, size));
}

}  // namespace

// The text C12A7328-F81F-11D2-BA4B-... becomes 28 73 2A C1, 1F F8, D2 11, then BA 4B and the rest
// in reading order. Text of the wrong length records a test failure but still yields 16 bytes,
// with zeros for missing pairs.
std::vector<uint8_t> guidBytes(const std::string& text) {
    std::string hex;
    for (char c : text) {
        if (c != '-') hex += c;
    }
    EXPECT_EQ(hex.size(), 32u) << text;
    std::vector<uint8_t> raw(16, 0);
    for (size_t i = 0; i < 16 && 2 * i + 1 < hex.size(); ++i) {
        raw[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    }
    // The first three fields are stored little-endian.
    const std::vector<uint8_t> g = {raw[3], raw[2], raw[1], raw[0], raw[5], raw[4], raw[7], raw[6],
                                    raw[8], raw[9], raw[10], raw[11], raw[12], raw[13], raw[14], raw[15]};
    return g;
}

// Rounds up to whole sectors: 128 entries of 128 bytes are 16384 bytes, which is 32 sectors of 512
// or 4 of 4096. The product is taken in 64 bits so large counts do not wrap.
uint64_t arraySectors(const Layout& layout) {
    const uint64_t bytes = uint64_t{layout.entryCount} * layout.entrySize;
    return (bytes + layout.sectorBytes - 1) / layout.sectorBytes;
}

std::vector<uint8_t> entryArray(const Layout& layout, const std::vector<Partition>& partitions) {
    std::vector<uint8_t> array(arraySectors(layout) * layout.sectorBytes, 0);
    for (size_t i = 0; i < partitions.size() && i < layout.entryCount; ++i) {
        const Partition& p = partitions[i];
        // A skipped entry stays all zero but keeps its index, so later partitions do not move up.
        if (p.typeGuid.empty()) continue;
        uint8_t* e = array.data() + i * layout.entrySize;
        const std::vector<uint8_t> type = guidBytes(p.typeGuid);
        std::memcpy(e, type.data(), 16);
        for (int b = 0; b < 16; ++b) e[16 + b] = static_cast<uint8_t>(0x40 + i * 16 + b);  // unique GUID
        put64(e + 32, p.firstLba);
        put64(e + 40, p.lastLba);
        // A name of 36 units fills bytes 56 to 127 with no terminator, so entrySize must be at
        // least 128 for one.
        for (size_t c = 0; c < p.name.size() && c < 36; ++c) put16le(e + 56 + 2 * c, static_cast<uint16_t>(p.name[c]));
    }
    return array;
}

std::vector<uint8_t> headerSector(const Layout& layout, const std::vector<uint8_t>& array, bool isBackup) {
    std::vector<uint8_t> h(layout.sectorBytes, 0);
    std::memcpy(h.data(), "EFI PART", 8);
    put32le(h.data() + 8, 0x00010000);
    put32le(h.data() + 12, 92);
    const uint64_t last = layout.diskSectors - 1;
    // Each header names its own sector first and the other header's second, so the two values swap
    // in the backup.
    put64(h.data() + 24, isBackup ? last : 1);
    put64(h.data() + 32, isBackup ? 1 : last);
    put64(h.data() + 40, firstUsable(layout));
    put64(h.data() + 48, lastUsable(layout));
    for (int b = 0; b < 16; ++b) h[56 + b] = static_cast<uint8_t>(0xD0 + b);  // disk GUID
    put64(h.data() + 72, isBackup ? backupArrayLba(layout) : primaryArrayLba());
    put32le(h.data() + 80, layout.entryCount);
    put32le(h.data() + 84, layout.entrySize);
    // Covers the entries alone, not the padding that fills the array's last sector.
    put32le(h.data() + 88, crc32Of(array.data(), size_t{layout.entryCount} * layout.entrySize));
    // Has to come last, since a field changed after this would no longer match the CRC.
    setHeaderCrc(h.data());
    return h;
}

void writeGpt(const std::string& image, const Layout& layout, const std::vector<Partition>& partitions) {
    const uint64_t units = layout.sectorBytes / fixture::SectorSize;
    fixture::createImage(image, layout.diskSectors * units);
    const uint64_t last = layout.diskSectors - 1;
    fixture::Slot protective;
    protective.typeId = 0xEE;
    protective.relativeStart = 1;
    // The slot starts at LBA 1, so it spans diskSectors - 1 sectors, held at the largest 32-bit
    // value on bigger disks.
    protective.sectors = last > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(last);
    protective.chsSector = 2;
    protective.chsEndHead = 0xFF;
    protective.chsEndSector = 0xFF;
    protective.chsEndCylinder = 0xFF;
    const fixture::Sector mbr = fixture::bootRecord({protective}, true, 0x00);
    fixture::writeBytes(image, 0, std::vector<uint8_t>(mbr.begin(), mbr.end()));

    const std::vector<uint8_t> array = entryArray(layout, partitions);
    const auto at = [&](uint64_t lba) { return lba * layout.sectorBytes; };
    fixture::writeBytes(image, at(1), headerSector(layout, array, false));
    fixture::writeBytes(image, at(primaryArrayLba()), array);
    fixture::writeBytes(image, at(backupArrayLba(layout)), array);
    fixture::writeBytes(image, at(last), headerSector(layout, array, true));
}

void patchHeader(const std::string& image, uint32_t sectorBytes, uint64_t lba, uint32_t offset,
                 const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> h = fixture::readBytes(image, lba * sectorBytes, sectorBytes);
    ASSERT_EQ(h.size(), sectorBytes);
    std::memcpy(h.data() + offset, bytes.data(), bytes.size());
    // A size patched to more than a sector would make the CRC read past the buffer, so the old CRC
    // is then kept. Otherwise a patch to the CRC field itself is overwritten here.
    if (get32le(h.data() + 12) <= sectorBytes) setHeaderCrc(h.data());
    fixture::writeBytes(image, lba * sectorBytes, h);
}

uint32_t crc32Of(const uint8_t* bytes, size_t length) {
    return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), bytes, static_cast<uInt>(length)));
}

std::vector<uint8_t> le32(uint32_t value) {
    std::vector<uint8_t> b(4);
    put32le(b.data(), value);
    return b;
}

std::vector<uint8_t> le64(uint64_t value) {
    std::vector<uint8_t> b(8);
    put64(b.data(), value);
    return b;
}

}  // namespace gptfixture
