#include "stream/stream_input.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/run_control.h"
#include "platform/os2.h"

namespace {

// Reads until `length` bytes have arrived or the input ends; a pipe may hand
// a record over in pieces. Answers the bytes read; a failed read is reported
// with the caller's message and ends the run. With `interrupted`, a read
// that an interrupt ended sets it and answers what had arrived.
MAY_END_RUN uint32_t readFully(uint8_t* area, uint32_t length, const char* failureMessage,
                               bool* interrupted = nullptr) {
    uint32_t arrived = 0;
    while (arrived < length) {
        ULONG actual = 0;
        const APIRET rc = DosRead(StdinHandle, area + arrived, length - arrived, &actual);
        if (rc == ERROR_INTERRUPT && interrupted != nullptr) {
            *interrupted = true;
            return arrived;
        }
        if (rc != NO_ERROR) {
            std::fprintf(stderr, failureMessage, static_cast<unsigned>(rc));
            endProcess(ExitFatal);
        }
        if (actual == 0) break;
        arrived += actual;
    }
    return arrived;
}

// The head of the first record, read to see whether a size record follows
// a saturated header; when none does, the first record's read starts with
// what arrived of it.
struct PendingHead {
    uint8_t bytes[RecordHeadLength];
    uint32_t length;
};
PendingHead pending = {};

constexpr const char* HeaderReadFailed = "KALVORN Read from stdin failed, unable to continue, DosRead=%u\n";
constexpr const char* RecordReadFailed = "KALVORN read fom stdin failed, unable to continue, DosRead=%u\n";

// Reads a piece of a record that must arrive whole; false when an interrupt
// came first.
MAY_END_RUN bool readRecordPiece(uint8_t* area, uint32_t length, bool* interrupted) {
    const uint32_t arrived = readFully(area, length, RecordReadFailed, interrupted);
    if (interrupted != nullptr && *interrupted) return false;
    if (arrived < length) {
        std::fprintf(stderr, "KALVORN read fom stdin broken, terminating\n");
        endProcess(ExitFatal);
    }
    return true;
}

MAY_END_RUN bool readRecord(const StreamHeader& header, uint8_t* recordArea, bool* interrupted) {
    const uint32_t carried = pending.length;
    std::memcpy(recordArea, pending.bytes, carried);
    pending = {};
    if (!readRecordPiece(recordArea + carried, RecordHeadLength - carried, interrupted)) return false;

    const uint32_t recordLength = decodeRecordHead(recordArea).recordLength;
    if (recordLength < RecordHeadLength || recordLength > header.dataRecordLength) {
        std::fprintf(stderr, "KALVORN invalid record (Size=%u) in stdin, unable to continue\n",
                     static_cast<unsigned>(recordLength));
        endProcess(ExitFatal);
    }
    return readRecordPiece(recordArea + RecordHeadLength, recordLength - RecordHeadLength, interrupted);
}

[[noreturn]] void refuseInvalidHeader() {
    std::fprintf(stderr, "KALVORN failed, Header from stdin is not valid\n");
    endProcess(ExitFatal);
}

}  // namespace

bool isTerminal(HFILE handle) {
    ULONG type = 0;
    ULONG attribute = 0;
    return DosQueryHType(handle, &type, &attribute) == NO_ERROR && type == HANDTYPE_DEVICE &&
           (attribute & DAW_CONSOLE) == DAW_CONSOLE;
}

StreamLayout readStreamHeader(StreamHeader& header) {
    pending = {};
    // A stream does not come from a keyboard; the run would wait there
    // silently for bytes nobody types.
    if (isTerminal(StdinHandle)) {
        std::fprintf(stderr, "KALVORN Standard input is a terminal; feed the stream from a file or a pipe\n");
        endProcess(ExitFatal);
    }
    uint8_t* bytes = reinterpret_cast<uint8_t*>(&header);
    if (readFully(bytes, StreamHeaderLength, HeaderReadFailed) < StreamHeaderLength) {
        std::fprintf(stderr, "KALVORN failed, Header not found in stdin\n");
        endProcess(ExitFatal);
    }
    const RecordHead head = decodeRecordHead(bytes);
    if (head.recordId != StreamHeaderId || head.recordLength != StreamHeaderLength) refuseInvalidHeader();

    // Only a saturated sector count may stand for a wide stream; a narrow
    // one of exactly that many sectors has its first record here instead.
    const StreamLayout narrow = {StreamForm::Narrow, header.sectorCount};
    if (header.sectorCount != SaturatedSectorCount) return narrow;
    pending.length = readFully(pending.bytes, RecordHeadLength, HeaderReadFailed);
    if (pending.length < RecordHeadLength) return narrow;
    const RecordHead next = decodeRecordHead(pending.bytes);
    if (next.recordId != SizeRecordId) return narrow;

    uint8_t size[SizeRecordLength];
    std::memcpy(size, pending.bytes, RecordHeadLength);
    pending = {};
    const uint32_t rest = SizeRecordLength - RecordHeadLength;
    if (next.recordLength != SizeRecordLength || readFully(size + RecordHeadLength, rest, HeaderReadFailed) < rest) {
        refuseInvalidHeader();
    }
    const uint64_t sectorCount = decodeSizeRecord(size);
    // A smaller partition has a narrow stream; this one is not a stream of ours.
    if (sectorCount < WideStreamSectors) refuseInvalidHeader();
    return {StreamForm::Wide, sectorCount};
}

void readStreamRecord(const StreamHeader& header, uint8_t* recordArea) { readRecord(header, recordArea, nullptr); }

bool readStreamRecordUnlessInterrupted(const StreamHeader& header, uint8_t* recordArea) {
    bool interrupted = false;
    return readRecord(header, recordArea, &interrupted);
}

uint32_t readStreamBytes(uint8_t* area, uint32_t length, bool* interrupted) {
    // Bytes the header's reader looked at for a size record come first.
    const uint32_t carried = std::min(pending.length, length);
    std::memcpy(area, pending.bytes, carried);
    std::memmove(pending.bytes, pending.bytes + carried, pending.length - carried);
    pending.length -= carried;
    return carried + readFully(area + carried, length - carried, RecordReadFailed, interrupted);
}
