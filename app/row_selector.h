// The partition a command names after its keyword: its number, or what the
// host calls it, so that a row can be named by something that does not
// shift when a disk is plugged in.
#pragma once

#include "common/run_control.h"

// Whether a selection of 0 stands for every row (STATUS=0) or is refused.
enum class ZeroRow { Refused, MeansAll };

// Reads "KEYWORD=value" from the upper-cased `argument`, whose text as
// typed is `typed` (the same length). The value is a number as
// readKeywordNumber reads it; a path to a partition's device node
// (anything with a '/', symlinks followed); PARTUUID=uuid in any case; or
// LABEL=label exactly as typed. False when the argument is not the keyword
// with such a value. A number that names no row, or a name that names no
// row or more than one, is refused with one line and ends the run with 12
// before anything is read or written. Otherwise true with the row's number
// (0 for STATUS=0).
MAY_END_RUN bool selectPartition(const char* argument, const char* typed, const char* keywordWithEquals,
                                 ZeroRow zero, unsigned* number);
