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
