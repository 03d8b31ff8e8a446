#include <cstdio>
#include <cstring>

#include "app/run_control.h"
#include "report/formatting.h"
#include "stream/commands.h"
#include "stream/records.h"
#include "stream/stream_input.h"

namespace {

constexpr uint32_t BytesPerSector = 512;

// A header from elsewhere may fill a text field without its zero; the copy
// ends inside the field all the same.
template <size_t FieldSize>
struct FieldText {
    char text[FieldSize + 1];
};

template <size_t FieldSize>
FieldText<FieldSize> boundedText(const char (&field)[FieldSize]) {
    FieldText<FieldSize> copy{};
    std::memcpy(copy.text, field, FieldSize);
    return copy;
}

}  // namespace

void identifyStream() {
    StreamHeader header;
    readStreamHeader(header);

    const auto name = boundedText(header.name);
    const auto description = boundedText(header.description);
    const auto backupDate = boundedText(header.backupDate);
    const auto backupTime = boundedText(header.backupTime);

    // A saturated size field stands for 4 GiB or more; the sector count
    // still holds the true size.
    const double sizeBytes = header.sizeBytes == SaturatedSizeBytes
                                 ? static_cast<double>(header.sectorCount) * BytesPerSector
                                 : static_cast<double>(header.sizeBytes);

    std::fprintf(stderr, "KALVORN Header Partition Information\n");
    std::fprintf(stderr, "   Partition Number ....... %u\n", static_cast<unsigned>(header.partitionNumber));
    std::fprintf(stderr, "   Area ................... %s\n", areaName(header.area));
    std::fprintf(stderr, "   Label .................. %s\n", name.text);
    // The letter goes out as the byte the header holds, a zero byte included.
    std::fprintf(stderr, "   Drive letter (if any)... %c\n", header.driveLetter);
    std::fprintf(stderr, "   Description ............ %s\n", description.text);
    std::fprintf(stderr, "   Sectors per Track ...... %u\n", static_cast<unsigned>(header.sectorsPerTrack));
    std::fprintf(stderr, "   Sectors in Partition.... %u\n", static_cast<unsigned>(header.sectorCount));
    std::fprintf(stderr, "   Size ................... %s bytes\n", formatGroupedNumber(sizeBytes, 11));
    std::fprintf(stderr, "   Backed up on............ %s at %s\n", backupDate.text, backupTime.text);
    endProcess(ReturnCode);
}
