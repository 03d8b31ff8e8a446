// Standard output of a stream whose sectors only pass through the process.
//
// Into a regular file, records are gathered and written a few hundred
// kilobytes at a time: the file system takes one large write much faster
// than many of one track each. What has been written is handed to the
// device every few megabytes, so that the flush at the end of the stream,
// which waits until the file is on the device, finds little left to write.
//
// Into a pipe, the sectors are spliced; into a character device too, which
// either takes them as they come (/dev/null) or refuses the first splice and
// is then written to from memory. Written
// to a pipe, every byte is copied three times (disk cache to buffer, buffer
// to a fresh pipe page, pipe to the reader), and the pipe's write path,
// which fills a new page per 4 KiB under the pipe's lock, is what limits the
// run. Spliced, the pipe holds references to the disk's cached pages and the
// reader's copy is the only one.
//
// A piece is spliced from the disk into a private data pipe when it is read,
// so that a failing piece fails at its read as before. Each splice from the
// disk also asks for the bytes after the piece, up to SpareBytes: the reads
// of a stream go on where the last one ended, and a read that finds its
// bytes at the front of those spare ones takes them without a system call.
// Spare bytes no read asks for are read out and dropped; a piece that
// cannot be read still fails at its own read, since the spare ones stop at
// the first byte the disk cannot give. The write of the
// record then puts its head and moves its pieces on: to standard output
// directly, or, when standard output's pipe is wide enough, into a second
// private pipe that goes on to standard output every few records. No head
// goes anywhere before its pieces have been read.
//
// The bytes the pipe holds are references, not copies: a change to the disk
// made while they wait shows in the stream. So the last pipe-full of the
// area's reads goes by copy, and before the output is flushed the reader
// must have taken every spliced byte.
#include "standard_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "machine_state.h"
#include "write_behind.h"

