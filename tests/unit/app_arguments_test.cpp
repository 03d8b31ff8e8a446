// The number of a keyword form: what matches, what value it gives, and what
// counts as out of range.
#include <gtest/gtest.h>

#include <string>

#include "app/arguments.h"

namespace {

struct KeywordCase {
    const char* argument;
    const char* keyword;
    bool matches;
    unsigned long value;  // checked only when it matches in range
    bool outOfRange;      // checked only when it matches
};

std::ostream& operator<<(std::ostream& os, const KeywordCase& c) { return os << '"' << c.argument << '"'; }

class KeywordNumber : public testing::TestWithParam<KeywordCase> {};

TEST_P(KeywordNumber, ReadsTheFormAsTheCommandLineMeansIt) {
    const KeywordCase& c = GetParam();
    unsigned long value = 12345;
    bool outOfRange = false;
    const bool matched = readKeywordNumber(c.argument, c.keyword, &value, &outOfRange);
    ASSERT_EQ(matched, c.matches);
    if (!c.matches) return;
    EXPECT_EQ(outOfRange, c.outOfRange);
    if (!c.outOfRange) {
        EXPECT_EQ(value, c.value);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeywordNumber,
    testing::Values(
        KeywordCase{"READ=4", "READ=", true, 4, false},
        // Whatever follows the digits is ignored.
        KeywordCase{"READ=4x", "READ=", true, 4, false}, KeywordCase{"READ=4,5", "READ=", true, 4, false},
        KeywordCase{"READ=0004", "READ=", true, 4, false},
        // No digit after the equals sign: the form does not match at all.
        KeywordCase{"READ=", "READ=", false, 0, false}, KeywordCase{"READ=X", "READ=", false, 0, false},
        KeywordCase{"READ= X", "READ=", false, 0, false}, KeywordCase{"READ=+", "READ=", false, 0, false},
        KeywordCase{"READ=-", "READ=", false, 0, false}, KeywordCase{"READ=- 5", "READ=", false, 0, false},
        KeywordCase{"READ=x4", "READ=", false, 0, false},
        // The sign: '-' negates in 32-bit unsigned arithmetic.
        KeywordCase{"READ=-1", "READ=", true, 4294967295ul, false},
        KeywordCase{"READ=-4294967295", "READ=", true, 1, false}, KeywordCase{"READ=+3", "READ=", true, 3, false},
        // Whole 32-bit values, never folded to 16 bits.
        KeywordCase{"READ=65537", "READ=", true, 65537, false},
        KeywordCase{"READ=4294967295", "READ=", true, 4294967295ul, false},
        KeywordCase{"READ=4294967296", "READ=", true, 0, true},
        KeywordCase{"READ=-4294967296", "READ=", true, 0, true},
        KeywordCase{"READ=99999999999999999999999999", "READ=", true, 0, true},
        // White space after the equals sign is skipped, before the sign too.
        KeywordCase{"READ=  7", "READ=", true, 7, false}, KeywordCase{"READ=\t7", "READ=", true, 7, false},
        KeywordCase{"READ= -2", "READ=", true, 4294967294ul, false},
        // The keyword must stand at the start, exactly as given.
        KeywordCase{"XREAD=4", "READ=", false, 0, false}, KeywordCase{" READ=4", "READ=", false, 0, false},
        KeywordCase{"READ =4", "READ=", false, 0, false}, KeywordCase{"READ4", "READ=", false, 0, false},
        KeywordCase{"read=4", "READ=", false, 0, false}, KeywordCase{"READ=4", "COMPARE=", false, 0, false},
        KeywordCase{"STATUS=0", "STATUS=", true, 0, false}, KeywordCase{"WRITE=12", "WRITE=", true, 12, false}));

}  // namespace
