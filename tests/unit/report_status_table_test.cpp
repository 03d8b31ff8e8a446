/*
 * Compares the printed partition table, character for character, with expected rows. A fixture
 * builds PartitionEntry objects by hand, links them into the process-wide ThePartitionTable and
 * captures standard output while a print function runs. The print functions are passed only a
 * number, so what they show comes from that shared table, which setup and teardown put in order
 * around a test.
 */
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk/disk_table.h"
#include "partitions/partition_table.h"
#include "report/status_table.h"

namespace {

// Hand-built entries in the process-wide table, put back empty afterwards.
class StatusRows : public testing::Test {
protected:
    void SetUp() override {
        resetPartitionTable();
        disks[0].number = 1;
        disks[1].number = 12;
    }
    void TearDown() override {
        // The slots point at objects the fixture's vector owns, so they are cleared before those
        // objects go away with the fixture.
        ThePartitionTable.count = 0;
        for (PartitionEntry*& slot : ThePartitionTable.entries) slot = nullptr;
    }

    PartitionEntry& add(uint64_t sizeBytes, const char* name, uint8_t letter, PartitionArea area,
                        const char* description = "FAT16 >= 32MB", unsigned disk = 0) {
        // The table keeps the entry's address. Growth of the vector moves the unique_ptrs but not
        // the entries they own, so earlier slots stay valid.
        entries.push_back(std::make_unique<PartitionEntry>());
        PartitionEntry& e = *entries.back();
        std::memset(&e, 0, sizeof e);
        // Numbers start at 1 and slots at 0: the first entry added is number 1 in slot 0.
        e.number = static_cast<uint8_t>(ThePartitionTable.count + 1);
        e.disk = &disks[disk];
        e.area = area;
        e.sizeBytes = sizeBytes;
        std::snprintf(e.name, sizeof e.name, "%s", name);
        std::snprintf(e.description, sizeof e.description, "%s", description);
        e.driveLetter = letter;
        ThePartitionTable.entries[ThePartitionTable.count++] = &e;
        return e;
    }

    // The value means different things to the two print functions: printStatusRow takes a slot
    // counted from 0, showPartitionStatus an entry's number, or 0 for the whole table.
    static std::string printed(void (*print)(unsigned), unsigned value) {
        testing::internal::CaptureStdout();
        print(value);
        return testing::internal::GetCapturedStdout();
    }

    DiskInfo disks[2]{};
    std::vector<std::unique_ptr<PartitionEntry>> entries;
};

struct SizeCase {
    uint64_t sizeBytes;
    const char* column;
};

TEST_F(StatusRows, SizeColumnTakesTheLowerUnitAtEachBound) {
    // A unit's upper bound still belongs to it: 1048576 bytes show as 1,024Kb and one byte more as
    // 1Mb. Fractions are dropped, so 1610612736 bytes, one and a half Gb, show as 1Gb.
    const SizeCase cases[] = {
        {0, "     n/a "},
        {512, "     n/a "},
        {1024, "     n/a "},
        {1025, "     1Kb "},
        {1048576, " 1,024Kb "},
        {1048577, "     1Mb "},
        {20 * 1048576ull, "    20Mb "},
        {1073741824, " 1,024Mb "},
        // the Gb form is one column shorter
        {1610612736, "     1Gb"},
        {5ull << 30, "     5Gb"},
        // a size that no longer fits 32 bits shows in full
        {2ull << 40, " 2,048Gb"},
        // one of 100,000 Gb or more widens the column
        {100ull << 40, "102,400Gb"},
    };
    for (const SizeCase& c : cases) {
        // Starting the fixture over empties the table, so the next size lands in slot 0 as number
        // 1 again, as the expected row's fixed start requires.
        TearDown();
        SetUp();
        add(c.sizeBytes, "DATA", 'C', PartitionArea::Primary);
        EXPECT_EQ(printed(printStatusRow, 0),
                  std::string(" 1  ") + c.column + "DATA          C:    1  Primary  FAT16 >= 32MB\n")
            << c.sizeBytes;
    }
}

TEST_F(StatusRows, RowsOfEveryAreaAndMissingNameOrLetter) {
    add(0, "", 0, PartitionArea::MasterBootRecord, "Master Boot Record");
    add(100 * 1048576ull, "BOOT", 'C', PartitionArea::Primary);
    add(500 * 1048576ull, "", 0, PartitionArea::Extended, "Extended partition", 1);
    add(300 * 1048576ull, "LINUX_1", 0, PartitionArea::Logical, "Linux native");
    add(4096, "ODD", 'Y', PartitionArea::Undetermined, "never shown");
    add(1536ull << 20, "ELEVENCHARS", 'D', PartitionArea::Primary, "IFS (HPFS/NTFS)");

    // Row 5 stops after the disk number because an undetermined area prints neither area word nor
    // description. In row 6 the name touches the size, since the Gb form is one column shorter.
    const std::string table =
        "\nPart.  Size     Name     Drive Disk   Area     Description\n"
        " 1       n/a n/a                 1    MBR    Master Boot Record\n"
        " 2     100Mb BOOT          C:    1  Primary  FAT16 >= 32MB\n"
        " 3     500Mb n/a                 12 Extended Extended partition\n"
        " 4     300Mb LINUX_1             1  Logical  Linux native\n"
        " 5       4Kb ODD           Y:    1  \n"
        " 6       1GbELEVENCHARS   D:    1  Primary  IFS (HPFS/NTFS)\n";
    EXPECT_EQ(printed(showPartitionStatus, 0), table);

    // One row alone, without the heading or a blank line.
    EXPECT_EQ(printed(showPartitionStatus, 3), " 3     500Mb n/a                 12 Extended Extended partition\n");
    EXPECT_EQ(printed(showPartitionStatus, 1), " 1       n/a n/a                 1    MBR    Master Boot Record\n");
}

TEST_F(StatusRows, EmptyTableShowsTheHeadingAlone) {
    EXPECT_EQ(printed(showPartitionStatus, 0), "\nPart.  Size     Name     Drive Disk   Area     Description\n");
}

}  // namespace
