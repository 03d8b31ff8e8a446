/*
 * Exercises the checked allocator and the in-place text helpers. The allocator tests write a small
 * machine description whose heapCheck value decides the heap check's outcome, start the platform
 * on it, and then look at the block, lastHeapCheckResult and standard error. The text tests need
 * no machine: they run a helper on a private writable copy and check both the text and where the
 * returned pointer lies.
 */
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/run_control.h"
#include "platform/os2.h"
#include "common/storage.h"
#include "tests/support/harness.h"

namespace {

// The variable has to be set before platformStart, so that the platform starts on this test's
// file. The setting outlives the call, and callers unset it when they finish.
void useMachine(const harness::TempDir& dir, const std::string& json) {
    const std::string path = dir.file("machine.json");
    harness::writeFile(path, json);
    setenv("KALVORN_MACHINE", path.c_str(), 1);
    platformStart();
}

bool allZero(const void* block, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(block);
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

TEST(AllocateChecked, BlocksComeBackZeroFilledEvenWhenStorageIsReused) {
    harness::TempDir dir;
    useMachine(dir, R"({"heapCheck": 2})");
    // The sizes run from a single byte to 1 MiB, with odd ones between, such as 13 + 63 * 512 =
    // 32269, so that zero filling is checked to the last byte of uneven blocks too.
    for (uint32_t size : {1u, 5u, 115u, 512u, 13u + 63u * 512u, 1u << 20}) {
        auto* block = static_cast<uint8_t*>(allocateChecked(size));
        ASSERT_NE(block, nullptr) << size;
        EXPECT_TRUE(allZero(block, size)) << size;
        EXPECT_EQ(lastHeapCheckResult, 2);
        // Without this fill, a reused block could still be zero from the first allocation and the
        // second check would prove nothing.
        std::memset(block, 0xA5, size);
        releaseChecked(block);
        // The allocator may hand the dirty block straight back.
        auto* again = static_cast<uint8_t*>(allocateChecked(size));
        ASSERT_NE(again, nullptr);
        EXPECT_TRUE(allZero(again, size)) << size;
        releaseChecked(again);
    }
    unsetenv("KALVORN_MACHINE");
}

struct HeapCase {
    const char* machine;
    int32_t result;
    const char* message;
};

class DamagedHeap : public testing::TestWithParam<HeapCase> {};

// A bad heap check is not fatal: the caller gets a null pointer and one message, and the result
// stays readable in lastHeapCheckResult. Only a refused allocation ends the process, as the death
// test below shows.
TEST_P(DamagedHeap, ReportsAndGivesNothingWithoutEndingTheRun) {
    const HeapCase& c = GetParam();
    harness::TempDir dir;
    useMachine(dir, c.machine);
    testing::internal::CaptureStderr();
    void* block = allocateChecked(512);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(err, c.message);
    EXPECT_EQ(lastHeapCheckResult, c.result);
    unsetenv("KALVORN_MACHINE");
}

// An unknown code is printed as an unsigned 32-bit number, so -3 reads as 4294967296 - 3 =
// 4294967293, while lastHeapCheckResult keeps -3.
INSTANTIATE_TEST_SUITE_P(
    Results, DamagedHeap,
    testing::Values(HeapCase{R"({"heapCheck": 1})", 1, "KALVORN Corrupt Heap - empty\n"},
                    HeapCase{R"({"heapCheck": -1})", -1, "KALVORN Corrupt Heap - Heap Control Blocks are corrupt\n"},
                    HeapCase{R"({"heapCheck": 7})", 7, "KALVORN Corrupt Heap - Unknown heapcheck() return code, 7\n"},
                    HeapCase{R"({"heapCheck": -3})", -3,
                             "KALVORN Corrupt Heap - Unknown heapcheck() return code, 4294967293\n"}));

#if defined(__SANITIZE_ADDRESS__)
constexpr bool UnderAddressSanitizer = true;
#else
constexpr bool UnderAddressSanitizer = false;
#endif

TEST(AllocateCheckedDeathTest, RefusedAllocationEndsTheRunWith12) {
    if (UnderAddressSanitizer) GTEST_SKIP() << "the sanitizer's allocator aborts instead of refusing";
    harness::TempDir dir;
    useMachine(dir, R"({"heapCheck": 2})");
    // A value other than 12 shows that the exit code does not come from what ReturnCode held
    // before.
    ReturnCode = 4;
    // The block runs in a child process, so the 2 GiB address space limit never binds the test
    // program itself. The request, 3u << 30 = 3221225472 bytes, still fits in 32 unsigned bits.
    EXPECT_EXIT(
        {
            // Room for what runs already, none for a block of 3 GiB.
            rlimit limit{};
            limit.rlim_cur = limit.rlim_max = rlim_t{1} << 31;
            setrlimit(RLIMIT_AS, &limit);
            allocateChecked(3u << 30);
        },
        testing::ExitedWithCode(12), "^KALVORN unable to allocate 3221225472 bytes of storage\n$");
    ReturnCode = 0;
    unsetenv("KALVORN_MACHINE");
}

struct TextCase {
    std::string input;
    std::string expected;
};

// Runs the operation on a copy and reports through sameText whether the result points into it. The
// end is included because an empty result may point at the terminating zero.
std::string applied(char* (*operation)(char*), const std::string& input, bool* sameText) {
    std::vector<char> text(input.begin(), input.end());
    text.push_back('\0');
    char* result = operation(text.data());
    *sameText = result >= text.data() && result <= text.data() + input.size();
    return result;
}

TEST(TextHelpers, TrimTrailingBlanks) {
    // Control characters at the end go as blanks do, but bytes from 0x80 up, such as 0xA0, stay; a
    // comparison on signed char would wrongly take them for values below a blank.
    const TextCase cases[] = {
        {"AB  \t", "AB"},     {"A B", "A B"},       {"   ", ""},         {"", ""},
        {"LABEL\x01", "LABEL"}, {"AB\xA0", "AB\xA0"}, {" AB ", " AB"}, {"A\tB ", "A\tB"},
    };
    for (const TextCase& c : cases) {
        bool same = false;
        EXPECT_EQ(applied(trimTrailingBlanks, c.input, &same), c.expected) << "[" << c.input << "]";
        EXPECT_TRUE(same);
    }
}

TEST(TextHelpers, SkipLeadingBlanksLeavesTheTextAlone) {
    const TextCase cases[] = {
        {"   ", ""}, {"", ""}, {"  x y ", "x y "}, {"\t\nA", "A"}, {"\xA0x", "\xA0x"}, {"12", "12"},
    };
    for (const TextCase& c : cases) {
        std::vector<char> text(c.input.begin(), c.input.end());
        text.push_back('\0');
        const char* result = skipLeadingBlanks(text.data());
        EXPECT_EQ(std::string(result), c.expected) << "[" << c.input << "]";
        EXPECT_EQ(std::string(text.data()), c.input);
        // The result is the same buffer further along: "  x y " has 6 characters and "x y " has 4,
        // so the pointer moves by 2.
        EXPECT_EQ(result, text.data() + (c.input.size() - c.expected.size()));
    }
}

TEST(TextHelpers, ReplaceControlCharactersKeepsBlanks) {
    // Only bytes below 0x20 become underscores, one for one, so the length is kept; 0x7F and 0xA0
    // are left as they are.
    const TextCase cases[] = {
        {"A\tB C", "A_B C"}, {"\x1F", "_"}, {"\x01X\x02", "_X_"}, {"\xA0\x7F", "\xA0\x7F"}, {" ", " "}, {"", ""},
    };
    for (const TextCase& c : cases) {
        bool same = false;
        EXPECT_EQ(applied(replaceControlCharacters, c.input, &same), c.expected) << "[" << c.input << "]";
        EXPECT_TRUE(same);
    }
}

}  // namespace
