#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/os2.h"
#include "report/formatting.h"
#include "tests/support/harness.h"

namespace {

struct GroupedCase {
    double value;
    const char* text;
};

class GroupedNumber : public testing::TestWithParam<GroupedCase> {};

TEST_P(GroupedNumber, GroupsDigitsInThreesWithoutLeadingBlanks) {
    const GroupedCase& c = GetParam();
    EXPECT_STREQ(formatGroupedNumber(c.value), c.text);
}

INSTANTIATE_TEST_SUITE_P(Values, GroupedNumber,
                         testing::Values(GroupedCase{0, "0"}, GroupedCase{100, "100"}, GroupedCase{999, "999"},
                                         GroupedCase{1000, "1,000"}, GroupedCase{1024, "1,024"},
                                         GroupedCase{999999, "999,999"}, GroupedCase{1000000, "1,000,000"},
                                         GroupedCase{12345678, "12,345,678"},
                                         GroupedCase{1000000000, "1,000,000,000"},
                                         GroupedCase{2147483648.0, "2,147,483,648"},
                                         GroupedCase{4294967295.0, "4,294,967,295"},
                                         // a 2 TiB partition shown from its sector count
                                         GroupedCase{4294967295.0 * 512, "2,199,023,255,040"}));

// Whole numbers take a path of their own; every value must still read as
// "%.0f" prints it, the digits grouped in threes from the right.
TEST(GroupedNumberText, ReadsAsPrintfDoesForWholeAndOtherValues) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {9007199254740993.0, "9,007,199,254,740,992"},  // 2^53 + 1 is not a double
        {18446744073709549568.0, "18,446,744,073,709,549,568"},  // the last double below 2^64
        {18446744073709551616.0, "18,446,744,073,709,551,616"},  // 2^64
        {0.5, "0"},
        {1.5, "2"},
        {2.5, "2"},  // halves round to even
        {999.5, "1,000"},
        {-0.0, "-0"},
        {-1234.0, "-1,234"},
        {-1234567.5, "-1,234,568"},
    };
    for (const auto& c : cases) EXPECT_STREQ(formatGroupedNumber(c.value), c.text) << c.value;

    uint64_t whole = 1;
    for (int i = 0; i < 2000; ++i) {
        whole = whole * 6364136223846793005ULL + 1442695040888963407ULL;
        for (const double value : {static_cast<double>(whole >> (i % 64)), static_cast<double>(whole % 100000) + 0.25,
                                   static_cast<double>(i) * 1000.0 - 1.0}) {
            char printed[64];
            std::snprintf(printed, sizeof printed, "%.0f", value);
            const std::string text = formatGroupedNumber(value);
            std::string digits;
            for (size_t k = 0; k < text.size(); ++k) {
                const size_t fromRight = text.size() - k;
                if (fromRight % 4 == 0 && k > 0) {
                    ASSERT_EQ(text[k], ',') << text;
                } else {
                    digits += text[k];
                }
            }
            ASSERT_EQ(digits, printed) << text;
        }
    }
}

TEST(GroupedNumberArea, NextCallOverwritesThePreviousResult) {
    const char* first = formatGroupedNumber(1000);
    ASSERT_STREQ(first, "1,000");
    const char* second = formatGroupedNumber(5);
    EXPECT_STREQ(second, "5");
    // Both results live in the one area the formatter owns.
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "5");
}

// A simulated machine with a fixed clock and country for the date and time.
void useMachine(const harness::TempDir& dir, const std::string& clock, const std::string& country) {
    const std::string path = dir.file("machine.json");
    harness::writeFile(path, "{ \"clock\": \"" + clock + "\", \"country\": " + country + " }");
    setenv("KALVORN_MACHINE", path.c_str(), 1);
    platformStart();
}

struct ClockCase {
    const char* clock;
    const char* country;
    const char* date;
    const char* time;
};

class ClockText : public testing::TestWithParam<ClockCase> {};

TEST_P(ClockText, FollowsTheCountryOrderAndSeparators) {
    const ClockCase& c = GetParam();
    harness::TempDir dir;
    useMachine(dir, c.clock, c.country);

    // Guard bytes show that nothing is written past the text and its zero.
    char dateCaller[16];
    std::memset(dateCaller, 0x7F, sizeof dateCaller);
    const char* date = formatDateText(dateCaller);
    EXPECT_STREQ(date, c.date);
    EXPECT_STREQ(dateCaller, c.date);
    EXPECT_NE(date, dateCaller);
    for (size_t i = std::strlen(c.date) + 1; i < sizeof dateCaller; ++i) EXPECT_EQ(dateCaller[i], 0x7F) << i;

    char timeCaller[16];
    std::memset(timeCaller, 0x7F, sizeof timeCaller);
    const char* time = formatTimeText(timeCaller);
    EXPECT_STREQ(time, c.time);
    EXPECT_STREQ(timeCaller, c.time);
    for (size_t i = std::strlen(c.time) + 1; i < sizeof timeCaller; ++i) EXPECT_EQ(timeCaller[i], 0x7F) << i;
    unsetenv("KALVORN_MACHINE");
}

INSTANTIATE_TEST_SUITE_P(
    Countries, ClockText,
    testing::Values(
        // month-day-year countries print the day first all the same
        ClockCase{"1994-12-21T09:05:00", R"({"dateFormat": 0, "dateSeparator": "/", "timeSeparator": ":"})",
                  "21/12/94", "09:05"},
        ClockCase{"1994-12-21T09:05:00", R"({"dateFormat": 1, "dateSeparator": ".", "timeSeparator": "."})",
                  "21.12.94", "09.05"},
        ClockCase{"1994-12-21T19:45:59", R"({"dateFormat": 2, "dateSeparator": "-", "timeSeparator": ":"})",
                  "94-12-21", "19:45"},
        // the next century gives 00, 01; midnight gives 00 hours
        ClockCase{"2000-01-05T00:00:00", R"({"dateFormat": 1, "dateSeparator": "/", "timeSeparator": ":"})",
                  "05/01/00", "00:00"},
        ClockCase{"2001-03-04T23:59:00", R"({"dateFormat": 2, "dateSeparator": "/", "timeSeparator": ":"})",
                  "01/03/04", "23:59"},
        // a format code the country table does not know orders like code 0
        ClockCase{"2026-07-09T07:08:00", R"({"dateFormat": 9, "dateSeparator": "-", "timeSeparator": "h"})",
                  "09-07-26", "07h08"}));

}  // namespace
