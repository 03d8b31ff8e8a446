// Command-line dispatch: argument check, discovery, command recognition.
#pragma once

// Prints the usage text on standard error and ends the process with 12.
[[noreturn]] void showUsage();

// Runs one command; every path ends the process.
[[noreturn]] void runKalvorn(int argc, char** argv);