namespace platform {

namespace {

// The default pipe of 64 KiB holds two tracks, so the two ends of the stream
// would wake each other at every record; with room for dozens of records both
// sides keep running. An unprivileged user may grow a pipe up to this size.
constexpr int WidePipeBytes = 1 << 20;
constexpr uint64_t PageBytes = 4096;
// Records that go on to a wide pipe together. Into a narrower pipe batches
// make the two ends take turns, so there each record goes by itself.
constexpr unsigned RecordsPerBatch = 16;
constexpr size_t MaxPendingPieces = 16;
// How far past a piece a splice from the disk reaches (see above).
constexpr size_t SpareBytes = 256 * 1024;
// What a regular file on standard output is written in: 16 records of 63
// sectors in one write.
constexpr size_t GatherBytes = 512 * 1024;
// How much of a regular file is written before it is handed to the device.
constexpr uint64_t FileBehindBytes = 16 << 20;

enum class Route {
    Undecided,  // no read of the area has asked yet
    Memory,     // each write goes out as it comes: no pipe, or splicing is not possible
    File,       // a regular file: writes gathered in memory
    OneByOne,   // each record spliced on to standard output by itself
    Batched,    // records gathered in the batch pipe
};

struct Piece {
    uint8_t* at;  // where in the area the bytes belong
    size_t length;
};

struct State {
    uint8_t* areaBegin = nullptr;
    uint8_t* areaEnd = nullptr;
    uint64_t total = 0;      // bytes the area's reads will ask for in all
    uint64_t requested = 0;  // asked for so far
    Route route = Route::Undecided;
    bool outputTakesSplice = true;  // false after EINVAL from splicing to it
    int data[2] = {-1, -1};         // pieces read and not yet written, in order
    int batch[2] = {-1, -1};        // whole records waiting to go on together
    Piece pending[MaxPendingPieces] = {};
    size_t pendingCount = 0;
    // Bytes after the pending pieces in the data pipe that no read has asked
    // for yet: spareLength bytes of disk spareFd from byte spareFrom.
    int spareFd = -1;
    off_t spareFrom = 0;
    size_t spareLength = 0;
    uint64_t batchBytes = 0;
    unsigned batchRecords = 0;
    uint64_t outputPipeBytes = 0;
    uint8_t* gathered = nullptr;  // writes waiting for a regular file
    size_t gatheredBytes = 0;
    uint64_t fileHandedTo = 0;  // the file is on its way to the device up to here
    bool spliced = false;             // pages have gone to standard output by reference
    uint64_t copiedSinceSplice = 0;  // bytes copied to standard output after the last splice
};

State S;
// Once per handle and run: standard input (0) and output (1).
bool widenTried[2] = {};

bool isFifo(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

bool openPrivatePipe(int (&ends)[2]) {
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    // A full private pipe is an answer, never a wait: nobody else would empty it.
    fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
    fcntl(ends[1], F_SETPIPE_SZ, WidePipeBytes);
    return true;
}

void decideRoute() {
    S.route = Route::Memory;
    struct stat st {};
    if (fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
        S.gathered = static_cast<uint8_t*>(std::malloc(GatherBytes));
        if (S.gathered == nullptr) return;
        S.route = Route::File;
        const off_t at = lseek(STDOUT_FILENO, 0, SEEK_CUR);
        S.fileHandedTo = at > 0 ? static_cast<uint64_t>(at) / PageBytes * PageBytes : 0;
        return;
    }
    if (S_ISCHR(st.st_mode)) {
        if (openPrivatePipe(S.data)) S.route = Route::OneByOne;
        return;
    }
    if (!S_ISFIFO(st.st_mode)) return;
    widenIfPipe(STDOUT_FILENO);
    const int size = fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
    if (size <= 0 || !openPrivatePipe(S.data)) return;
    S.outputPipeBytes = static_cast<uint64_t>(size);
    S.route = Route::OneByOne;
    if (size >= WidePipeBytes && openPrivatePipe(S.batch)) S.route = Route::Batched;
}

// Reads exactly `length` bytes out of a private pipe that holds them.
void readWhole(int fd, uint8_t* into, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = read(fd, into + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// The pieces waiting in the data pipe go into the area where they belong.
void settlePending() {
    for (size_t i = 0; i < S.pendingCount; ++i) readWhole(S.data[0], S.pending[i].at, S.pending[i].length);
    S.pendingCount = 0;
}

// Empties the data pipe: the pieces go where they belong, the spare bytes
// behind them are dropped.
void settleAll() {
    settlePending();
    static uint8_t drain[64 * 1024];
    while (S.spareLength > 0) {
        const size_t chunk = std::min(S.spareLength, sizeof drain);
        readWhole(S.data[0], drain, chunk);
        S.spareLength -= chunk;
    }
}

bool overlaps(const uint8_t* a, size_t aLength, const uint8_t* b, size_t bLength) {
    return a < b + bLength && b < a + aLength;
}

bool overlapsPending(const uint8_t* bytes, size_t length) {
    for (size_t i = 0; i < S.pendingCount; ++i) {
        if (overlaps(bytes, length, S.pending[i].at, S.pending[i].length)) return true;
    }
    return false;
}

// Waits until standard output can take more; false when it never will.
bool waitForOutput() {
    pollfd p = {STDOUT_FILENO, POLLOUT, 0};
    return poll(&p, 1, -1) >= 0 || errno == EINTR;
}

// Copies bytes to standard output, all of them or up to the failure.
APIRET copyOut(const uint8_t* bytes, size_t length, ULONG* written) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = write(STDOUT_FILENO, bytes + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN && waitForOutput()) continue;
        if (n < 0) {
            *written += static_cast<ULONG>(done);
            return codeFromErrno(errno, Transfer::Write);
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
        S.copiedSinceSplice += static_cast<uint64_t>(n);
    }
    *written += static_cast<ULONG>(done);
    return NO_ERROR;
}

// Moves `length` bytes from the front of a private pipe to standard output:
// by reference where it takes them, else read out and copied.
APIRET moveOut(int from, uint64_t length) {
    while (length > 0 && S.outputTakesSplice) {
        const ssize_t n = splice(from, nullptr, STDOUT_FILENO, nullptr, length, SPLICE_F_MOVE);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN && waitForOutput()) continue;
        if (n < 0 && errno == EINVAL) {
            S.outputTakesSplice = false;
            break;
        }
        if (n < 0) return codeFromErrno(errno, Transfer::Write);
        if (n == 0) return ERROR_WRITE_FAULT;
        length -= static_cast<uint64_t>(n);
        S.spliced = true;
        S.copiedSinceSplice = 0;
    }
    static uint8_t bounce[64 * 1024];
    while (length > 0) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(length, sizeof bounce));
        readWhole(from, bounce, chunk);
        ULONG ignored = 0;
        if (const APIRET rc = copyOut(bounce, chunk, &ignored); rc != NO_ERROR) return rc;
        length -= chunk;
    }
    return NO_ERROR;
}

// Starts the device on the whole pages written since the last start, once
// there are enough of them; write errors are left to the flush.
void handFileBehind() {
    const off_t at = lseek(STDOUT_FILENO, 0, SEEK_CUR);
    if (at < 0) return;
    const uint64_t to = static_cast<uint64_t>(at) / PageBytes * PageBytes;
    if (to < S.fileHandedTo + FileBehindBytes) return;
    startWriteBack(STDOUT_FILENO, S.fileHandedTo, to);
    S.fileHandedTo = to;
}

APIRET sendGathered() {
    const size_t bytes = S.gatheredBytes;
    S.gatheredBytes = 0;
    ULONG ignored = 0;
    if (bytes == 0) return NO_ERROR;
    const APIRET rc = copyOut(S.gathered, bytes, &ignored);
    if (rc == NO_ERROR) handFileBehind();
    return rc;
}

// A write to a regular file: kept until the gathered writes fill the
// buffer. A failure shows at the write that sends them.
APIRET gather(const uint8_t* bytes, size_t length, ULONG* written) {
    if (S.gatheredBytes + length > GatherBytes) {
        if (const APIRET rc = sendGathered(); rc != NO_ERROR) return rc;
    }
    if (length > GatherBytes) return copyOut(bytes, length, written);
    std::memcpy(S.gathered + S.gatheredBytes, bytes, length);
    S.gatheredBytes += length;
    *written = static_cast<ULONG>(length);
    return NO_ERROR;
}

APIRET sendBatch() {
    const uint64_t bytes = S.batchBytes;
    S.batchBytes = 0;
    S.batchRecords = 0;
    if (bytes == 0) return NO_ERROR;
    const int size = fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
    if (size > 0) S.outputPipeBytes = static_cast<uint64_t>(size);
    return moveOut(S.batch[0], bytes);
}

// Bytes from memory into the batch pipe; a full batch pipe goes on first.
APIRET batchFromMemory(const uint8_t* bytes, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = write(S.batch[1], bytes + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            if (const APIRET rc = sendBatch(); rc != NO_ERROR) return rc;
            continue;
        }
        if (n <= 0) return ERROR_WRITE_FAULT;
        done += static_cast<size_t>(n);
        S.batchBytes += static_cast<uint64_t>(n);
    }
    return NO_ERROR;
}

