/*
 * Checks how partition discovery gives drive letters to table entries by comparing volume serial
 * numbers. For each row of one case table, the fixture writes a fresh image with the same 13
 * entries, describes the row's drives to the simulated machine and runs discovery. The letters are
 * then read back as one string, a character per entry. Discovery fills the global partition table,
 * so letters() means something only after discoverWith().
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "partitions/drive_letters.h"
#include "tests/unit/disk_test_machine.h"

namespace {

using disktest::MachineBuilder;
using disktest::stderrOf;
using fixture::slotAt;

// A cylinder is 16 * 63 = 1008 sectors, so the boot records at 20160, 30240 and so on start
// cylinders 20, 30 and so on, and each volume in the chain begins one 63-sector track later.
const fixture::Geometry G{200, 16, 63};

// Serial numbers of the volumes on the test disk, by partition number.
constexpr uint32_t FatSerial = 0x11110001;       // partition 2, FAT
constexpr uint32_t HpfsSerial = 0x22220002;      // partition 3, HPFS
constexpr uint32_t CopySerial = 0x33330003;      // partitions 4 (FAT) and 6 (FAT), a sector copy
constexpr uint32_t NtfsSerial = 0x44440004;      // partition 5, NTFS, serial also at offset 39
constexpr uint32_t OtherSerial = 0x55550005;     // partition 7, Other, bytes at 39
constexpr uint32_t UnsignedSerial = 0x66660006;  // partition 8, FAT without extended signature
constexpr uint32_t MbrSerial = 0x77770007;       // bytes 39..42 of the master boot record

// 0x11110001 becomes 1111-0001. Leading zeros are kept, so the text is nine characters long and
// fits the buffer with its terminator.
std::string hex(uint32_t serial) {
    char text[16];
    std::snprintf(text, sizeof text, "%04X-%04X", serial >> 16, serial & 0xFFFF);
    return text;
}

class DriveLettersTest : public testing::Test {
protected:
    void TearDown() override { disktest::stopMachine(); }

    // Discovers the test disk on a machine with these drives; `drivesJson`
    // is the array's content.
    void discoverWith(const std::string& drivesJson, const std::string& extraTop = "") {
        // Each call gets its own directory, which lives as long as the fixture. The reference
        // survives growth of the vector, because the vector holds pointers and not the directories
        // themselves.
        harness::TempDir& d = *dirs.emplace_back(std::make_unique<harness::TempDir>());
        MachineBuilder m(d);
        const std::string image = m.addDisk(G);
        fixture::Sector mbr = fixture::bootRecord(
            {slotAt(G, 0x06, 63, 63, 5000), slotAt(G, 0x07, 10080, 10080, 5000), slotAt(G, 0x05, 20160, 20160, 80000)});
        // Offset 39 is where FAT and HPFS boot sectors keep their serial, so a drive reporting
        // this value would match the boot record if such entries were compared.
        put32(mbr, 39, MbrSerial);
        fixture::writeSector(image, 0, mbr);
        fixture::writeSector(image, 63, fat("ONE", FatSerial));
        fixture::HpfsParams hpfs;
        hpfs.serial = HpfsSerial;
        fixture::writeSector(image, 10080, fixture::hpfsBootSector(hpfs));
        // Extended chain: FAT copy, NTFS; then FAT copy, Other; then FAT without signature.
        fixture::writeSector(
            image, 20160, fixture::bootRecord({slotAt(G, 0x06, 20223, 63, 5000), slotAt(G, 0x05, 30240, 10080, 5000)}));
        fixture::writeSector(image, 20223, fat("COPY", CopySerial));
        fixture::writeSector(
            image, 30240, fixture::bootRecord({slotAt(G, 0x07, 30303, 63, 4000), slotAt(G, 0x05, 40320, 20160, 5000)}));
        // The slot type is 0x07, as for the HPFS partition, so only the boot sector tells the two
        // apart. HPFS may get a letter, NTFS may not.
        fixture::writeSector(image, 30303, fixture::ntfsBootSector("N", NtfsSerial));
        fixture::writeSector(
            image, 40320, fixture::bootRecord({slotAt(G, 0x06, 40383, 63, 4000), slotAt(G, 0x05, 50400, 30240, 5000)}));
        // The label differs but the serial does not, so a match by serial cannot tell the two
        // volumes apart.
        fixture::Sector copy = fat("COPY2", CopySerial);
        fixture::writeSector(image, 40383, copy);
        fixture::writeSector(
            image, 50400, fixture::bootRecord({slotAt(G, 0x83, 50463, 63, 4000), slotAt(G, 0x05, 60480, 40320, 5000)}));
        fixture::Sector other{};
        put32(other, 39, OtherSerial);
        fixture::writeSector(image, 50463, other);
        fixture::writeSector(image, 60480, fixture::bootRecord({slotAt(G, 0x06, 60543, 63, 4000)}));
        fixture::FatParams unsignedFat;
        unsignedFat.extendedSignature = 0;
        unsignedFat.serial = UnsignedSerial;
        fixture::writeSector(image, 60543, fixture::fatBootSector(unsignedFat));

        m.setTopKeys("\"drives\": [" + drivesJson + "]" + (extraTop.empty() ? "" : ", " + extraTop));
        m.start();
        const std::string err = stderrOf([] { EXPECT_EQ(discoverPartitions(), 0); });
        // Drives that fail to answer must leave no trace: the rows with error codes also expect
        // silence and a return code of 0.
        EXPECT_EQ(err, "");
        // One MBR, two primaries and five extended boot records with one volume each make 13. A
        // failure here leaves only this function; the caller's loop still compares the letters.
        ASSERT_EQ(ThePartitionTable.count, 13);
        EXPECT_EQ(ReturnCode, 0);
    }

    // Letters of all entries, '.' for none, in number order.
    static std::string letters() {
        std::string s;
        for (unsigned n = 1; n <= ThePartitionTable.count; ++n) {
            const uint8_t l = partitionEntry(n).driveLetter;
            s += l == 0 ? '.' : static_cast<char>(l);
        }
        return s;
    }

    static fixture::Sector fat(const std::string& label, uint32_t serial) {
        fixture::FatParams p;
        p.label = label;
        p.serial = serial;
        return fixture::fatBootSector(p);
    }
    // Little-endian: 0x55550005 is stored as 05 00 55 55.
    static void put32(fixture::Sector& s, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) s[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }

    std::vector<std::unique_ptr<harness::TempDir>> dirs;
};

std::string drive(char letter, uint32_t serial) {
    return std::string("{\"letter\": \"") + letter + "\", \"serial\": \"" + hex(serial) + "\"}";
}
std::string failing(char letter, unsigned rc) {
    return std::string("{\"letter\": \"") + letter + "\", \"rc\": " + std::to_string(rc) + "}";
}

// Entries: 1 MBR, 2 FAT, 3 HPFS, 4 EBR, 5 FAT copy, 6 EBR, 7 NTFS, 8 EBR,
// 9 FAT copy, 10 EBR, 11 Other, 12 EBR, 13 FAT without signature.
struct LetterCase {
    const char* what;
    std::string drives;
    std::string expected;
    std::string extraTop;
};

TEST_F(DriveLettersTest, MatchesMountedVolumesBySerialNumber) {
    // Position n of the expected string is entry n. The copied serial fits entries 5 and 9, and
    // only 5 gets the letter, hence four dots before the F. Some error codes pass over one drive
    // and others end the probing; a good drive listed after the failing one shows which.
    const LetterCase cases[] = {
        {"FAT and HPFS", drive('C', FatSerial) + ", " + drive('E', HpfsSerial), ".CE..........", ""},
        {"no drives", "", ".............", ""},
        {"Z: is never asked", drive('Z', FatSerial), ".............", ""},
        {"A: and B: are never asked", drive('A', FatSerial) + ", " + drive('B', HpfsSerial), ".............", ""},
        {"Y: is asked", drive('Y', FatSerial), ".Y...........", ""},
        {"two drives, one volume: the later letter", drive('D', FatSerial) + ", " + drive('G', FatSerial),
         ".G...........", ""},
        {"a sector copy: the lower number", drive('F', CopySerial), "....F........", ""},
        {"FAT without extended signature still compared", drive('H', UnsignedSerial), "............H", ""},
        {"NTFS, Other and boot records never",
         drive('C', NtfsSerial) + ", " + drive('D', OtherSerial) + ", " + drive('E', MbrSerial), ".............", ""},
        {"invalid drive and no label are passed over",
         failing('C', 15) + ", " + failing('D', 125) + ", " + failing('E', 21) + ", " + drive('F', FatSerial),
         ".F...........", ""},
        {"invalid level stops the probing",
         drive('C', FatSerial) + ", " + failing('D', 124) + ", " + drive('E', HpfsSerial), ".C...........", ""},
        {"buffer too small stops the probing", failing('C', 111) + ", " + drive('D', FatSerial), ".............", ""},
        {"drive map cannot be had", drive('C', FatSerial), ".............", "\"driveMapRc\": 8"},
    };
    for (const LetterCase& c : cases) {
        SCOPED_TRACE(c.what);
        discoverWith(c.drives, c.extraTop);
        EXPECT_EQ(letters(), c.expected);
        disktest::stopMachine();
    }
}

}  // namespace
