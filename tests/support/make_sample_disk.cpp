// kalvorn-sample IMAGE: makes the 64 MiB sample disk that `./run.sh sample`
// runs every command on. Layout, on a 255-head, 63-sector geometry:
//
//   LBA 0        master boot record
//   LBA 2048     FAT16 primary, 40960 sectors, active, label SAMPLE_SYS
//   LBA 43008    extended partition to the end of the disk
//     LBA 43008    first extended boot record
//     LBA 45056    FAT12 logical, 8192 sectors, label SAMPLE_DATA
//     LBA 53248    second extended boot record
//     LBA 55296    Linux (0x83) logical to the end of the disk
//
// Both FAT volumes are complete file systems (boot sector, two FATs, root
// directory with a label entry and two files) that mtools and fsck.fat
// accept; the files and the start of the Linux partition hold a pattern so a
// backup moves real data.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/le_bytes.h"
#include "tests/support/image_builder.h"

namespace {

using namespace fixture;

constexpr uint64_t DiskSectors = 131072;
constexpr uint32_t Fat16Start = 2048, Fat16Sectors = 40960;
constexpr uint32_t ExtendedStart = 43008, ExtendedSectors = DiskSectors - ExtendedStart;
constexpr uint32_t Fat12Start = 45056, Fat12Sectors = 8192;
constexpr uint32_t SecondEbr = 53248;
constexpr uint32_t LinuxStart = 55296, LinuxSectors = DiskSectors - LinuxStart;
constexpr uint32_t LinuxPatternSectors = 8192;

// 1994-12-21 09:05:00 in FAT's packed form, so every run makes the same bytes.
constexpr uint16_t FileDate = ((1994 - 1980) << 9) | (12 << 5) | 21;
constexpr uint16_t FileTime = (9 << 11) | (5 << 5);

struct SampleFile {
    std::string name11;
    std::string text;           // contents when not empty
    uint32_t patternBytes = 0;  // otherwise this many bytes of pattern
};

struct FatVolume {
    uint32_t start = 0;
    FatParams params;
    bool fat12 = false;
    std::vector<SampleFile> files;
};

void setFatEntry(std::vector<uint8_t>& fat, bool fat12, uint32_t cluster, uint32_t value) {
    if (!fat12) {
        put16le(fat.data() + 2 * cluster, static_cast<uint16_t>(value));
        return;
    }
    const uint32_t at = cluster * 3 / 2;
    uint16_t pair = get16le(fat.data() + at);
    if (cluster % 2 == 0) {
        pair = static_cast<uint16_t>((pair & 0xF000) | (value & 0x0FFF));
    } else {
        pair = static_cast<uint16_t>((pair & 0x000F) | ((value & 0x0FFF) << 4));
    }
    put16le(fat.data() + at, pair);
}

void writeFatVolume(const std::string& image, const FatVolume& v) {
    const FatParams& p = v.params;
    const uint32_t fatStart = v.start + p.reservedSectors;
    const uint32_t rootStart = fatStart + static_cast<uint32_t>(p.fatCount) * p.sectorsPerFat;
    const uint32_t rootSectors = p.rootEntries * 32u / SectorSize;
    const uint32_t dataStart = rootStart + rootSectors;
    const uint32_t clusterBytes = p.sectorsPerCluster * SectorSize;
    const uint32_t endOfChain = v.fat12 ? 0xFFF : 0xFFFF;

    writeSector(image, v.start, fatBootSector(p));

    std::vector<uint8_t> fat(static_cast<size_t>(p.sectorsPerFat) * SectorSize, 0);
    setFatEntry(fat, v.fat12, 0, (endOfChain & ~0xFFu) | p.media);
    setFatEntry(fat, v.fat12, 1, endOfChain);

    std::vector<uint8_t> root(static_cast<size_t>(rootSectors) * SectorSize, 0);
    const auto label = directoryEntry(p.label, 0x08);
    std::memcpy(root.data(), label.data(), label.size());
    put16le(root.data() + 22, FileTime);
    put16le(root.data() + 24, FileDate);

    uint32_t nextCluster = 2;
    for (size_t i = 0; i < v.files.size(); ++i) {
        const SampleFile& f = v.files[i];
        const uint32_t size = f.text.empty() ? f.patternBytes : static_cast<uint32_t>(f.text.size());
        const uint32_t clusters = (size + clusterBytes - 1) / clusterBytes;
        const uint32_t first = clusters > 0 ? nextCluster : 0;
        for (uint32_t c = 0; c < clusters; ++c) {
            const uint32_t cluster = nextCluster + c;
            setFatEntry(fat, v.fat12, cluster, c + 1 == clusters ? endOfChain : cluster + 1);
        }
        const uint64_t firstSector = dataStart + static_cast<uint64_t>(first - 2) * p.sectorsPerCluster;
        if (clusters > 0) {
            if (f.text.empty()) {
                fillPattern(image, firstSector, static_cast<uint64_t>(clusters) * p.sectorsPerCluster,
                            static_cast<uint32_t>(i + 1));
            } else {
                writeBytes(image, firstSector * SectorSize, std::vector<uint8_t>(f.text.begin(), f.text.end()));
            }
        }
        nextCluster += clusters;

        uint8_t* e = root.data() + 32 * (i + 1);
        const auto entry = directoryEntry(f.name11, 0x20);
        std::memcpy(e, entry.data(), entry.size());
        put16le(e + 14, FileTime);
        put16le(e + 16, FileDate);
        put16le(e + 18, FileDate);
        put16le(e + 22, FileTime);
        put16le(e + 24, FileDate);
        put16le(e + 26, static_cast<uint16_t>(first));
        put32le(e + 28, size);
    }

    for (uint32_t copy = 0; copy < p.fatCount; ++copy) {
        writeBytes(image, (static_cast<uint64_t>(fatStart) + copy * p.sectorsPerFat) * SectorSize, fat);
    }
    writeBytes(image, static_cast<uint64_t>(rootStart) * SectorSize, root);
}

const char* const ReadmeText =
    "This FAT16 volume is the first partition of the KALVORN sample disk.\r\n"
    "Back it up with: KALVORN_DISKS=disk.img kalvorn READ=2 > part2.kvn\r\n";
const char* const NotesText = "The FAT12 logical partition of the KALVORN sample disk.\r\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: kalvorn-sample IMAGE\n");
        return 2;
    }
    const std::string image = argv[1];
    const Geometry g;  // 255 heads, 63 sectors per track, as for any image file

    createImage(image, DiskSectors);
    writeSector(image, 0,
                bootRecord({slotAt(g, 0x06, Fat16Start, Fat16Start, Fat16Sectors, 0x80),
                            slotAt(g, 0x05, ExtendedStart, ExtendedStart, ExtendedSectors)}));
    // Logical slots count from their own boot record, links from the
    // extended partition's start.
    writeSector(image, ExtendedStart,
                bootRecord({slotAt(g, 0x01, Fat12Start, Fat12Start - ExtendedStart, Fat12Sectors),
                            slotAt(g, 0x05, SecondEbr, SecondEbr - ExtendedStart, DiskSectors - SecondEbr)},
                           true, 0));
    writeSector(image, SecondEbr,
                bootRecord({slotAt(g, 0x83, LinuxStart, LinuxStart - SecondEbr, LinuxSectors)}, true, 0));

    FatVolume system;
    system.start = Fat16Start;
    system.params.label = "SAMPLE_SYS";
    system.params.serial = 0x1994C0DE;
    system.params.reservedSectors = 4;
    system.params.sectorsPerCluster = 4;
    system.params.sectorsPerFat = 40;
    system.params.totalSectors = Fat16Sectors;
    system.params.hiddenSectors = Fat16Start;
    system.params.typeText = "FAT16";
    system.files = {{"README  TXT", ReadmeText, 0}, {"PATTERN BIN", "", 256 * 1024}};
    writeFatVolume(image, system);

    FatVolume data;
    data.start = Fat12Start;
    data.fat12 = true;
    data.params.label = "SAMPLE_DATA";
    data.params.serial = 0x2112ABCD;
    data.params.reservedSectors = 1;
    data.params.sectorsPerCluster = 4;
    data.params.sectorsPerFat = 6;
    data.params.totalSectors = Fat12Sectors;
    data.params.hiddenSectors = Fat12Start;
    data.params.typeText = "FAT12";
    data.files = {{"NOTES   TXT", NotesText, 0}, {"PATTERN BIN", "", 64 * 1024}};
    writeFatVolume(image, data);

    fillPattern(image, LinuxStart, LinuxPatternSectors, 0x83);

    if (hadIoError()) return 1;
    std::printf("%s: 64 MiB sample disk: FAT16 SAMPLE_SYS, FAT12 SAMPLE_DATA, Linux\n", image.c_str());
    return 0;
}
