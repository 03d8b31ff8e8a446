/*
 * Prints to standard error what the stream on standard input holds, from its first records alone.
 * The header decides the path: a disk stream goes on to its disk record, while a partition stream
 * is described from the header and then checked for a differential's base record. Input is
 * consumed strictly in that order, and both paths end the run with ReturnCode unless a record is
 * refused.
 */
#include <cstdio>

#include "common/printable.h"
#include "common/run_control.h"
#include "report/formatting.h"
#include "stream/commands.h"
#include "stream/disk_input.h"
#include "stream/differential.h"
#include "stream/records.h"
#include "stream/stream_input.h"

namespace {

[[noreturn]] void identifyDiskStream(const StreamHeader& header, const StreamLayout& stream) {
    static DiskLayout layout;
    // The returned record area is not needed, as nothing after the disk record is read.
    readDiskStreamStart(header, stream, &layout);
    const auto backupDate = printableText(header.backupDate);
    const auto backupTime = printableText(header.backupTime);
    std::fprintf(stderr, "KALVORN Header Disk Information\n");
    // In a disk stream the header's partition number field carries the disk's number.
    std::fprintf(stderr, "   Disk Number ............ %u\n", static_cast<unsigned>(header.partitionNumber));
    std::fprintf(stderr, "   Disk ................... ");
    printDiskSummary(layout.diskSectors, layout.logicalSectorSize, layout.tableKind);
    std::fprintf(stderr, "   Sectors per Track ...... %u\n", static_cast<unsigned>(header.sectorsPerTrack));
    std::fprintf(stderr, "   Partitions ............. %u\n", static_cast<unsigned>(layout.partitionCount));
    printDiskPartitions(layout, "     ");
    std::fprintf(stderr, "   Backed up on............ %s at %s\n", backupDate.text, backupTime.text);
    endProcess(ReturnCode);
}

}  // namespace

void identifyStream() {
    StreamHeader header;
    const StreamLayout layout = readStreamHeader(header);
    // Does not return for a disk stream, so everything below may treat the header as a
    // partition's.
    if (header.area == DiskStreamArea) identifyDiskStream(header, layout);

    const auto name = printableText(header.name);
    const auto description = printableText(header.description);
    const auto backupDate = printableText(header.backupDate);
    const auto backupTime = printableText(header.backupTime);

    // A double because formatGroupedNumber takes one; byte counts up to 2^53 stay exact.
    const double sizeBytes = static_cast<double>(streamSizeBytes(header, layout));

    std::fprintf(stderr, "KALVORN Header Partition Information\n");
    std::fprintf(stderr, "   Partition Number ....... %u\n", static_cast<unsigned>(header.partitionNumber));
    std::fprintf(stderr, "   Area ................... %s\n", areaName(header.area));
    std::fprintf(stderr, "   Label .................. %s\n", name.text);
    // A zero letter goes out as the zero byte it is.
    std::fprintf(stderr, "   Drive letter (if any)... %c\n", printableDriveLetter(header.driveLetter));
    std::fprintf(stderr, "   Description ............ %s\n", description.text);
    std::fprintf(stderr, "   Sectors per Track ...... %u\n", static_cast<unsigned>(header.sectorsPerTrack));
    std::fprintf(stderr, "   Sectors in Partition.... %llu\n", static_cast<unsigned long long>(layout.sectorCount));
    std::fprintf(stderr, "   Size ................... %s bytes\n", formatGroupedNumber(sizeBytes));
    std::fprintf(stderr, "   Backed up on............ %s at %s\n", backupDate.text, backupTime.text);

    // A differential names its full backup in the record after the header;
    // a full stream's first record is left unread, as the rest of it is.
    uint8_t record[BaseRecordLength] = {};
    BaseIdentity base = {};
    // A stream that ends within the record head, or whose first record has another id, is not an
    // error here: the differential line is left out and the run ends normally.
    if (readStreamBytes(record, RecordHeadLength) == RecordHeadLength &&
        decodeRecordHead(record).recordId == BaseRecordId) {
        const uint32_t rest = BaseRecordLength - RecordHeadLength;
        // The rest is read in behind the head, so the decoder gets the record in one piece. The
        // length test comes first, which keeps a cut-off record from being decoded. By now the
        // header lines are already printed, so a refusal follows them.
        if (readStreamBytes(record + RecordHeadLength, rest) < rest ||
            !decodeBaseRecord(record, decodeRecordHead(record).recordLength, base)) {
            std::fprintf(stderr, "KALVORN failed, the differential's base record in stdin is not valid\n");
            endProcess(ExitFatal);
        }
        // Both printable texts are temporaries that last until the call has finished, so their
        // pointers are valid while it prints.
        std::fprintf(stderr, "   Differential of ........ the backup of %s at %s\n", printableText(base.date).text,
                     printableText(base.time).text);
    }
    endProcess(ReturnCode);
}
