// What a command names after its keyword: a partition or a disk, by its
// number, or by what the host calls it, so that either can be named by
// something that does not shift when a disk is plugged in.
#pragma once

#include "common/run_control.h"

// Reads the number of a keyword form such as "READ=n" from an upper-cased
// argument. Answers false when the argument does not begin with the keyword
// and its equals sign or no digit follows; otherwise true with the value,
// where a leading '-' negates in unsigned 32-bit arithmetic and *outOfRange
// tells a value too large for 32 bits.
bool readKeywordNumber(const char* argument, const char* keywordWithEquals, unsigned long* value, bool* outOfRange);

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

// Reads "KEYWORD=d" as selectPartition reads it, for a disk: its number as
// STATUS shows it, or a path (anything with a '/'): the path the disk was
// found under (KALVORN_DISKS, the machine file), or any path of the same
// block device (its /dev node, a /dev/disk/by-* link). A number or a path
// that names no disk is refused with one line and ends the run with 12.
// Otherwise true with the disk's number.
MAY_END_RUN bool selectDisk(const char* argument, const char* typed, const char* keywordWithEquals, unsigned* number);
