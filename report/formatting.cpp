#include "report/formatting.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/os2.h"
#include "common/storage.h"

namespace {

// Wide enough for any double the program hands over (sizes reach 2^41
// bytes); "%25.0f" keeps the numbers right-aligned in 25 columns.
char groupedWork[48];
constexpr size_t GroupedResultLength = 30;
char groupedResult[GroupedResultLength + 1];

constexpr size_t ClockTextLength = 10;
char dateArea[ClockTextLength];
char timeArea[ClockTextLength];

struct ClockReading {
    DATETIME now;
    ULONG dateFormat;
    char dateSeparator[2];
    char timeSeparator[2];
};

// Reads the clock and the country; a country query that fails leaves the
// month-day-year order with "/" and ":" so the texts keep their length.
ClockReading readClock() {
    ClockReading reading{};
    DosGetDateTime(&reading.now);

    const COUNTRYCODE code{0, 0};
    COUNTRYINFO info{};
    ULONG filled = 0;
    reading.dateFormat = 0;
    reading.dateSeparator[0] = '/';
    reading.timeSeparator[0] = ':';
    if (DosQueryCtryInfo(sizeof info, &code, &info, &filled) == NO_ERROR) {
        reading.dateFormat = info.fsDateFmt;
        reading.dateSeparator[0] = info.szDateSeparator[0];
        reading.timeSeparator[0] = info.szTimeSeparator[0];
    }
    reading.dateSeparator[1] = '\0';
    reading.timeSeparator[1] = '\0';
    return reading;
}

// Two digits whatever the clock says, so a text never outgrows its area.
unsigned twoDigits(unsigned value) { return value % 100; }

// The digits of a whole number from 0 up to 2^64 - 1 exactly as "%.0f"
// prints them, without the floating-point formatter: a restore shows two
// numbers for every record, and the formatter cost it several percent.
// Other values answer nullptr.
const char* wholeNumberDigits(double value) {
    constexpr double TwoTo64 = 18446744073709551616.0;
    if (!(value >= 0 && value < TwoTo64) || std::signbit(value) || value != std::floor(value)) return nullptr;
    auto whole = static_cast<uint64_t>(value);
    char* end = groupedWork + sizeof groupedWork - 1;
    *end = '\0';
    char* first = end;
    do {
        *--first = static_cast<char>('0' + whole % 10);
        whole /= 10;
    } while (whole != 0);
    return first;
}

}  // namespace

char* formatGroupedNumber(double value) {
    const char* digits = wholeNumberDigits(value);
    if (digits == nullptr) {
        std::snprintf(groupedWork, sizeof groupedWork, "%25.0f", value);
        digits = skipLeadingBlanks(groupedWork);
    }

    char grouped[sizeof groupedWork * 2];
    size_t out = 0;
    if (*digits == '-') grouped[out++] = *digits++;
    const size_t digitCount = std::strlen(digits);
    for (size_t i = 0; i < digitCount; ++i) {
        const size_t remaining = digitCount - i;
        if (i > 0 && remaining % 3 == 0) grouped[out++] = ',';
        grouped[out++] = digits[i];
    }
    grouped[out] = '\0';

    const size_t length = out < GroupedResultLength ? out : GroupedResultLength;
    std::memcpy(groupedResult, grouped, length);
    groupedResult[length] = '\0';
    return groupedResult;
}

char* formatDateText(char* text) {
    const ClockReading reading = readClock();
    unsigned year = reading.now.year;
    while (year > 99) year -= 100;

    unsigned first = reading.now.day;
    unsigned last = year;
    if (reading.dateFormat == 2) {
        first = year;
        last = reading.now.day;
    }
    std::snprintf(dateArea, sizeof dateArea, "%02u%s%02u%s%02u", twoDigits(first), reading.dateSeparator,
                  twoDigits(reading.now.month), reading.dateSeparator, twoDigits(last));
    std::strcpy(text, dateArea);
    return dateArea;
}

char* formatTimeText(char* text) {
    const ClockReading reading = readClock();
    std::snprintf(timeArea, sizeof timeArea, "%02u%s%02u", twoDigits(reading.now.hours), reading.timeSeparator,
                  twoDigits(reading.now.minutes));
    std::strcpy(text, timeArea);
    return timeArea;
}

GroupedNumber groupedNumber(uint64_t value) {
    GroupedNumber copy{};
    std::snprintf(copy.text, sizeof copy.text, "%s", formatGroupedNumber(static_cast<double>(value)));
    return copy;
}
