// The date and time, and the country's date order and separators: from the
// simulated machine when it names them, else local time and the C library's
// LC_TIME locale.
#include <langinfo.h>

#include <clocale>
#include <cstring>
#include <ctime>

#include "machine_state.h"

namespace platform {

namespace {

// Turns strftime format strings into a date order and separators, and answers the DOS-style clock
// and country queries. A format is scanned into a FormatShape, and the positions of day, month and
// year in it decide the order code. Each query looks first in TheMachine for a value set there and
// falls back to the host only when it is absent. The one state kept here is whether the locale has
// been chosen.
enum class Field { None, Day, Month, Year, Hour, Minute, Other };

Field fieldOf(char conversion) {
    switch (conversion) {
        case 'd': case 'e':
            return Field::Day;
        case 'm': case 'b': case 'B': case 'h':
            return Field::Month;
        case 'y': case 'Y': case 'C': case 'G': case 'g':
            return Field::Year;
        case 'H': case 'I': case 'k': case 'l':
            return Field::Hour;
        case 'M':
            return Field::Minute;
        default:
            return Field::Other;
    }
}

// The fields of a strftime format in order, and the first literal character
// that follows the first field of interest.
struct FormatShape {
    // Entries from `fields` on hold no scanned field, so readers stop at `fields`.
    Field order[8] = {};
    unsigned fields = 0;
    char separator = 0;
    bool separatorSeen = false;
};

// Adds to `shape` rather than resetting it, so a composite conversion can be scanned by recursion
// in the middle of a format. Literals before the first known field are passed over: in "%a
// %d.%m.%Y" the space after %a is skipped, because %a counts as Other, and the separator becomes
// the dot.
void scanFormat(const char* format, FormatShape& shape) {
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            if (shape.fields > 0 && !shape.separatorSeen) {
                shape.separatorSeen = true;
                // A separator outside ASCII cannot be held in one byte.
                shape.separator = static_cast<unsigned char>(*p) < 0x80 ? *p : 0;
            }
            continue;
        }
        ++p;
        while (*p != '\0' && std::strchr("-_0^#", *p) != nullptr) ++p;
        while (*p >= '0' && *p <= '9') ++p;
        if (*p == 'E' || *p == 'O') ++p;
        // A format ending inside a conversion stops here; the loop's own increment would otherwise
        // step past the terminator.
        if (*p == '\0') break;
        if (*p == 'D') {
            scanFormat("%m/%d/%y", shape);
        } else if (*p == 'F') {
            scanFormat("%Y-%m-%d", shape);
        } else if (*p == 'T' || *p == 'R') {
            // Seconds are dropped from %T because the caller takes only the separator from a time
            // format.
            scanFormat("%H:%M", shape);
        } else if (*p == '%') {
            continue;
        } else {
            const Field f = fieldOf(*p);
            if (f != Field::Other && shape.fields < 8) shape.order[shape.fields++] = f;
        }
    }
}

// A missing field yields `fields`, which is larger than any real index, so it sorts after every
// field that is present.
unsigned firstIndex(const FormatShape& shape, Field f) {
    for (unsigned i = 0; i < shape.fields; ++i) {
        if (shape.order[i] == f) return i;
    }
    return shape.fields;
}

}  // namespace

// "%d.%m.%Y" gives day 0, month 1, year 2, hence order 1 and a dot; "%Y-%m-%d" gives order 2;
// "%m/%d/%Y" gives order 0, as does a format with no fields at all.
Machine::Country countryFromFormats(const char* dateFormat, const char* timeFormat) {
    Machine::Country country;
    FormatShape date;
    scanFormat(dateFormat, date);
    const unsigned day = firstIndex(date, Field::Day);
    const unsigned month = firstIndex(date, Field::Month);
    const unsigned year = firstIndex(date, Field::Year);
    if (year < day && year < month) {
        country.dateFormat = 2;
    } else if (day < month) {
        country.dateFormat = 1;
    } else {
        country.dateFormat = 0;
    }
    // Zero means no usable separator was found; the value a new Country starts with then stays.
    if (date.separator != 0) country.dateSeparator = std::string(1, date.separator);

    FormatShape time;
    scanFormat(timeFormat, time);
    if (time.separator != 0) country.timeSeparator = std::string(1, time.separator);
    return country;
}

}  // namespace platform

namespace {

platform::Machine::Country hostCountry() {
    // The locale is set once per process, and before nl_langinfo, which reads whatever locale is
    // current.
    static bool localeChosen = false;
    if (!localeChosen) {
        std::setlocale(LC_TIME, "");
        localeChosen = true;
    }
    return platform::countryFromFormats(nl_langinfo(D_FMT), nl_langinfo(T_FMT));
}

}  // namespace

APIRET DosGetDateTime(DATETIME* dateTime) {
    if (dateTime == nullptr) return ERROR_INVALID_PARAMETER;
    if (platform::TheMachine.clock) {
        *dateTime = *platform::TheMachine.clock;
        return NO_ERROR;
    }
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local {};
    localtime_r(&now.tv_sec, &local);
    DATETIME dt {};
    dt.hours = static_cast<UCHAR>(local.tm_hour);
    dt.minutes = static_cast<UCHAR>(local.tm_min);
    // tm_sec can be 60 in a leap second, which is reported as 59.
    dt.seconds = static_cast<UCHAR>(local.tm_sec > 59 ? 59 : local.tm_sec);
    dt.hundredths = static_cast<UCHAR>(now.tv_nsec / 10000000);
    dt.day = static_cast<UCHAR>(local.tm_mday);
    dt.month = static_cast<UCHAR>(local.tm_mon + 1);
    dt.year = static_cast<USHORT>(local.tm_year + 1900);
    // tm_gmtoff counts seconds east, hence the sign change: 3600 becomes -60 and -18000 becomes
    // 300.
    dt.timezone = static_cast<int16_t>(-local.tm_gmtoff / 60);  // minutes west of Greenwich
    dt.weekday = static_cast<UCHAR>(local.tm_wday);
    *dateTime = dt;
    return NO_ERROR;
}

APIRET DosQueryCtryInfo(ULONG length, const COUNTRYCODE* /*code*/, COUNTRYINFO* info, ULONG* lengthOut) {
    if (info == nullptr) return ERROR_INVALID_PARAMETER;
    const platform::Machine::Country country =
        platform::TheMachine.country ? *platform::TheMachine.country : hostCountry();
    COUNTRYINFO full {};
    full.country = 1;
    full.codepage = 437;
    full.fsDateFmt = country.dateFormat;
    std::strcpy(full.szCurrency, "$");
    std::strcpy(full.szThousandsSeparator, ",");
    std::strcpy(full.szDecimal, ".");
    full.szDateSeparator[0] = country.dateSeparator.empty() ? '\0' : country.dateSeparator[0];
    full.szTimeSeparator[0] = country.timeSeparator.empty() ? '\0' : country.timeSeparator[0];
    full.cDecimalPlace = 2;
    full.fsTimeFmt = 1;  // 24-hour clock
    std::strcpy(full.szDataSeparator, ",");
    // A short buffer gets the leading part of the structure and still NO_ERROR; `lengthOut` tells
    // how much was copied.
    const ULONG copied = length < sizeof full ? length : static_cast<ULONG>(sizeof full);
    std::memcpy(info, &full, copied);
    if (lengthOut) *lengthOut = copied;
    return NO_ERROR;
}