// The front piece of the data pipe into the batch pipe, by reference.
APIRET batchFromData(size_t length) {
    while (length > 0) {
        const ssize_t n = splice(S.data[0], nullptr, S.batch[1], nullptr, length, SPLICE_F_MOVE);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            if (const APIRET rc = sendBatch(); rc != NO_ERROR) return rc;
            continue;
        }
        if (n <= 0) return ERROR_WRITE_FAULT;
        length -= static_cast<size_t>(n);
        S.batchBytes += static_cast<uint64_t>(n);
    }
    return NO_ERROR;
}

// How many pieces from the front of the data pipe the write covers whole, in
// their order, with only memory between them; SIZE_MAX when the write and
// the pieces waiting overlap in any other way.
size_t piecesCovered(const uint8_t* bytes, size_t length) {
    const uint8_t* const end = bytes + length;
    const uint8_t* next = bytes;
    size_t covered = 0;
    while (covered < S.pendingCount) {
        const Piece& p = S.pending[covered];
        if (p.at < next || p.at + p.length > end) break;
        next = p.at + p.length;
        ++covered;
    }
    for (size_t i = covered; i < S.pendingCount; ++i) {
        if (overlaps(bytes, length, S.pending[i].at, S.pending[i].length)) return SIZE_MAX;
    }
    return covered;
}

}  // namespace

