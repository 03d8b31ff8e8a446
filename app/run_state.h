// Everything a run leaves behind in its process.
#pragma once

// Resets every piece of per-run state, layer by layer: the partition and
// disk tables with their entries, handles and name counter; the progress of
// READ and COMPARE; the platform's standard handles, terminal progress line
// and drive list; the last heap check; the return code. A process runs
// kalvorn once, so only the tests and the fuzz driver, which run it many
// times in one process, call this between runs.
void resetRunState();
