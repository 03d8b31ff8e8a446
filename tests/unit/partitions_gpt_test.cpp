// The GUID partition table decoded from sector buffers: header checks, the
// entry array's CRC, entries, type GUIDs and names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/le_bytes.h"
#include "partitions/gpt.h"
#include "tests/support/gpt_builder.h"
#include "tests/support/image_builder.h"

namespace {

using gptfixture::Layout;
using gptfixture::Partition;

// With 512-byte sectors and 128 entries of 128 bytes, the primary header is at LBA 1, its array at
// 2 to 33, the usable area at 34 to 4062, the backup array at 4063 to 4094 and the backup header
// at 4095. The expected values below follow from this map.
constexpr uint64_t DiskSectors = 4096;

// Only the disk size is set here; the sector size and the entry count and size stay at the Layout
// defaults, which the first test pins down as 512, 128 and 128. Tests that need another shape
// change their own copy.
Layout smallLayout() {
    Layout layout;
    layout.diskSectors = DiskSectors;
    return layout;
}

// The empty middle element leaves entry 1 unused, so "root" must be found at index 2 and not as
// the second used entry. LBA 3000 is the highest sector in use, which the placement tests pass as
// the limit a smaller disk must still hold.
const std::vector<Partition> TwoPartitions = {
    {gptfixture::EfiSystem, 64, 1087, u"EFI"},
    {},
    {gptfixture::LinuxFilesystem, 1088, 3000, u"root"},
};

// Checks the decoded fields of both copies, then swaps them: the header built for one end of the
// disk must be refused at the other.
TEST(Gpt, SoundPrimaryAndBackupHeadersAreTakenWithTheirFields) {
    const Layout layout = smallLayout();
    const std::vector<uint8_t> array = gptfixture::entryArray(layout, TwoPartitions);
    GptHeader h = {};
    // The arguments after the sector size are the LBA the sector was read from, the disk's size in
    // sectors and whether the backup is expected. The check depends on the place as well as on the
    // bytes.
    ASSERT_TRUE(validateGptHeader(gptfixture::headerSector(layout, array, false).data(), 512, 1, DiskSectors, false, &h));
    EXPECT_EQ(h.myLba, 1u);
    EXPECT_EQ(h.alternateLba, DiskSectors - 1);
    EXPECT_EQ(h.firstUsableLba, 34u);
    EXPECT_EQ(h.lastUsableLba, DiskSectors - 34);
    EXPECT_EQ(h.entryArrayLba, 2u);
    EXPECT_EQ(h.entryCount, 128u);
    EXPECT_EQ(h.entrySize, 128u);
    // 128 entries of 128 bytes are 16384 bytes, which is 32 sectors of 512.
    EXPECT_EQ(gptEntryArraySectors(h, 512), 32u);
    EXPECT_TRUE(entryArrayMatches(h, array.data()));

    GptHeader b = {};
    ASSERT_TRUE(
        validateGptHeader(gptfixture::headerSector(layout, array, true).data(), 512, DiskSectors - 1, DiskSectors, true, &b));
    // The backup array lies directly before the backup header: it starts at 4096 - 33 = 4063 and
    // its 32 sectors end at 4094.
    EXPECT_EQ(b.entryArrayLba, DiskSectors - 33);
    // Each copy is sound only where it belongs.
    EXPECT_FALSE(validateGptHeader(gptfixture::headerSector(layout, array, true).data(), 512, 1, DiskSectors, false, &h));
    EXPECT_FALSE(validateGptHeader(gptfixture::headerSector(layout, array, false).data(), 512, DiskSectors - 1,
                                   DiskSectors, true, &h));
}

// Every field change below keeps the header's CRC right, so each row shows
// the one check that refuses it.
TEST(Gpt, HeadersFailTheirChecksOneByOne) {
    // A row overwrites the header at `offset` with `bytes`, in the primary or the backup copy.
    struct Case {
        const char* what;
        bool isBackup;
        uint32_t offset;
        std::vector<uint8_t> bytes;
    };
    // The limits are hit closely where that matters. An array at 4096 - 31 = 4065 would end one
    // sector past the disk. One at ~0 - 5 plus 32 sectors wraps to 26 in 64 bits, and an entry
    // size of 0x80000000 times 128 entries wraps to 0 in 32 bits, so careless arithmetic would
    // accept both.
    const std::vector<Case> cases = {
        {"signature", false, 0, {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'S'}},
        {"header size below 92", false, 12, gptfixture::le32(91)},
        {"header size above the sector", false, 12, gptfixture::le32(513)},
        {"own LBA", false, 24, gptfixture::le64(2)},
        {"backup's alternate not 1", true, 32, gptfixture::le64(2)},
        {"first usable after last usable", false, 40, gptfixture::le64(DiskSectors - 33)},
        {"last usable past the disk", false, 48, gptfixture::le64(DiskSectors)},
        {"entry array at LBA 0", false, 72, gptfixture::le64(0)},
        {"entry array past the disk", false, 72, gptfixture::le64(DiskSectors - 31)},
        {"entry array LBA that would wrap", false, 72, gptfixture::le64(~0ull - 5)},
        {"entry count above 1024", false, 80, gptfixture::le32(1025)},
        {"entry count that would overflow", false, 80, gptfixture::le32(0xFFFFFFFF)},
        {"entry size not a multiple of 128", false, 84, gptfixture::le32(200)},
        {"entry size 0", false, 84, gptfixture::le32(0)},
        {"entry size beyond any sector", false, 84, gptfixture::le32(0x80000000)},
    };
    const Layout layout = smallLayout();
    const std::vector<uint8_t> array = gptfixture::entryArray(layout, TwoPartitions);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh header for each row, so that changes do not add up.
        std::vector<uint8_t> h = gptfixture::headerSector(layout, array, c.isBackup);
        std::memcpy(h.data() + c.offset, c.bytes.data(), c.bytes.size());
        // The size is read back after the change, because two rows alter it. It is capped at 512
        // so that the row with 513 does not make the CRC run past the sector buffer.
        const uint32_t size = std::min<uint32_t>(get32le(h.data() + 12), 512);
        // The header's CRC is defined with its own field at offset 16 taken as zero, so the field
        // is cleared before the sum is made. The sum covers at least 92 bytes, the smallest header
        // the format allows.
        put32le(h.data() + 16, 0);
        put32le(h.data() + 16, gptfixture::crc32Of(h.data(), size < 92 ? 92 : size));
        GptHeader out = {};
        EXPECT_FALSE(validateGptHeader(h.data(), 512, c.isBackup ? DiskSectors - 1 : 1, DiskSectors, c.isBackup, &out));
    }
    // The unchanged header passes, and a changed byte without a new CRC fails.
    std::vector<uint8_t> h = gptfixture::headerSector(layout, array, false);
    GptHeader out = {};
    EXPECT_TRUE(validateGptHeader(h.data(), 512, 1, DiskSectors, false, &out));
    // Byte 60 lies in the disk GUID, which has no range to violate, so only the CRC can notice the
    // change.
    h[60] ^= 1;
    EXPECT_FALSE(validateGptHeader(h.data(), 512, 1, DiskSectors, false, &out));
}

