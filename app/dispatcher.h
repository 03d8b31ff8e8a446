// Command-line dispatch: argument check, discovery, command recognition.
#pragma once

// Prints the usage text on standard error and ends the process with 12.
[[noreturn]] void showUsage();

// Runs one command; every path ends the process.
[[noreturn]] void runKalvorn(int argc, char** argv);

// Reads the number of a keyword form such as "READ=n" from an upper-cased
// argument. Answers false when the argument does not begin with the keyword
// and its equals sign or no digit follows; otherwise true with the value,
// where a leading '-' negates in unsigned 32-bit arithmetic and *outOfRange
// tells a value too large for 32 bits.
bool readKeywordNumber(const char* argument, const char* keywordWithEquals, unsigned long* value, bool* outOfRange);
