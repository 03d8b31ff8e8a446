// DosQueryFileSystemMap on an image file: which pieces of a partition its
// ext2/3/4 or NTFS file system uses, judged by the file systems' own tools
// (dumpe2fs's free blocks, ntfscat's copy of $Bitmap), and why there is no
// map for a file system that cannot be trusted or is not read.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os2.h"
#include "tests/support/harness.h"
#include "tests/unit/image_handle.h"

namespace {

constexpr uint64_t Sector = 512;
// The file system lies between random bytes, so that anything read outside
// its range is noise.
constexpr uint64_t FsStart = 3000;
constexpr uint64_t TailSectors = 2048;

std::string q(const std::string& path) { return harness::shellQuoted(path); }

uint64_t littleEndian(const std::string& bytes, size_t at, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value |= uint64_t(uint8_t(bytes.at(at + i))) << (8 * i);
    return value;
}

// Which bytes of the file system are in use, as its own tools say: a list
// of used [from, to) byte ranges.
struct UsedBytes {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    uint64_t fsBytes = 0;  // the bytes the file system's map describes
};

// dumpe2fs's count, sizes and first block, and its free ranges per group:
// every other block from the first is used; what lies before it is boot.
UsedBytes extUsedBytes(const std::string& image) {
    const harness::RunResult dump = harness::runShell("dumpe2fs " + q(image) + " 2>/dev/null");
    EXPECT_EQ(dump.exitCode, 0);
    uint64_t blocks = 0, blockSize = 0, clusterSize = 0, first = 0;
    std::vector<std::pair<uint64_t, uint64_t>> free;
    std::istringstream lines(dump.out);
    for (std::string line; std::getline(lines, line);) {
        auto field = [&](const char* name, uint64_t* value) {
            if (line.rfind(name, 0) == 0) *value = std::stoull(line.substr(line.find(':') + 1));
        };
        field("Block count:", &blocks);
        field("Block size:", &blockSize);
        field("First block:", &first);
        field("Cluster size:", &clusterSize);
        const std::string marker = "  Free blocks: ";
        if (line.rfind(marker, 0) != 0) continue;
        std::istringstream list(line.substr(marker.size()));
        for (std::string item; std::getline(list, item, ',');) {
            if (item.find_first_of("0123456789") == std::string::npos) continue;
            const size_t dash = item.find('-');
            const uint64_t from = std::stoull(item);
            const uint64_t to = dash == std::string::npos ? from : std::stoull(item.substr(dash + 1));
            // With clusters larger than blocks the last item is a cluster's
            // first block and stands for the whole cluster.
            const uint64_t ratio = clusterSize > blockSize ? clusterSize / blockSize : 1;
            free.push_back({from, (to / ratio + 1) * ratio});
        }
    }
    EXPECT_GT(blocks, 0u);
    EXPECT_GT(blockSize, 0u);
    UsedBytes used;
    used.fsBytes = blocks * blockSize;
    uint64_t next = 0;
    for (const auto& [from, to] : free) {
        EXPECT_GE(from, std::max(next, first));
        if (from > next) used.ranges.push_back({next * blockSize, from * blockSize});
        next = to;
    }
    if (next < blocks) used.ranges.push_back({next * blockSize, blocks * blockSize});
    return used;
}

// $Bitmap as ntfscat copies it out, over the clusters the boot sector counts;
// $Boot's 8 KiB are used, whatever the bitmap says of them.
UsedBytes ntfsUsedBytes(const std::string& image) {
    const std::string boot = harness::readFile(image).substr(0, 512);
    const uint64_t clusterBytes = littleEndian(boot, 0x0B, 2) * littleEndian(boot, 0x0D, 1);
    const uint64_t clusters = littleEndian(boot, 0x28, 8) * littleEndian(boot, 0x0B, 2) / clusterBytes;
    const harness::RunResult bitmap = harness::runShell("ntfscat " + q(image) + " '$Bitmap'");
    EXPECT_EQ(bitmap.exitCode, 0) << bitmap.err;
    EXPECT_GE(bitmap.out.size() * 8, clusters);
    UsedBytes used;
    used.fsBytes = clusters * clusterBytes;
    used.ranges.push_back({0, 8192});
    for (uint64_t c = 0; c < clusters && c / 8 < bitmap.out.size(); ++c) {
        if ((uint8_t(bitmap.out[c / 8]) >> (c % 8)) & 1) used.ranges.push_back({c * clusterBytes, (c + 1) * clusterBytes});
    }
    return used;
}

// Sets the dirty flag in $Volume's VOLUME_INFORMATION (MFT record 3) and in
// its copy in $MFTMirr, as Windows leaves it while a volume is in use.
void markNtfsDirty(const std::string& image) {
    std::string bytes = harness::readFile(image);
    const uint64_t clusterBytes = littleEndian(bytes, 0x0B, 2) * littleEndian(bytes, 0x0D, 1);
    const int8_t perRecord = int8_t(bytes.at(0x40));
    const uint64_t recordBytes = perRecord > 0 ? perRecord * clusterBytes : uint64_t(1) << -perRecord;
    for (const size_t lcnField : {size_t(0x30), size_t(0x38)}) {
        const uint64_t record = littleEndian(bytes, lcnField, 8) * clusterBytes + 3 * recordBytes;
        ASSERT_EQ(bytes.substr(record, 4), "FILE");
        uint64_t attribute = record + littleEndian(bytes, record + 0x14, 2);
        while (littleEndian(bytes, attribute, 4) != 0x70) {
            ASSERT_NE(littleEndian(bytes, attribute, 4), 0xFFFFFFFFu) << "no VOLUME_INFORMATION";
            attribute += littleEndian(bytes, attribute + 4, 4);
        }
        const uint64_t flags = attribute + littleEndian(bytes, attribute + 0x14, 2) + 0x0A;
        // The last two bytes of each sector hold the update sequence.
        ASSERT_LT((flags - record) % 512, 510u);
        bytes[flags] = char(bytes[flags] | 1);
    }
    harness::writeFile(image, bytes);
}

class FileSystemMap : public testing::Test {
protected:
    void TearDown() override { closeDisk(); }

