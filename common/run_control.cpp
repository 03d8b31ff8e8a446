/*
 * Holds the run's result code and ends the process through DosExit.
 */
#include "common/run_control.h"

#include "platform/os2.h"

uint16_t ReturnCode = 0;

void endProcess(uint16_t exitCode) { DosExit(exitCode); }
