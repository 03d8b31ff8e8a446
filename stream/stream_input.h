// The backup stream read from standard input, one whole record at a time.
#pragma once

#include "stream/records.h"

// Each returns only with a valid header / one whole record; every failure is
// reported and ends the process with 12.
void readStreamHeader(StreamHeader& header);
void readStreamRecord(const StreamHeader& header, uint8_t* recordArea);
