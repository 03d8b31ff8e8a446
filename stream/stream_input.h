// The backup stream read from standard input, one whole record at a time.
#pragma once

#include "common/run_control.h"
#include "platform/os2.h"
#include "stream/records.h"

// Whether a standard handle is the operator's terminal.
bool isTerminal(HFILE handle);

// Each returns only with a valid header / one whole record; every failure is
// reported and ends the process with 12. The header's reader takes the size
// record of a wide stream too, and answers the stream's form and true sector
// count.
MAY_END_RUN StreamLayout readStreamHeader(StreamHeader& header);
MAY_END_RUN void readStreamRecord(const StreamHeader& header, uint8_t* recordArea);
// The same, but false when an interrupt (see DosHoldInterrupts) came while
// the record was awaited; what had arrived of it is dropped.
MAY_END_RUN bool readStreamRecordUnlessInterrupted(const StreamHeader& header, uint8_t* recordArea);
// Up to `length` bytes, fewer only where the input ends; a failed read is
// reported and ends the process with 12. With `interrupted`, a read that an
// interrupt ended sets it and answers what had arrived.
MAY_END_RUN uint32_t readStreamBytes(uint8_t* area, uint32_t length, bool* interrupted = nullptr);