void widenIfPipe(int fd) {
    if (fd < 0 || fd > 1 || widenTried[fd]) return;
    widenTried[fd] = true;
    if (!isFifo(fd)) return;
    const int size = fcntl(fd, F_GETPIPE_SZ);
    if (size >= 0 && size < WidePipeBytes) fcntl(fd, F_SETPIPE_SZ, WidePipeBytes);
}

bool spliceTrackRead(int diskFd, off_t offset, size_t length, uint8_t* destination, APIRET* rc) {
    if (length == 0 || destination < S.areaBegin || destination + length > S.areaEnd) return false;
    if (S.route == Route::Undecided) decideRoute();
    if ((S.route != Route::OneByOne && S.route != Route::Batched) || !S.outputTakesSplice) {
        settleAll();
        return false;
    }
    // The last pipe-full and a record go by copy, so that once the reader
    // has them no spliced page is left in standard output's pipe.
    S.requested += length;
    const uint64_t areaBytes = static_cast<uint64_t>(S.areaEnd - S.areaBegin);
    if (S.requested > S.total || S.total - S.requested < S.outputPipeBytes + areaBytes + PageBytes) {
        settleAll();
        return false;
    }
    if (S.pendingCount == MaxPendingPieces || overlapsPending(destination, length)) settlePending();

    size_t done = 0;
    if (S.spareLength > 0 && (diskFd != S.spareFd || offset != S.spareFrom)) settleAll();
    if (S.spareLength > 0) {
        done = std::min(length, S.spareLength);
        S.spareFrom += static_cast<off_t>(done);
        S.spareLength -= done;
    }
    while (done < length) {
        loff_t at = offset + static_cast<off_t>(done);
        const ssize_t n = splice(diskFd, &at, S.data[1], nullptr, length - done + SpareBytes, SPLICE_F_MOVE);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
            done += static_cast<size_t>(n);
            if (done > length) {
                S.spareFd = diskFd;
                S.spareFrom = offset + static_cast<off_t>(length);
                S.spareLength = done - length;
                done = length;
            }
            continue;
        }
        // The piece fails or must be read into memory after all: what of it
        // came through is taken out of the data pipe with the pieces before
        // it, which stay where they belong.
        const int err = errno;
        if (done > 0) S.pending[S.pendingCount++] = {destination, done};
        settlePending();
        if (n < 0 && (err == EAGAIN || err == EINVAL)) {
            if (err == EINVAL) S.route = Route::Memory;  // this disk cannot be spliced from
            return false;
        }
        // Whole records read before it go on now, as they would have.
        if (S.route == Route::Batched) sendBatch();
        *rc = n == 0 ? ERROR_SECTOR_NOT_FOUND : codeFromErrno(err, Transfer::Read);
        return true;
    }
    S.pending[S.pendingCount++] = {destination, length};
    *rc = NO_ERROR;
    return true;
}

void settleTrackBuffer(const uint8_t* destination, size_t length) {
    if (S.pendingCount > 0 && overlapsPending(destination, length)) settlePending();
}

void dropDiskBytesAhead() {
    if (S.spareLength > 0) settleAll();
}

