// Standard handles and the console key. Each case runs in a child process,
// since it rearranges descriptors 0 and 1 or the controlling terminal.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/os2.h"
#include "tests/unit/child_check.h"
#include "tests/support/harness.h"

namespace {

// Exercises the standard handles and the console key in child processes, since a failed check must
// not upset the test runner. The handle cases call this function, put a pipe or file on descriptor
// 0 or 1 with dup2, make the Dos calls and leave with _exit(0); the parent looks at the exit code
// and, in one case, at the file written. The key cases fork by hand: the child reads keys from a
// pseudo-terminal, the parent types on the master side, and the results come back through a pipe.
void startWithoutDisks() {
    unsetenv("KALVORN_MACHINE");
    setenv("KALVORN_DISKS", "", 1);
    platformStart();
}

void writeToVanishedReader() {
    startWithoutDisks();
    int fds[2];
    CHILD_CHECK(pipe(fds) == 0);
    // With no reader left, a write to the pipe raises SIGPIPE, which by default kills the process.
    // The call must answer with an error code instead.
    close(fds[0]);
    CHILD_CHECK(dup2(fds[1], STDOUT_FILENO) == STDOUT_FILENO);
    // A value the call cannot leave by chance, so the 0 checked below shows that DosWrite sets the
    // count even when it fails.
    ULONG actual = 99;
    const APIRET rc = DosWrite(StdoutHandle, "stream", 6, &actual);
    CHILD_CHECK(rc == ERROR_BROKEN_PIPE);
    CHILD_CHECK(actual == 0);
    _exit(0);
}

TEST(StandardHandlesDeathTest, WriteToAVanishedReaderAnswers109InsteadOfDying) {
    EXPECT_EXIT(writeToVanishedReader(), testing::ExitedWithCode(0), "");
}

void writeAndFlushToFile(const std::string& path) {
    startWithoutDisks();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    CHILD_CHECK(fd >= 0);
    CHILD_CHECK(dup2(fd, STDOUT_FILENO) == STDOUT_FILENO);
    std::string record(13 + 63 * 512, '\0');
    // The pattern runs through all 256 byte values, line ends and zero included, so any
    // translation of the output would show. The parent builds the same bytes again to compare.
    for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<char>(i % 256);
    ULONG actual = 0;
    CHILD_CHECK(DosWrite(StdoutHandle, record.data(), record.size(), &actual) == NO_ERROR);
    CHILD_CHECK(actual == record.size());
    std::printf("tail");  // buffered text goes out with the flush
    CHILD_CHECK(DosResetBuffer(AllHandles) == NO_ERROR);
    struct stat st {};
    // The 13 + 63 * 512 = 32269 bytes of the record and the 4 of "tail" make 32273. The size is
    // right only if the flush also emptied the stdio buffer.
    CHILD_CHECK(stat(path.c_str(), &st) == 0 && st.st_size == static_cast<off_t>(record.size() + 4));
    CHILD_CHECK(DosClose(StdoutHandle) == NO_ERROR);
    // The number stays taken, so nothing opened later lands behind it.
    const int later = open(path.c_str(), O_RDONLY);
    // open takes the lowest free number, so it would get this one if DosClose had merely closed
    // the descriptor.
    CHILD_CHECK(later != STDOUT_FILENO);
    CHILD_CHECK(DosWrite(StdoutHandle, "x", 1, &actual) == NO_ERROR);  // goes nowhere
    _exit(0);
}

TEST(StandardHandlesDeathTest, WritesWholeRecordsFlushesToAFileAndCloses) {
    harness::TempDir dir;
    const std::string path = dir.file("out.kvn");
    EXPECT_EXIT(writeAndFlushToFile(path), testing::ExitedWithCode(0), "");
    std::string expected(13 + 63 * 512, '\0');
    for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>(i % 256);
    // Comparing the whole file also shows that the "x" written after the close did not reach it.
    EXPECT_EQ(harness::readFile(path), expected + "tail");
}

void flushToPipe() {
    startWithoutDisks();
    int fds[2];
    CHILD_CHECK(pipe(fds) == 0);
    CHILD_CHECK(dup2(fds[1], STDOUT_FILENO) == STDOUT_FILENO);
    // The kernel refuses to sync a pipe, as it does /dev/null below, and that refusal must not
    // come out as an error.
    CHILD_CHECK(DosResetBuffer(AllHandles) == NO_ERROR);
    const int null = open("/dev/null", O_WRONLY);
    CHILD_CHECK(dup2(null, STDOUT_FILENO) == STDOUT_FILENO);
    CHILD_CHECK(DosResetBuffer(AllHandles) == NO_ERROR);
    _exit(0);
}

TEST(StandardHandlesDeathTest, FlushOfAPipeOrDeviceIsNoError) {
    EXPECT_EXIT(flushToPipe(), testing::ExitedWithCode(0), "");
}

void readRawInput() {
    startWithoutDisks();
    int fds[2];
    CHILD_CHECK(pipe(fds) == 0);
    // Line ends, a zero, 0x1A and a byte above 127: values that text handling could change or take
    // for the end.
    const char bytes[] = {'\r', '\n', 0, 0x1A, '\x05', '\xFF'};
    CHILD_CHECK(write(fds[1], bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes));
    // Without this the pipe would keep a writer, and the read that expects the end would wait
    // forever.
    close(fds[1]);
    CHILD_CHECK(dup2(fds[0], STDIN_FILENO) == STDIN_FILENO);
    char buffer[115] = {};
    ULONG actual = 0;
    CHILD_CHECK(DosRead(StdinHandle, buffer, 4, &actual) == NO_ERROR && actual == 4);
    CHILD_CHECK(std::memcmp(buffer, bytes, 4) == 0);
    // 115 bytes are asked for and the 2 that remain are returned: a short read is no error. The
    // next one gives NO_ERROR with a count of 0, which is how the end of input is told.
    CHILD_CHECK(DosRead(StdinHandle, buffer, sizeof buffer, &actual) == NO_ERROR && actual == 2);
    CHILD_CHECK(std::memcmp(buffer, bytes + 4, 2) == 0);
    CHILD_CHECK(DosRead(StdinHandle, buffer, sizeof buffer, &actual) == NO_ERROR && actual == 0);
    close(STDIN_FILENO);
    CHILD_CHECK(DosRead(StdinHandle, buffer, sizeof buffer, &actual) == ERROR_INVALID_HANDLE);
    _exit(0);
}

TEST(StandardHandlesDeathTest, ReadsStandardInputAsRawBytesUntilItsEnd) {
    EXPECT_EXIT(readRawInput(), testing::ExitedWithCode(0), "");
}

TEST(StandardHandlesDeathTest, ExitFlushesTheStandardStreamsAndEndsWithTheCode) {
    EXPECT_EXIT(
        {
            std::fputs("said before the end", stderr);
            DosExit(4);
        },
        testing::ExitedWithCode(4), "^said before the end$");
}

void keyWithoutTerminal() {
    startWithoutDisks();
    CHILD_CHECK(setsid() > 0);  // a new session has no controlling terminal
    // No terminal gives -1, distinct from the 0 that stands for a key without a character.
    CHILD_CHECK(readConsoleKey() == -1);
    _exit(0);
}

TEST(ConsoleKeyDeathTest, WithoutATerminalThereIsNoKey) {
    EXPECT_EXIT(keyWithoutTerminal(), testing::ExitedWithCode(0), "");
}

// ---- Keys on a pseudo-terminal that is the child's controlling terminal

class PseudoTerminal : public testing::Test {
protected:
    void SetUp() override {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        slaveName = ptsname(master);
        ASSERT_EQ(pipe(results), 0);
    }
    void TearDown() override {
        // Still positive only if the test has not reaped the child itself. This ends a child that
        // is waiting for a key nobody will type.
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        close(master);
        close(results[0]);
    }

