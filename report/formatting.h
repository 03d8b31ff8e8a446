// Grouped numbers, dates and times.
#pragma once

#include <cstdint>

// Digits with commas between groups of three and no blanks around them;
// callers that print it in columns pad it themselves. The text lives in one
// area that the next call overwrites.
char* formatGroupedNumber(double value);

// The same text in a value of its own, for a line that shows several.
struct GroupedNumber {
    char text[32];
};
GroupedNumber groupedNumber(uint64_t value);

// The present date (8 characters) and time (5 characters) in the country's
// order and separators; written to the caller's area and returned in an
// area of the formatter's own.
char* formatDateText(char* text);
char* formatTimeText(char* text);