    void closeDisk() {
        imagehandle::closeImageHandle(handle);
        handle = 0;
    }

    // disk.img: random bytes, the file system image at FsStart, random bytes.
    void openDisk(uint64_t fsSectors) {
        closeDisk();
        const std::string disk = q(dir.file("disk.img"));
        const harness::RunResult made = harness::runShell(
            "{ head -c " + std::to_string(FsStart * Sector) + " /dev/urandom && head -c " +
            std::to_string(fsSectors * Sector) + " " + q(dir.file("fs.img")) + " && head -c " +
            std::to_string(TailSectors * Sector) + " /dev/urandom; } >" + disk);
        ASSERT_EQ(made.exitCode, 0) << made.err;
        handle = imagehandle::openImageHandle(dir, "disk.img");
        ASSERT_NE(handle, 0u);
    }

    void shell(const std::string& command) {
        const harness::RunResult result = harness::runShell("cd " + q(dir.path()) + " && " + command);
        ASSERT_EQ(result.exitCode, 0) << command << "\n" << result.err;
    }

    harness::TempDir dir;
    HFILE handle = 0;
};

int openDescriptors() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// Files written without mounting, one of them removed again, so that the
// used blocks lie in more than one run.
const char* const ExtFiles =
    " && head -c 3000000 /dev/urandom >big && head -c 70000 /dev/urandom >small"
    " && printf 'write big big\\nmkdir d\\nwrite small d/small\\nwrite big gone\\nwrite small d/kept\\nrm gone\\n'"
    " | debugfs -w -f - fs.img >/dev/null 2>&1";
const char* const NtfsFiles =
    " && head -c 3000000 /dev/urandom >big && head -c 70000 /dev/urandom >small"
    " && ntfscp -q fs.img big big && ntfscp -q fs.img small small";

enum class Judge { Ext, Ntfs, None };

struct Case {
    const char* name;
    std::vector<std::string> tools;
    std::string make;  // run in the test's folder, making fs.img
    uint64_t fsSectors;
    uint64_t rangeSectors;  // the range asked about; 0 for the file system's own
    ULONG pieceSectors;
    APIRET rc;
    const char* fileSystem;
    const char* reason;
    Judge judge;
};

TEST_F(FileSystemMap, UsedPiecesAreThoseTheFileSystemsToolsCallUsed) {
    constexpr uint64_t Mi = 2048;  // sectors
    const std::string ext4k = "truncate -s 96M fs.img && mkfs.ext4 -q -F -b 4096 -g 4096 fs.img";
    const std::string ntfs = "truncate -s 64M fs.img && mkntfs -Q -F -q fs.img >/dev/null 2>&1";
    const std::string noMap = "has no map that KALVORN reads";
    const Case cases[] = {
        // Six groups, the later ones never initialised.
        {"ext4, 4 KiB blocks", {"mkfs.ext4", "debugfs"}, ext4k + ExtFiles, 96 * Mi, 0, 63, NO_ERROR, "ext4", "", Judge::Ext},
        {"ext4, 1 KiB blocks, pieces of a sector",
         {"mkfs.ext4", "debugfs"},
         "truncate -s 64M fs.img && mkfs.ext4 -q -F -b 1024 fs.img" + std::string(ExtFiles),
         64 * Mi, 0, 1, NO_ERROR, "ext4", "", Judge::Ext},
        {"ext2", {"mkfs.ext2", "debugfs"}, "truncate -s 40M fs.img && mkfs.ext2 -q -F fs.img" + std::string(ExtFiles),
         40 * Mi, 0, 8, NO_ERROR, "ext2", "", Judge::Ext},
        {"ext4 without a journal",
         {"mkfs.ext4", "debugfs"},
         "truncate -s 48M fs.img && mkfs.ext4 -q -F -O ^has_journal fs.img" + std::string(ExtFiles),
         48 * Mi, 0, 255, NO_ERROR, "ext4", "", Judge::Ext},
        {"ext4 with 16 KiB clusters",
         {"mkfs.ext4", "debugfs"},
         "truncate -s 64M fs.img && mkfs.ext4 -q -F -O bigalloc -C 16384 fs.img" + std::string(ExtFiles),
         64 * Mi, 0, 63, NO_ERROR, "ext4", "", Judge::Ext},
        // A slot longer than the file system: its last block is not the
        // range's, and past the disk's end nothing is described either.
        {"ext4 in a longer range", {"mkfs.ext4", "debugfs"}, ext4k + ExtFiles, 96 * Mi, 96 * Mi + 3 * TailSectors, 63,
         NO_ERROR, "ext4", "", Judge::Ext},
        {"NTFS", {"mkntfs", "ntfscp", "ntfscat"}, ntfs + NtfsFiles, 64 * Mi, 0, 63, NO_ERROR, "ntfs", "", Judge::Ntfs},
        {"NTFS, 512-byte clusters",
         {"mkntfs", "ntfscp", "ntfscat"},
         "truncate -s 32M fs.img && mkntfs -Q -F -q -c 512 fs.img >/dev/null 2>&1" + std::string(NtfsFiles),
         32 * Mi, 0, 1, NO_ERROR, "ntfs", "", Judge::Ntfs},

        {"ext4 that needs its journal recovered",
         {"mkfs.ext4", "debugfs"},
         ext4k + " && debugfs -w -R 'feature needs_recovery' fs.img >/dev/null 2>&1",
         96 * Mi, 0, 63, ERROR_NOT_SUPPORTED, "ext4", "needs its journal recovered", Judge::None},
        {"ext4 with errors recorded",
         {"mkfs.ext4", "debugfs"},
         ext4k + " && debugfs -w -R 'ssv state 3' fs.img >/dev/null 2>&1",
         96 * Mi, 0, 63, ERROR_NOT_SUPPORTED, "ext4", "has errors that fsck has not repaired", Judge::None},
        {"ext2 left mounted",
         {"mkfs.ext2", "debugfs"},
         "truncate -s 40M fs.img && mkfs.ext2 -q -F fs.img && debugfs -w -R 'ssv state 0' fs.img >/dev/null 2>&1",
         40 * Mi, 0, 63, ERROR_NOT_SUPPORTED, "ext2", "was not cleanly unmounted", Judge::None},
        // The first group's block bitmap overwritten: its checksum fails.
        {"ext4 with a damaged block bitmap",
         {"mkfs.ext4", "dumpe2fs"},
         ext4k + " && b=$(dumpe2fs fs.img 2>/dev/null | sed -n 's/^  Block bitmap at \\([0-9]*\\).*/\\1/p' | head -1)"
                 " && dd if=/dev/urandom of=fs.img bs=4096 seek=$b count=1 conv=notrunc status=none",
         96 * Mi, 0, 63, ERROR_NOT_SUPPORTED, "ext4", "has a map that fails its own checks", Judge::None},
        {"ext4 larger than its range", {"mkfs.ext4"}, ext4k, 96 * Mi, 48 * Mi, 63, ERROR_NOT_SUPPORTED, "ext4",
         "reaches past the partition", Judge::None},
        // A crafted count: the library is never asked to size its tables by it.
        {"ext2 claiming 2^32 - 1 blocks",
         {"mkfs.ext2"},
         "truncate -s 40M fs.img && mkfs.ext2 -q -F fs.img"
         " && printf '\\377\\377\\377\\377' | dd of=fs.img bs=1 seek=1028 conv=notrunc status=none",
         40 * Mi, 0, 63, ERROR_NOT_SUPPORTED, "ext2", "reaches past the partition", Judge::None},
        {"NTFS larger than its range", {"mkntfs"}, ntfs, 64 * Mi, 32 * Mi, 63, ERROR_NOT_SUPPORTED, "ntfs",
         "reaches past the partition", Judge::None},
        {"NTFS of a hibernated Windows",
         {"mkntfs", "ntfscp"},
         ntfs + " && { printf hibr; head -c 8188 /dev/zero; } >hiberfil.sys && ntfscp -q fs.img hiberfil.sys hiberfil.sys",
         64 * Mi, 0, 63, ERROR_NOT_SUPPORTED, "ntfs", "is hibernated", Judge::None},
        // $MFTMirr's copy of $MFT's own record overwritten: libntfs-3g cannot mount it, and
        // says nothing about that on standard error.
        {"NTFS that cannot be mounted",
         {"mkntfs"},
         ntfs + " && lcn=$(od -An -t u8 -j 56 -N 8 fs.img)"
                " && dd if=/dev/urandom of=fs.img bs=1024 seek=$((lcn * 4)) count=1 conv=notrunc status=none",
         64 * Mi, 0, 63, ERROR_NOT_SUPPORTED, "ntfs", "has a map that fails its own checks", Judge::None},
        {"FAT", {"mkfs.vfat"}, "truncate -s 16M fs.img && mkfs.vfat fs.img >/dev/null", 16 * Mi, 0, 63,
         ERROR_NOT_SUPPORTED, "vfat", noMap.c_str(), Judge::None},
        {"swap", {"mkswap"}, "truncate -s 8M fs.img && mkswap fs.img >/dev/null", 8 * Mi, 0, 63, ERROR_NOT_SUPPORTED,
         "swap", noMap.c_str(), Judge::None},
        {"no file system", {}, "head -c 8M /dev/urandom >fs.img", 8 * Mi, 0, 63, ERROR_NOT_SUPPORTED, "", noMap.c_str(),
         Judge::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool haveTools = true;
        for (const std::string& tool : c.tools) haveTools = haveTools && harness::haveTool(tool);
        if (!haveTools) {
            ADD_FAILURE() << "needs the tools of: " << c.name;
            continue;
        }
        shell("rm -f fs.img && " + c.make);
        openDisk(c.fsSectors);
        const uint64_t rangeBytes = (c.rangeSectors != 0 ? c.rangeSectors : c.fsSectors) * Sector;
        const uint64_t pieceBytes = c.pieceSectors * Sector;
        const uint64_t pieceCount = (rangeBytes + pieceBytes - 1) / pieceBytes;
        // Guard bytes after the map, which must stay clear.
        std::vector<UCHAR> bits((pieceCount + 7) / 8 + 8, 0);
        FileSystemMapAnswer answer;
        std::memset(&answer, 'x', sizeof answer);
        const int descriptors = openDescriptors();
        testing::internal::CaptureStderr();
        const APIRET rc = DosQueryFileSystemMap(handle, FsStart * Sector, rangeBytes, c.pieceSectors, bits.data(),
                                                pieceCount, &answer);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(openDescriptors(), descriptors);
        ASSERT_EQ(rc, c.rc) << answer.reason;
        EXPECT_STREQ(answer.fileSystem, c.fileSystem);
        if (rc != NO_ERROR) {
            EXPECT_STREQ(answer.reason, c.reason);
            continue;
        }
        for (uint64_t piece = pieceCount; piece < bits.size() * 8; ++piece) {
            ASSERT_FALSE((bits[piece / 8] >> (piece % 8)) & 1) << "bit " << piece << " is past the map";
        }

        UsedBytes used = c.judge == Judge::Ext ? extUsedBytes(dir.file("fs.img")) : ntfsUsedBytes(dir.file("fs.img"));
        used.ranges.push_back({used.fsBytes, rangeBytes});
        std::vector<bool> expected(pieceCount, false);
        for (const auto& [from, to] : used.ranges) {
            if (from >= to) continue;
            for (uint64_t piece = from / pieceBytes; piece < pieceCount && piece * pieceBytes < to; ++piece) {
                expected[piece] = true;
            }
        }
        uint64_t wrong = 0, firstWrong = 0, freePieces = 0;
        for (uint64_t piece = 0; piece < pieceCount; ++piece) {
            const bool got = (bits[piece / 8] >> (piece % 8)) & 1;
            if (got != expected[piece] && wrong++ == 0) firstWrong = piece;
            freePieces += expected[piece] ? 0 : 1;
        }
        EXPECT_EQ(wrong, 0u) << "first at piece " << firstWrong << " (expected "
                             << (wrong != 0 && expected[firstWrong] ? "used" : "free") << ")";
        // The files take a few megabytes: most of the range is free.
        EXPECT_GT(freePieces, pieceCount / 2);
    }
}

// Windows marks a volume dirty while it is in use and when it has errors to
// be checked; libntfs-3g mounts it read-only all the same.
TEST_F(FileSystemMap, DirtyNtfsHasNoMap) {
    REQUIRE_TOOL("mkntfs");
    shell("truncate -s 32M fs.img && mkntfs -Q -F -q fs.img >/dev/null 2>&1");
    markNtfsDirty(dir.file("fs.img"));
    openDisk(32 * 2048);
    std::vector<UCHAR> bits(4096, 0);
    FileSystemMapAnswer answer;
    EXPECT_EQ(DosQueryFileSystemMap(handle, FsStart * Sector, 32 << 20, 8, bits.data(), 16384, &answer),
              ERROR_NOT_SUPPORTED);
    EXPECT_STREQ(answer.fileSystem, "ntfs");
    EXPECT_STREQ(answer.reason, "is marked dirty");
}

TEST_F(FileSystemMap, BadRequestsAreRefused) {
    shell("head -c 1M /dev/zero >fs.img");
    openDisk(2048);
    const uint64_t diskBytes = (FsStart + 2048 + TailSectors) * Sector;
    UCHAR bits[8] = {};
    FileSystemMapAnswer answer;
    EXPECT_EQ(DosQueryFileSystemMap(handle + 100, 0, Sector, 1, bits, 1, &answer), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosQueryFileSystemMap(handle, diskBytes, Sector, 1, bits, 1, &answer), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosQueryFileSystemMap(handle, 0, 0, 1, bits, 1, &answer), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosQueryFileSystemMap(handle, 0, Sector, 0, bits, 1, &answer), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosQueryFileSystemMap(handle, 0, Sector, 1, bits, 0, &answer), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosQueryFileSystemMap(handle, 0, Sector, 1, nullptr, 1, &answer), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosQueryFileSystemMap(handle, 0, Sector, 1, bits, 1, nullptr), ERROR_INVALID_PARAMETER);
}

}  // namespace