// The same checks on three unusual shapes: no entries, entries of 256 bytes, and sectors of 4096
// bytes.
TEST(Gpt, EmptyArraysLargerEntriesAndLargerSectorsAreSound) {
    Layout empty = smallLayout();
    // With no entries the array takes no sectors and its CRC is that of zero bytes. The usable
    // range is set by hand to the one a full 128-entry array would leave.
    empty.entryCount = 0;
    empty.firstUsableLba = 34;
    empty.lastUsableLba = DiskSectors - 34;
    const std::vector<uint8_t> none = gptfixture::entryArray(empty, {});
    GptHeader h = {};
    ASSERT_TRUE(validateGptHeader(gptfixture::headerSector(empty, none, false).data(), 512, 1, DiskSectors, false, &h));
    EXPECT_EQ(gptEntryArraySectors(h, 512), 0u);
    EXPECT_TRUE(entryArrayMatches(h, none.data()));

    // 4 entries of 256 bytes are 1024 bytes, or 2 sectors.
    Layout wide = smallLayout();
    wide.entrySize = 256;
    wide.entryCount = 4;
    const std::vector<uint8_t> array = gptfixture::entryArray(wide, TwoPartitions);
    ASSERT_TRUE(validateGptHeader(gptfixture::headerSector(wide, array, false).data(), 512, 1, DiskSectors, false, &h));
    EXPECT_EQ(gptEntryArraySectors(h, 512), 2u);
    // Entry 2 starts at byte 512. A decoder that stepped by a fixed 128 would read byte 256
    // instead, where the empty entry 1 begins.
    const GptEntry third = decodeGptEntry(h, array.data(), 2);
    EXPECT_EQ(third.firstLba, 1088u);
    EXPECT_EQ(third.lastLba, 3000u);

    // The array's 16384 bytes now take 4 sectors, so the usable area starts at 2 + 4 = 6. The
    // partitions reach past this disk's 512 sectors, which does not matter here: the header check
    // is given no entries to look at.
    Layout big = smallLayout();
    big.sectorBytes = 4096;
    big.diskSectors = 512;
    const std::vector<uint8_t> bigArray = gptfixture::entryArray(big, TwoPartitions);
    ASSERT_TRUE(validateGptHeader(gptfixture::headerSector(big, bigArray, false).data(), 4096, 1, 512, false, &h));
    EXPECT_EQ(gptEntryArraySectors(h, 4096), 4u);
    EXPECT_EQ(h.firstUsableLba, 6u);
}

