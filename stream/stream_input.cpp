#include "stream/stream_input.h"

#include <cstdio>

#include "common/run_control.h"
#include "platform/os2.h"

namespace {

// Reads until `length` bytes have arrived or the input ends; a pipe may hand
// a record over in pieces. Answers the bytes read; a failed read is reported
// with the caller's message and ends the run.
MAY_END_RUN uint32_t readFully(uint8_t* area, uint32_t length, const char* failureMessage) {
    uint32_t arrived = 0;
    while (arrived < length) {
        ULONG actual = 0;
        const APIRET rc = DosRead(StdinHandle, area + arrived, length - arrived, &actual);
        if (rc != NO_ERROR) {
            std::fprintf(stderr, failureMessage, static_cast<unsigned>(rc));
            endProcess(ExitFatal);
        }
        if (actual == 0) break;
        arrived += actual;
    }
    return arrived;
}

constexpr const char* HeaderReadFailed = "KALVORN Read from stdin failed, unable to continue, DosRead=%u\n";
constexpr const char* RecordReadFailed = "KALVORN read fom stdin failed, unable to continue, DosRead=%u\n";

// Reads a piece of a record that must arrive whole.
MAY_END_RUN void readRecordPiece(uint8_t* area, uint32_t length) {
    if (readFully(area, length, RecordReadFailed) < length) {
        std::fprintf(stderr, "KALVORN read fom stdin broken, terminating\n");
        endProcess(ExitFatal);
    }
}

}  // namespace

bool isTerminal(HFILE handle) {
    ULONG type = 0;
    ULONG attribute = 0;
    return DosQueryHType(handle, &type, &attribute) == NO_ERROR && type == HANDTYPE_DEVICE &&
           (attribute & DAW_CONSOLE) == DAW_CONSOLE;
}

void readStreamHeader(StreamHeader& header) {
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
    if (head.recordId != StreamHeaderId || head.recordLength != StreamHeaderLength) {
        std::fprintf(stderr, "KALVORN failed, Header from stdin is not valid\n");
        endProcess(ExitFatal);
    }
}

void readStreamRecord(const StreamHeader& header, uint8_t* recordArea) {
    readRecordPiece(recordArea, RecordHeadLength);

    const uint32_t recordLength = decodeRecordHead(recordArea).recordLength;
    if (recordLength < RecordHeadLength || recordLength > header.dataRecordLength) {
        std::fprintf(stderr, "KALVORN invalid record (Size=%u) in stdin, unable to continue\n",
                     static_cast<unsigned>(recordLength));
        endProcess(ExitFatal);
    }
    readRecordPiece(recordArea + RecordHeadLength, recordLength - RecordHeadLength);
}
