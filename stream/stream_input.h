// The backup stream read from standard input, one whole record at a time.
#pragma once

#include "platform/os2.h"
#include "stream/records.h"

// Whether a standard handle is the operator's terminal.
bool isTerminal(HFILE handle);

// Each returns only with a valid header / one whole record; every failure is
// reported and ends the process with 12.
void readStreamHeader(StreamHeader& header);
void readStreamRecord(const StreamHeader& header, uint8_t* recordArea);
