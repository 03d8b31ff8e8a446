// DosQueryVolumeLabel on an image file: the label of the file system in a
// byte range, found only inside that range.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/os2.h"
#include "tests/support/harness.h"
#include "tests/unit/image_handle.h"

namespace {

constexpr uint64_t Sector = 512;
constexpr uint64_t DiskSectors = 8192;
// Two swap areas made by mkswap: one inside the disk, and one at its end
// that a slot claiming four times its size would run past.
constexpr uint64_t InnerStart = 2048, InnerSectors = 1024;
constexpr uint64_t LastStart = 7168, LastSectors = 1024;

class VolumeLabel : public testing::Test {
protected:
    void SetUp() override {
        REQUIRE_TOOL("mkswap");
        const std::string disk = "'" + dir.file("disk.img") + "'";
        const std::string area = "'" + dir.file("area.img") + "'";
        auto place = [&](const std::string& label, uint64_t start, uint64_t sectors) {
            return "rm -f " + area + " && truncate -s " + std::to_string(sectors * Sector) + " " + area +
                   " && mkswap -L " + label + " " + area + " >/dev/null 2>&1 && dd if=" + area + " of=" + disk +
                   " bs=512 conv=notrunc status=none seek=" + std::to_string(start);
        };
        ASSERT_EQ(harness::runShell("truncate -s " + std::to_string(DiskSectors * Sector) + " " + disk + " && " +
                                    place("INSIDE", InnerStart, InnerSectors) + " && " +
                                    place("ABCDEFGHIJKLMNO", LastStart, LastSectors))
                      .exitCode,
                  0);
        handle = imagehandle::openImageHandle(dir, "disk.img");
    }

    void TearDown() override { imagehandle::closeImageHandle(handle); }

    APIRET query(uint64_t firstSector, uint64_t sectors, std::string* label, ULONG length = 64) {
        char text[64] = "untouched";
        const APIRET rc = DosQueryVolumeLabel(handle, firstSector * Sector, sectors * Sector, text, length);
        *label = text;
        return rc;
    }

    harness::TempDir dir;
    HFILE handle = 0;
};

TEST_F(VolumeLabel, FoundOnlyInsideTheRangeItIsAskedFor) {
    struct Case {
        uint64_t first, sectors;
        APIRET rc;
        const char* label;
    };
    const Case cases[] = {
        {InnerStart, InnerSectors, NO_ERROR, "INSIDE"},
        // The signature lies at the end of the area's first 4096 bytes: a
        // range that stops short of it, or starts a sector late, sees none.
        {InnerStart, 4, ERROR_NO_VOLUME_LABEL, ""},
        {InnerStart + 1, InnerSectors - 1, ERROR_NO_VOLUME_LABEL, ""},
        // The whole disk is not the partition: nothing lies at its start.
        {0, DiskSectors, ERROR_NO_VOLUME_LABEL, ""},
        // A range running past the disk's end stops there.
        {LastStart, 4 * LastSectors, NO_ERROR, "ABCDEFGHIJKLMNO"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "sectors " << c.first << " + " << c.sectors);
        std::string label;
        EXPECT_EQ(query(c.first, c.sectors, &label), c.rc);
        EXPECT_EQ(label, c.label);
    }
}

TEST_F(VolumeLabel, LongLabelIsCutAndBadRequestsAreRefused) {
    std::string label;
    EXPECT_EQ(query(LastStart, LastSectors, &label, 8), NO_ERROR);
    EXPECT_EQ(label, "ABCDEFG");
    EXPECT_EQ(query(DiskSectors, 10, &label), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(query(InnerStart, 0, &label), ERROR_INVALID_PARAMETER);
    char text[8];
    EXPECT_EQ(DosQueryVolumeLabel(handle + 100, 0, Sector, text, sizeof text), ERROR_INVALID_HANDLE);
}

// libblkid advises the descriptor it is given for random access; it probes
// on one of its own, opened on the same file even once the path names
// another, and closed again.
TEST_F(VolumeLabel, ProbesOnADescriptorOfItsOwnOnTheFileThatWasRead) {
    auto openDescriptors = [] {
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            (void)entry;
            ++count;
        }
        return count;
    };
    const int before = openDescriptors();
    std::string label;
    ASSERT_EQ(query(InnerStart, InnerSectors, &label), NO_ERROR);
    EXPECT_EQ(openDescriptors(), before);

    // A new file at the disk's path holds no swap area; the one read does.
    std::filesystem::rename(dir.file("disk.img"), dir.file("moved.img"));
    ASSERT_EQ(harness::runShell("truncate -s 4M '" + dir.file("disk.img") + "'").exitCode, 0);
    EXPECT_EQ(query(InnerStart, InnerSectors, &label), NO_ERROR);
    EXPECT_EQ(label, "INSIDE");
    EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
