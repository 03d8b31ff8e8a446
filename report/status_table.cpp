/*
 * Prints the partition table to standard output, one row or all of them under a heading. A row is
 * built left to right by successive printf calls that share one line, so the order of the calls is
 * the order of the columns. The area step comes last because it alone ends the line, on each of
 * its paths. Rows are read straight from ThePartitionTable, and nothing here changes it.
 */
#include "report/status_table.h"

#include <cstdint>
#include <cstdio>

#include "common/printable.h"
#include "partitions/partition_table.h"
#include "report/formatting.h"

namespace {

constexpr uint64_t OneKilobyte = 1024;
constexpr uint64_t OneMegabyte = 1024 * OneKilobyte;
constexpr uint64_t OneGigabyte = 1024 * OneMegabyte;

// The bounds belong to the lower unit: exactly 1 GiB shows as 1,024 Mb.
// A GPT partition of 100,000 Gb or more widens the column rather than lose
// its last digits.
void printSizeColumn(uint64_t sizeBytes) {
    // The division drops the remainder: 1,536 MiB is above 1 GiB and shows as 1Gb. Sizes up to and
    // including 1,024 bytes fall through to n/a.
    if (sizeBytes > OneGigabyte) {
        std::printf("%6sGb", formatGroupedNumber(static_cast<double>(sizeBytes / OneGigabyte)));
    } else if (sizeBytes > OneMegabyte) {
        std::printf("%6.6sMb ", formatGroupedNumber(static_cast<double>(sizeBytes / OneMegabyte)));
    } else if (sizeBytes > OneKilobyte) {
        std::printf("%6.6sKb ", formatGroupedNumber(static_cast<double>(sizeBytes / OneKilobyte)));
    } else {
        std::printf("     n/a ");
    }
}

void printAreaAndDescription(const PartitionEntry& entry) {
    // Each word is padded to nine characters so that the descriptions line up.
    const char* areaWord = nullptr;
    switch (entry.area) {
    case PartitionArea::MasterBootRecord:
        std::printf("  MBR    Master Boot Record\n");
        return;
    case PartitionArea::Primary:
        areaWord = "Primary  ";
        break;
    case PartitionArea::Extended:
        areaWord = "Extended ";
        break;
    case PartitionArea::Logical:
        areaWord = "Logical  ";
        break;
    case PartitionArea::Gpt:
        areaWord = "GPT      ";
        break;
    case PartitionArea::Volume:
        areaWord = "Volume   ";
        break;
    case PartitionArea::Undetermined:
    default:
        // The row still needs its newline, or the next one would continue on it.
        std::printf("\n");
        return;
    }
    std::printf("%s%s\n", areaWord, printableText(entry.description).text);
}

}  // namespace

// The index counts from zero and is not checked here, so it must be below the table's count.
void printStatusRow(unsigned index) {
    const PartitionEntry& entry = *ThePartitionTable.entries[index];

    std::printf(" %-3u", index + 1);
    printSizeColumn(entry.sizeBytes);

    if (entry.name[0] == '\0') {
        std::printf("n/a          ");
    } else {
        std::printf("%-13s", printableText(entry.name).text);
    }

    if (entry.driveLetter == 0) {
        // Four blanks match the width of a letter with its colon and spaces.
        std::printf("    ");
    } else {
        std::printf(" %c: ", entry.driveLetter);
    }

    std::printf("   %-2u ", entry.disk != nullptr ? static_cast<unsigned>(entry.disk->number) : 0u);
    printAreaAndDescription(entry);
}

void showPartitionStatus(unsigned number) {
    if (number != 0) {
        // Partition numbers start at 1, so partition 3 is entry 2.
        printStatusRow(number - 1);
        return;
    }
    std::printf("\nPart.  Size     Name     Drive Disk   Area     Description\n");
    for (unsigned index = 0; index < ThePartitionTable.count; ++index) printStatusRow(index);
}
