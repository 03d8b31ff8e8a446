#include "stream/records.h"

const char* areaName(uint8_t area) {
    switch (area) {
    case 1:
        return "Primary";
    case 2:
        return "Extended ";
    case 3:
        return "Logical";
    case 4:
        return "Master Boot Record";
    default:
        return "Unknown";
    }
}

uint64_t headerSizeBytes(const StreamHeader& header) {
    constexpr uint64_t BytesPerSector = 512;
    return header.sizeBytes == SaturatedSizeBytes ? uint64_t{header.sectorCount} * BytesPerSector : header.sizeBytes;
}
