// Standard input and output as OS/2 file handles: raw, unbuffered, one
// system call per request, errors as return codes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "fuzz_hooks.h"
#include "machine_state.h"
#include "standard_output.h"

using platform::widenIfPipe;

namespace {

bool isStandardHandle(HFILE handle) { return handle <= 2; }

// fsync of a descriptor that stands for a regular file; pipes and
// terminals hold nothing to flush.
APIRET syncIfFile(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return platform::codeFromErrno(errno, platform::Transfer::Write);
    if (!S_ISREG(st.st_mode)) return NO_ERROR;
    if (fsync(fd) != 0 && errno != EINVAL) return platform::codeFromErrno(errno, platform::Transfer::Write);
    return NO_ERROR;
}

}  // namespace

APIRET DosRead(HFILE handle, void* buffer, ULONG length, ULONG* actual) {
    if (actual) *actual = 0;
    if (handle != StdinHandle) return ERROR_INVALID_HANDLE;
#ifdef KALVORN_FUZZ
    if (APIRET rc = NO_ERROR; platform::fuzz::readStandardInput(buffer, length, actual, &rc)) return rc;
#endif
    if (buffer == nullptr && length > 0) return ERROR_INVALID_PARAMETER;
    widenIfPipe(STDIN_FILENO);
    ssize_t n;
    for (;;) {
        if (DosInterrupted()) return ERROR_INTERRUPT;
        n = read(static_cast<int>(handle), buffer, length);
        if (n >= 0 || errno != EINTR) break;
    }
    if (n < 0) return platform::codeFromErrno(errno, platform::Transfer::Read);
    if (actual) *actual = static_cast<ULONG>(n);
    return NO_ERROR;
}

APIRET DosWrite(HFILE handle, const void* buffer, ULONG length, ULONG* actual) {
    if (actual) *actual = 0;
    if (handle != StdoutHandle && handle != 2) return ERROR_INVALID_HANDLE;
    if (buffer == nullptr && length > 0) return ERROR_INVALID_PARAMETER;
    if (handle == StdoutHandle) {
        widenIfPipe(STDOUT_FILENO);
        ULONG moved = 0;
        APIRET rc = NO_ERROR;
        if (platform::writeStandardOutput(static_cast<const uint8_t*>(buffer), length, &moved, &rc)) {
            if (actual) *actual = moved;
            return rc;
        }
    }
    // A pipe takes a large write in pieces; like the handles this stands in
    // for, the call returns when all has gone or the reader has gone away,
    // so that a vanished reader is told by its code and not by a count.
    const char* next = static_cast<const char*>(buffer);
    ULONG written = 0;
    while (written < length) {
        const ssize_t n = write(static_cast<int>(handle), next + written, length - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (actual) *actual = written;
            return platform::codeFromErrno(errno, platform::Transfer::Write);
        }
        if (n == 0) break;
        written += static_cast<ULONG>(n);
    }
    if (actual) *actual = written;
    return NO_ERROR;
}

APIRET DosResetBuffer(HFILE handle) {
    if (handle != AllHandles && handle != StdoutHandle) return ERROR_INVALID_HANDLE;
    if (const APIRET rc = platform::finishStandardOutput(); rc != NO_ERROR) return rc;
    // A write of the stream's buffer that failed earlier left its mark on
    // the stream, though this flush may have nothing left to write.
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        return errno != 0 ? platform::codeFromErrno(errno, platform::Transfer::Write) : ERROR_WRITE_FAULT;
    }
    return syncIfFile(STDOUT_FILENO);
}

APIRET DosClose(HFILE handle) {
    if (!isStandardHandle(handle)) return ERROR_INVALID_HANDLE;
    const int fd = static_cast<int>(handle);
    if (fd == STDOUT_FILENO) {
        platform::finishStandardOutput();
        std::fflush(stdout);
    }
    if (fd == 2) std::fflush(stderr);
    // The number stays taken by /dev/null, so that no disk opened later can
    // end up behind a standard stream.
    const int placeholder = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    const int result = close(fd);
    const int err = errno;
    if (placeholder >= 0) {
        dup2(placeholder, fd);
        close(placeholder);
    }
    if (result != 0 && err != EINTR) return platform::codeFromErrno(err, platform::Transfer::Write);
    return NO_ERROR;
}
