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
