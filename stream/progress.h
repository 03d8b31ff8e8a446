// How far a backup, a verification or a restore has come: one line on the
// operator's terminal, redrawn in place at most ten times a second.
#pragma once

#include <cstdint>

// Shows "KALVORN reading sectors first to last of total, p%" in place of the
// previous line, with ", r MiB/s, m:ss left" once a rate can be told;
// nothing when standard error is not the operator's terminal.
void reportReadProgress(uint64_t first, uint64_t count, uint64_t total);
// The same line with "writing" for a restore, answering true; false, and
// nothing shown, when standard error is not the terminal, where a restore
// prints its line for every record as it always has.
bool reportWriteProgress(uint64_t first, uint64_t count, uint64_t total);
// Forgets whether standard error is a terminal, when the line was shown and
// where the run started.
void resetReadProgress();
