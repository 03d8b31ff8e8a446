// How far a backup or a verification has come, shown on a terminal only.
#pragma once

#include <cstdint>

// Shows "KALVORN reading sectors first to last of total" in place of the
// previous line, a few times a second at most; nothing when standard error
// is not the operator's terminal.
void reportReadProgress(uint32_t first, uint32_t count, uint32_t total);
// Forgets whether standard error is a terminal and when the line was shown.
void resetReadProgress();
