// The run's outcome and the one way to end it.
#pragma once

#include <cstdint>

// Severity collected during the run: 0 at start, 4 after a warning, 12 right
// before discovery stops the run. Assigned, never maximised.
extern uint16_t ReturnCode;

// Status results of operations.
constexpr uint16_t StatusDone = 0;
constexpr uint16_t StatusWarning = 4;
constexpr uint16_t StatusStop = 8;
constexpr uint16_t ExitFatal = 12;

// Flushes and closes the standard streams and ends the process.
[[noreturn]] void endProcess(uint16_t exitCode);

// Stands in front of the declaration of every function that may end the run
// through endProcess instead of returning: a refusal, a disk's error cap,
// storage running out, a stream that cannot be read. Nothing is unwound
// when that happens, so a caller must know. A function that always ends the
// run is [[noreturn]] instead. The mark has no effect on the code.
#define MAY_END_RUN