TEST(Gpt, EntryArrayCrcCoversEveryEntryByte) {
    const Layout layout = smallLayout();
    std::vector<uint8_t> array = gptfixture::entryArray(layout, TwoPartitions);
    GptHeader h = {};
    ASSERT_TRUE(validateGptHeader(gptfixture::headerSector(layout, array, false).data(), 512, 1, DiskSectors, false, &h));
    // The three offsets are the first byte of the array, a byte of the unused entry 1 (bytes 128
    // to 255) and the last byte of entry 127. Unused entries count towards the CRC as much as used
    // ones.
    for (size_t at : {size_t{0}, size_t{200}, size_t{128 * 128 - 1}}) {
        array[at] ^= 0x10;
        EXPECT_FALSE(entryArrayMatches(h, array.data())) << at;
        // The same XOR undoes the change, so each round damages one byte only; the check after the
        // loop confirms that the array is whole again.
        array[at] ^= 0x10;
    }
    EXPECT_TRUE(entryArrayMatches(h, array.data()));
}

TEST(Gpt, EntriesAreUsedAndFitOrNot) {
    const Layout layout = smallLayout();
    const std::vector<uint8_t> array = gptfixture::entryArray(layout, TwoPartitions);
    GptHeader h = {};
    ASSERT_TRUE(validateGptHeader(gptfixture::headerSector(layout, array, false).data(), 512, 1, DiskSectors, false, &h));
    EXPECT_FALSE(isUnusedGptEntry(decodeGptEntry(h, array.data(), 0)));
    EXPECT_TRUE(isUnusedGptEntry(decodeGptEntry(h, array.data(), 1)));
    EXPECT_FALSE(isUnusedGptEntry(decodeGptEntry(h, array.data(), 2)));

    struct Case {
        uint64_t first, last;
        bool fits;
    };
    // Both ends are inclusive, so 34..34 is one sector and 4062 is the last LBA a partition may
    // use.
    const std::vector<Case> cases = {
        {34, 34, true},                  // one sector at the start of the usable area
        {34, DiskSectors - 34, true},    // the whole usable area
        {33, 100, false},                // starts in the primary array
        {100, DiskSectors - 33, false},  // ends in the backup array
        {200, 100, false},               // ends before it starts
        {100, ~0ull, false},             // ends past any disk
    };
    for (const Case& c : cases) {
        GptEntry e = {};
        // A nonzero type GUID marks the entry as used, since an all-zero one means an unused
        // entry.
        e.typeGuid[0] = 1;
        e.firstLba = c.first;
        e.lastLba = c.last;
        EXPECT_EQ(gptEntryFits(e, h), c.fits) << c.first << ".." << c.last;
    }
}

