// A progress line on the operator's terminal that gets out of the way of
// every message: standard error is routed through a stream that wipes the
// line before it writes.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fuzz_hooks.h"
#include "machine_state.h"
#include "platform/os2.h"

namespace {

size_t shownLength = 0;  // characters of the progress line now on screen
bool routed = false;

bool writeAll(const char* bytes, size_t length) {
    while (length > 0) {
        const ssize_t n = write(STDERR_FILENO, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

void wipeLine() {
    if (shownLength == 0) return;
    char blanks[256];
    const size_t width = shownLength < sizeof blanks - 2 ? shownLength : sizeof blanks - 2;
    blanks[0] = '\r';
    std::memset(blanks + 1, ' ', width);
    blanks[width + 1] = '\r';
    writeAll(blanks, width + 2);
    shownLength = 0;
}

ssize_t writeMessage(void*, const char* bytes, size_t length) {
    wipeLine();
    return writeAll(bytes, length) ? static_cast<ssize_t>(length) : -1;
}

bool stderrIsConsole() {
    ULONG type = 0;
    ULONG attribute = 0;
    return DosQueryHType(StderrHandle, &type, &attribute) == NO_ERROR && type == HANDTYPE_DEVICE &&
           (attribute & DAW_CONSOLE) == DAW_CONSOLE;
}

// From the first progress line on, standard error goes through the wiping
// stream; until then, and on anything but a terminal, it is left alone.
bool routeStandardError() {
    if (routed) return true;
    if (!stderrIsConsole()) return false;
    cookie_io_functions_t functions{};
    functions.write = writeMessage;
    FILE* wiping = fopencookie(nullptr, "w", functions);
    if (wiping == nullptr) return false;
    setvbuf(wiping, nullptr, _IONBF, 0);
    std::fflush(stderr);
    stderr = wiping;
    routed = true;
    return true;
}

}  // namespace

void platform::forgetConsoleProgress() {
    shownLength = 0;
    routed = false;
}

APIRET DosQueryHType(HFILE handle, ULONG* type, ULONG* attribute) {
    if (type == nullptr || attribute == nullptr) return ERROR_INVALID_PARAMETER;
    *type = HANDTYPE_FILE;
    *attribute = 0;
#ifdef KALVORN_FUZZ
    if (handle == StdinHandle && platform::fuzz::standardInputFromMemory()) {
        *type = HANDTYPE_PIPE;
        return NO_ERROR;
    }
#endif
    struct stat info;
    if (fstat(static_cast<int>(handle), &info) != 0) return ERROR_INVALID_HANDLE;
    if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) {
        *type = HANDTYPE_PIPE;
    } else if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) {
        *type = HANDTYPE_DEVICE;
        if (isatty(static_cast<int>(handle))) *attribute = DAW_CONSOLE;
    }
    return NO_ERROR;
}

APIRET DosQuerySysInfo(ULONG first, ULONG last, void* buffer, ULONG length) {
    if (first != QSV_MS_COUNT || last != QSV_MS_COUNT || buffer == nullptr || length < sizeof(ULONG)) {
        return ERROR_INVALID_PARAMETER;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const ULONG ms = static_cast<ULONG>(static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u);
    std::memcpy(buffer, &ms, sizeof ms);
    return NO_ERROR;
}

void showConsoleProgress(const char* text) {
    if (!routeStandardError()) return;
    wipeLine();
    const size_t length = std::strlen(text);
    if (writeAll(text, length) && writeAll("\r", 1)) shownLength = length;
}