bool writeStandardOutput(const uint8_t* bytes, ULONG length, ULONG* written, APIRET* rc) {
    *written = 0;
    if (S.route == Route::Undecided && S.areaBegin != nullptr) decideRoute();
    if (S.route == Route::File) {
        // Only records are gathered; anything else sends them first, so that
        // a failure shows at a write, and the last write of a stream sends all.
        const bool record = overlaps(bytes, length, S.areaBegin, static_cast<size_t>(S.areaEnd - S.areaBegin));
        *rc = record ? gather(bytes, length, written) : sendGathered();
        return record || *rc != NO_ERROR;
    }
    if (S.pendingCount == 0 && S.batchBytes == 0 && !S.spliced) return false;
    size_t covered = piecesCovered(bytes, length);
    if (covered == SIZE_MAX) {
        settlePending();
        covered = 0;
    }
    if (covered == 0 || S.route != Route::Batched) {
        if ((*rc = sendBatch()) != NO_ERROR) return true;
    }
    const uint8_t* next = bytes;
    const uint8_t* const end = bytes + length;
    *rc = NO_ERROR;
    for (size_t i = 0; i < covered && *rc == NO_ERROR;) {
        // Pieces that touch in the area (a track read in parts) follow each
        // other in the data pipe too, and move on in one splice.
        const Piece& p = S.pending[i];
        size_t length = p.length;
        for (++i; i < covered && S.pending[i].at == p.at + length; ++i) length += S.pending[i].length;
        const size_t before = static_cast<size_t>(p.at - next);
        if (S.route == Route::Batched) {
            *rc = batchFromMemory(next, before);
            if (*rc == NO_ERROR) *rc = batchFromData(length);
        } else {
            ULONG copied = 0;
            *rc = copyOut(next, before, &copied);
            if (*rc == NO_ERROR) *rc = moveOut(S.data[0], length);
        }
        if (*rc == NO_ERROR) next = p.at + length;
    }
    // Pieces not moved for a failure are dropped with the rest of the stream.
    for (size_t i = covered; i < S.pendingCount; ++i) S.pending[i - covered] = S.pending[i];
    S.pendingCount -= covered;
    *written = static_cast<ULONG>(next - bytes);
    if (*rc != NO_ERROR) return true;
    if (covered > 0 && S.route == Route::Batched) {
        *rc = batchFromMemory(next, static_cast<size_t>(end - next));
        *written = length;
        if (*rc == NO_ERROR && ++S.batchRecords >= RecordsPerBatch) *rc = sendBatch();
        return true;
    }
    *rc = copyOut(next, static_cast<size_t>(end - next), written);
    return true;
}

APIRET finishStandardOutput() {
    const APIRET sent = sendGathered();
    if (S.route == Route::File) finishWriteBack();  // before standard output can close
    if (sent != NO_ERROR) return sent;
    settleAll();
    const APIRET rc = sendBatch();
    if (rc != NO_ERROR || !S.spliced) return rc;
    // Everything after the last spliced byte is a copy; once the pipe holds
    // no more than those bytes, the reader has taken every reference.
    for (;;) {
        int unread = 0;
        if (ioctl(STDOUT_FILENO, FIONREAD, &unread) != 0 || static_cast<uint64_t>(unread) <= S.copiedSinceSplice) {
            break;
        }
        pollfd p = {STDOUT_FILENO, 0, 0};
        if (poll(&p, 1, 1) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
    }
    S.spliced = false;
    return NO_ERROR;
}

void forgetStandardHandles() {
    widenTried[0] = false;
    widenTried[1] = false;
    for (const int fd : {S.data[0], S.data[1], S.batch[0], S.batch[1]}) {
        if (fd >= 0) close(fd);
    }
    std::free(S.gathered);
    S = State{};
}

}  // namespace platform

APIRET DosSetPassThroughArea(void* area, ULONG length, uint64_t totalBytes) {
    using platform::S;
    platform::settleAll();
    if (area == nullptr && length > 0) return ERROR_INVALID_PARAMETER;
    S.areaBegin = static_cast<uint8_t*>(area);
    S.areaEnd = S.areaBegin + (area == nullptr ? 0 : length);
    S.total = totalBytes;
    S.requested = 0;
    return NO_ERROR;
}