TEST(Gpt, TypeGuidsGiveTheirMbrTypeAndDescription) {
    struct Case {
        std::string guid;
        uint8_t typeId;
        const char* description;
    };
    // Type 0x00 with a description is a known GUID that has no MBR type given to it. The last row
    // is an unknown GUID, which gives 0x00 as well, so only the null description tells the two
    // apart.
    const std::vector<Case> cases = {
        {gptfixture::EfiSystem, 0xEF, "EFI System"},
        {gptfixture::BasicData, 0x07, "Microsoft basic data"},
        {gptfixture::LinuxFilesystem, 0x83, "Linux filesystem"},
        {gptfixture::LinuxSwap, 0x82, "Linux swap"},
        {"E6D6D379-F507-44C2-A23C-238F2A3DF928", 0x8E, "Linux LVM"},
        {"A19D880F-05FC-4D3B-A006-743F0F84911E", 0xFD, "Linux RAID"},
        {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", 0x27, "Windows recovery environment"},
        {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", 0x00, "Microsoft reserved"},
        {"21686148-6449-6E6F-744E-656564454649", 0x00, "BIOS boot"},
        {"4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709", 0x83, "Linux root (x86-64)"},
        {"933AC7E1-2EB4-4F13-B844-0E14E2AEF915", 0x83, "Linux home"},
        {"7C3457EF-0000-11AA-AA11-00306543ECAC", 0xAF, "Apple APFS"},
        {"48465300-0000-11AA-AA11-00306543ECAC", 0xAF, "Apple HFS/HFS+"},
        {"516E7CBA-6ECF-11D6-8FF8-00022D09712B", 0xA5, "FreeBSD ZFS"},
        {"6A898CC3-1DD2-11B2-99A6-080020736631", 0xBF, "Solaris /usr & Apple ZFS"},
        {"01234567-89AB-CDEF-0123-456789ABCDEF", 0x00, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.guid);
        const std::vector<uint8_t> g = gptfixture::guidBytes(c.guid);
        // One more than the text length, for the terminating zero.
        char text[GptGuidTextLength + 1];
        formatGuid(g.data(), text);
        EXPECT_EQ(std::string(text), c.guid);
        const GptType type = lookupGptType(g.data());
        EXPECT_EQ(type.typeId, c.typeId);
        if (c.description == nullptr) {
            EXPECT_EQ(type.description, nullptr);
        } else {
            // ASSERT and not EXPECT, because strlen below must not be reached with a null pointer.
            ASSERT_NE(type.description, nullptr);
            EXPECT_STREQ(type.description, c.description);
            EXPECT_LE(std::strlen(type.description), 39u);
        }
    }
    // Lower-case hexadecimal never comes out.
    const std::vector<uint8_t> g = gptfixture::guidBytes("ABCDEFAB-CDEF-ABCD-EFAB-CDEFABCDEFAB");
    char text[GptGuidTextLength + 1];
    formatGuid(g.data(), text);
    EXPECT_STREQ(text, "ABCDEFAB-CDEF-ABCD-EFAB-CDEFABCDEFAB");
}

TEST(Gpt, PartitionNamesBecomeShortPrintableNames) {
    struct Case {
        std::u16string name;
        const char* text;
    };
    // The result holds at most 11 characters. The 36-letter row fills the name field to its last
    // code unit, so no zero ends it there; the row with an embedded zero passes its length, as the
    // string would otherwise stop at "ab".
    const std::vector<Case> cases = {
        {u"primary", "primary"},
        {u"EFI system partition", "EFI system"},  // cut to 11, then the blank goes
        {u"Basic data partition", "Basic data"},
        {u"r\u00e9sum\u00e9", "r_sum_"},     // every code unit beyond ASCII is one '_'
        {u"\U0001F600x", "__x"},             // a surrogate pair is two code units
        {u"tab\there", "tab_here"},          // control characters too
        {std::u16string(u"ab\0cd", 5), "ab"},  // cut at the first zero
        {u"   ", ""},
        {u"", ""},
        {u"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", "ABCDEFGHIJK"},
        {u"~}|{", "~}|{"},
        {u"a\u007F", "a_"},
    };
    for (const Case& c : cases) {
        // The zero fill ends names shorter than 36 code units, the number the field holds.
        uint8_t raw[GptNameBytes] = {};
        for (size_t i = 0; i < c.name.size() && i < 36; ++i) put16le(raw + 2 * i, static_cast<uint16_t>(c.name[i]));
        char text[12];
        // Filling the buffer with 'X' exposes a missing terminator: an empty name would otherwise
        // read as "" by luck.
        std::memset(text, 'X', sizeof text);
        gptNameText(raw, text);
        EXPECT_STREQ(text, c.text);
    }
}

// The 0xEE slot counts in whichever position it stands, here the first and the fourth, but not
// without the boot signature, which the second argument of bootRecord leaves out. Type 0xEF alone
// does not count.
TEST(Gpt, OnlyASignedMbrWithA0xEESlotAsksForTheTable) {
    fixture::Slot ee;
    ee.typeId = 0xEE;
    fixture::Slot ef;
    ef.typeId = 0xEF;
    const fixture::Sector protective = fixture::bootRecord({ee});
    const fixture::Sector hybrid = fixture::bootRecord({ef, fixture::Slot{}, fixture::Slot{}, ee});
    const fixture::Sector plain = fixture::bootRecord({ef});
    const fixture::Sector unsigned_ = fixture::bootRecord({ee}, false);
    EXPECT_TRUE(hasProtectiveSlot(protective.data()));
    EXPECT_TRUE(hasProtectiveSlot(hybrid.data()));
    EXPECT_FALSE(hasProtectiveSlot(plain.data()));
    EXPECT_FALSE(hasProtectiveSlot(unsigned_.data()));
}

}  // namespace

namespace {

// The headers made for a disk of another size are sound where they now
// belong, by the same checks discovery applies, and name the same entries;
// a disk too small for the partitions or the tables is refused.
TEST(GptPlacement, HeadersFollowTheDisksEnd) {
    // The array takes 32 sectors of 512 bytes or 4 of 4096, so the expected places are computed
    // from its length.
    for (const uint32_t sectorBytes : {512u, 4096u}) {
        Layout layout = smallLayout();
        layout.sectorBytes = sectorBytes;
        const std::vector<uint8_t> array = gptfixture::entryArray(layout, TwoPartitions);
        const std::vector<uint8_t> primary = gptfixture::headerSector(layout, array, false);
        // A smaller disk than the layout's, the same size, and one of 2^33 sectors, whose last
        // LBAs do not fit in 32 bits.
        for (const uint64_t disk : {uint64_t{3100}, DiskSectors, uint64_t{1} << 33}) {
            SCOPED_TRACE(std::to_string(sectorBytes) + " " + std::to_string(disk));
            std::vector<uint8_t> newPrimary(sectorBytes), newBackup(sectorBytes);
            GptPlacement placement = {};
            ASSERT_TRUE(placeGptAtDiskEnd(primary.data(), sectorBytes, disk, 3000, newPrimary.data(),
                                          newBackup.data(), &placement));
            GptHeader p = {}, b = {};
            ASSERT_TRUE(validateGptHeader(newPrimary.data(), sectorBytes, 1, disk, false, &p));
            ASSERT_TRUE(validateGptHeader(newBackup.data(), sectorBytes, disk - 1, disk, true, &b));
            const uint64_t arraySectors = gptEntryArraySectors(p, sectorBytes);
            EXPECT_EQ(p.alternateLba, disk - 1);
            // The backup header takes the last sector and its array the ones before it. For 3100
            // sectors of 512 bytes the last usable LBA is 3100 - 2 - 32 = 3066, still beyond 3000.
            EXPECT_EQ(p.lastUsableLba, disk - 2 - arraySectors);
            EXPECT_EQ(p.firstUsableLba, 2 + arraySectors);
            EXPECT_EQ(b.entryArrayLba, disk - 1 - arraySectors);
            EXPECT_EQ(placement.backupEntryArrayLba, b.entryArrayLba);
            EXPECT_EQ(placement.entryArrayLba, 2u);
            EXPECT_EQ(placement.entryArraySectors, arraySectors);
            // Both new headers must match the old array, because moving the tables leaves the
            // entries and so their CRC unchanged.
            EXPECT_TRUE(entryArrayMatches(p, array.data()));
            EXPECT_TRUE(entryArrayMatches(b, array.data()));
        }
        // The first half receives the primary header and the second half the backup.
        std::vector<uint8_t> scratch(2 * sectorBytes);
        GptPlacement placement = {};
        const uint64_t arraySectors = gptfixture::arraySectors(layout);
        // The last partition's LBA 3000 must lie at or before the last usable one.
        EXPECT_TRUE(placeGptAtDiskEnd(primary.data(), sectorBytes, 3002 + arraySectors, 3000, scratch.data(),
                                      scratch.data() + sectorBytes, &placement));
        // With 512-byte sectors, 3034 sectors leave 3034 - 2 - 32 = 3000 as the last usable LBA
        // and pass; 3033 leave 2999 and are refused.
        EXPECT_FALSE(placeGptAtDiskEnd(primary.data(), sectorBytes, 3001 + arraySectors, 3000, scratch.data(),
                                       scratch.data() + sectorBytes, &placement));
        std::vector<uint8_t> damaged = primary;
        damaged[40] ^= 1;  // the first usable LBA, under a CRC that no longer matches
        EXPECT_FALSE(placeGptAtDiskEnd(damaged.data(), sectorBytes, DiskSectors, 3000, scratch.data(),
                                       scratch.data() + sectorBytes, &placement));
        // Starting again from the sound header undoes the previous damage, so that only the
        // signature's first byte differs.
        damaged = primary;
        damaged[0] = 'X';
        EXPECT_FALSE(placeGptAtDiskEnd(damaged.data(), sectorBytes, DiskSectors, 3000, scratch.data(),
                                       scratch.data() + sectorBytes, &placement));
    }
}

}  // namespace
