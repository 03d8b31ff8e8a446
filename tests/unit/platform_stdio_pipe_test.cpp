// A pipe on the stream's handle is widened at its first use, so that the two
// ends of a backup or a restore do not wake each other at every record. Each
// case runs in a freshly started child, since the handles are looked at once
// per process.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/os2.h"
#include "tests/unit/child_check.h"

namespace {

constexpr int WidePipeBytes = 1 << 20;

bool mayWidenPipes() {
    if (geteuid() == 0) return true;
    std::ifstream limit("/proc/sys/fs/pipe-max-size");
    long bytes = 0;
    return limit >> bytes && bytes >= WidePipeBytes;
}

void writeIntoPipe() {
    int fds[2];
    CHILD_CHECK(pipe(fds) == 0);
    CHILD_CHECK(fcntl(fds[0], F_GETPIPE_SZ) < WidePipeBytes);
    CHILD_CHECK(dup2(fds[1], STDOUT_FILENO) == STDOUT_FILENO);
    ULONG actual = 0;
    CHILD_CHECK(DosWrite(StdoutHandle, "record", 6, &actual) == NO_ERROR && actual == 6);
    CHILD_CHECK(fcntl(fds[0], F_GETPIPE_SZ) >= WidePipeBytes);
    char bytes[6] = {};
    CHILD_CHECK(read(fds[0], bytes, sizeof bytes) == 6);
    _exit(0);
}

void readFromPipe() {
    int fds[2];
    CHILD_CHECK(pipe(fds) == 0);
    CHILD_CHECK(write(fds[1], "record", 6) == 6);
    close(fds[1]);
    CHILD_CHECK(dup2(fds[0], STDIN_FILENO) == STDIN_FILENO);
    char bytes[8] = {};
    ULONG actual = 0;
    CHILD_CHECK(DosRead(StdinHandle, bytes, sizeof bytes, &actual) == NO_ERROR && actual == 6);
    CHILD_CHECK(fcntl(STDIN_FILENO, F_GETPIPE_SZ) >= WidePipeBytes);
    _exit(0);
}

class StandardHandlePipeDeathTest : public testing::Test {
protected:
    void SetUp() override {
        style = GTEST_FLAG_GET(death_test_style);
        if (!mayWidenPipes()) GTEST_SKIP() << "this user may not grow a pipe to " << WidePipeBytes << " bytes";
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
    void TearDown() override { GTEST_FLAG_SET(death_test_style, style); }

private:
    std::string style;
};

TEST_F(StandardHandlePipeDeathTest, PipeOnStandardOutputIsWidenedByTheFirstWrite) {
    EXPECT_EXIT(writeIntoPipe(), testing::ExitedWithCode(0), "");
}

TEST_F(StandardHandlePipeDeathTest, PipeOnStandardInputIsWidenedByTheFirstRead) {
    EXPECT_EXIT(readFromPipe(), testing::ExitedWithCode(0), "");
}

}  // namespace