    // The child reads `keys` keys from its terminal and reports each code and
    // whether echo and line mode were back after it.
    void startReader(int keys) {
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(results[0]);
            // The order matters: only a session leader without a controlling terminal gains one by
            // opening it.
            setsid();
            const int tty = open(slaveName.c_str(), O_RDWR);  // becomes the controlling terminal
            if (tty < 0) _exit(3);
            startWithoutDisks();
            for (int i = 0; i < keys; ++i) {
                const int key = readConsoleKey();
                termios after {};
                tcgetattr(tty, &after);
                const int restored = (after.c_lflag & ECHO) && (after.c_lflag & ICANON) ? 1 : 0;
                const int report[2] = {key, restored};
                if (write(results[1], report, sizeof report) != sizeof report) _exit(4);
            }
            _exit(0);
        }
        // The child now holds the only write end, so if it dies early, nextReport sees the end of
        // the pipe at once and need not wait out its timeout.
        close(results[1]);
        // This side is kept open to watch the terminal's settings, also after the child has ended.
        slave = open(slaveName.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
    }

    // Waits until the child has put the terminal into raw mode.
    bool waitForRawMode() {
        // 500 tries, 10 ms apart, give the child about five seconds.
        for (int i = 0; i < 500; ++i) {
            termios now {};
            if (tcgetattr(slave, &now) == 0 && (now.c_lflag & ICANON) == 0 && (now.c_lflag & ECHO) == 0) return true;
            usleep(10000);
        }
        return false;
    }

