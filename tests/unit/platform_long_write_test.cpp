// A restore long enough for the disk to be handed its data while the writes
// go on: track pieces that split pages, as a partition at sector 2048 of a
// 63-sector track gives them, land whole and nowhere else.
#include <algorithm>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/os2.h"
#include "tests/support/harness.h"

namespace {

constexpr uint32_t Sector = 512;
constexpr uint16_t Heads = 255;
constexpr uint16_t SectorsPerTrack = 63;
constexpr uint32_t ImageSectors = 24 * 2048;  // 24 MiB
constexpr uint32_t FirstSector = 2048;
constexpr uint32_t WrittenSectors = 20 * 2048 + 17;  // 20 MiB and a piece

std::string pattern(uint32_t sectors, uint32_t seed) {
    std::string bytes(size_t{sectors} * Sector, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i / Sector * 13 + i * seed) % 253);
    return bytes;
}

TEST(LongWrite, TrackPiecesOfManyMegabytesLandWholeAndFlush) {
    harness::TempDir dir;
    std::string image = pattern(ImageSectors, 7);
    harness::writeFile(dir.file("disk.img"), image);
    harness::writeFile(dir.file("machine.json"), R"({"disks": [{"image": "disk.img"}]})");
    setenv("KALVORN_MACHINE", dir.file("machine.json").c_str(), 1);
    platformStart();
    USHORT handle = 0;
    ASSERT_EQ(DosPhysicalDisk(INFO_GETIOCTLHANDLE, &handle, sizeof handle, "1:", 3), NO_ERROR);

    TRACKLAYOUT layout {};
    for (uint16_t i = 0; i < SectorsPerTrack; ++i) {
        layout.TrackTable[i].usSectorNumber = static_cast<USHORT>(i + 1);
        layout.TrackTable[i].usSectorSize = Sector;
    }
    std::string data = pattern(WrittenSectors, 11);
    for (uint32_t done = 0; done < WrittenSectors;) {
        const uint32_t linear = FirstSector + done;
        const uint32_t index = linear % SectorsPerTrack;
        const uint32_t piece = std::min(SectorsPerTrack - index, WrittenSectors - done);
        layout.usCylinder = static_cast<USHORT>(linear / (Heads * SectorsPerTrack));
        layout.usHead = static_cast<USHORT>(linear / SectorsPerTrack % Heads);
        layout.usFirstSector = static_cast<USHORT>(index);
        layout.cSectors = static_cast<USHORT>(piece);
        ASSERT_EQ(DosDevIOCtl(handle, IOCTL_PHYSICALDISK, PDSK_WRITEPHYSTRACK, &layout, sizeof layout, nullptr,
                              data.data() + size_t{done} * Sector, piece * Sector, nullptr),
                  NO_ERROR)
            << "at sector " << linear;
        done += piece;
    }
    EXPECT_EQ(DosFlushPhysicalDisk(handle), NO_ERROR);
    // Release waits for the write-back still under way before the
    // descriptor goes.
    EXPECT_EQ(DosPhysicalDisk(INFO_FREEIOCTLHANDLE, nullptr, 0, &handle, sizeof handle), NO_ERROR);

    image.replace(size_t{FirstSector} * Sector, data.size(), data);
    EXPECT_TRUE(harness::readFile(dir.file("disk.img")) == image);
    unsetenv("KALVORN_MACHINE");
}

}  // namespace
