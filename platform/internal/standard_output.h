// Track reads passed on to a pipe on standard output without passing
// through memory: the pieces are spliced from the disk into a private pipe
// and from there on to standard output. Private to platform/.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/os2.h"

namespace platform {

// A track read of `length` bytes at `offset` of `diskFd` into `destination`,
// after the request has passed every check. False when the bytes are to be
// read into memory as usual; true when this took the read, with its result
// in *rc.
bool spliceTrackRead(int diskFd, off_t offset, size_t length, uint8_t* destination, APIRET* rc);

// Before a track read that lands in memory: the bytes still waiting in the
// private pipe for that part of the buffer are put there first.
void settleTrackBuffer(const uint8_t* destination, size_t length);

// Before a disk is written or closed: the bytes a splice brought from a
// disk past the piece it read, which no read has taken yet, are dropped, so
// that no later read takes them in place of what the disk holds then.
void dropDiskBytesAhead();

// DosWrite of `length` bytes on standard output. False when the write is
// to be done as usual; true when this did it, with its result in *rc and
// the bytes written in *written.
bool writeStandardOutput(const uint8_t* bytes, ULONG length, ULONG* written, APIRET* rc);

// Everything still held back goes out, and no page of a disk stays
// referenced from standard output's pipe: before the output is flushed,
// closed or the process ends.
APIRET finishStandardOutput();

// Widens a pipe on standard input (0) or output (1), once.
void widenIfPipe(int fd);

}  // namespace platform
