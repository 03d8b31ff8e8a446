// Write-back and read-ahead started without waiting for them. Private to platform/.
#pragma once

#include <cstdint>

namespace platform {

// Asks the device to start writing bytes [from, to) of descriptor fd, which
// are written but not yet on their way; returns at once. Errors are left to
// the flush that follows, which waits for the device and reports.
void startWriteBack(int fd, uint64_t from, uint64_t to);

// Asks the device to start reading bytes [from, to) of descriptor fd into
// the page cache; returns at once.
void startReadAhead(int fd, uint64_t from, uint64_t to);

// Returns when every range handed over so far has been passed to the device;
// a descriptor must not be closed before, or a later file could take its
// number and be written back in its place.
void finishWriteBack();

}  // namespace platform