    // Bytes sent before raw mode would be echoed and held back until a line end. The child reports
    // a key only after the terminal is restored, so a test must take each report before it types
    // again; the raw mode seen here then belongs to the next key.
    void type(const std::string& bytes) {
        ASSERT_TRUE(waitForRawMode());
        ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    std::pair<int, int> nextReport() {
        // Stays in place on a timeout or a short read, and matches no expected report.
        int report[2] = {-99, -99};
        pollfd p {results[0], POLLIN, 0};
        if (poll(&p, 1, 10000) == 1 && read(results[0], report, sizeof report) == sizeof report) {
            return {report[0], report[1]};
        }
        return {-99, -99};
    }

    int master = -1;
    int slave = -1;
    std::string slaveName;
    int results[2] = {-1, -1};
    pid_t child = -1;
};

TEST_F(PseudoTerminal, OneKeyWithoutEnterAndTheTerminalRestored) {
    startReader(3);
    type("p");
    EXPECT_EQ(nextReport(), std::make_pair(int{'p'}, 1));
    type("P");
    EXPECT_EQ(nextReport(), std::make_pair(int{'P'}, 1));
    type("\r");
    // Enter arrives as 13, so the usual translation of carriage return to newline (10) must be off
    // while a key is read.
    EXPECT_EQ(nextReport(), std::make_pair(13, 1));
}

TEST_F(PseudoTerminal, EscapeSequenceIsOneKeyWithoutCharacterAndIsConsumed) {
    startReader(3);
    type("\x1b[A");
    EXPECT_EQ(nextReport(), std::make_pair(0, 1));
    // Five bytes, against three for the arrow key above: the whole sequence must be consumed,
    // whatever its length.
    type("\x1b[15~");  // F5
    EXPECT_EQ(nextReport(), std::make_pair(0, 1));
    type("q");  // what follows is the next key, not the rest of the sequence
    EXPECT_EQ(nextReport(), std::make_pair(int{'q'}, 1));
}

TEST_F(PseudoTerminal, EscapeAloneIs27) {
    startReader(2);
    type("\x1b");
    // The same byte also begins a sequence, so the reader must stop waiting for more when nothing
    // follows.
    EXPECT_EQ(nextReport(), std::make_pair(27, 1));
    type("x");
    EXPECT_EQ(nextReport(), std::make_pair(int{'x'}, 1));
}

TEST_F(PseudoTerminal, SignalWhileWaitingRestoresTheTerminal) {
    startReader(1);
    // Makes sure that the signal arrives while the terminal is changed; sent earlier, it would
    // prove nothing.
    ASSERT_TRUE(waitForRawMode());
    kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Already reaped, so TearDown must not signal this number again.
    child = -1;
    // The child must still die of the signal, not exit normally after putting the settings back.
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    termios after {};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_TRUE(after.c_lflag & ECHO);
    EXPECT_TRUE(after.c_lflag & ICANON);
}

}  // namespace
