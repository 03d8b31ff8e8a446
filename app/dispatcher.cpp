/*
 * Carries one command line from the argument check to the exit code. The platform is started and
 * the partitions are discovered before the argument is examined, because selectPartition and
 * selectDisk look their values up in the discovered tables. Each test in the chain both recognises
 * a keyword and fills `number` for the command behind it. The commands return nothing here; their
 * outcome is read from the global ReturnCode when the process ends.
 */
#include "app/dispatcher.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "app/arguments.h"
#include "common/run_control.h"
#include "partitions/partition_table.h"
#include "platform/os2.h"
#include "report/status_json.h"
#include "report/status_table.h"
#include "stream/commands.h"

namespace {

// Each piece brings its own leading line break, since fputs adds none. A command added to the
// chain in runKalvorn needs its line here as well.
const char* const UsagePieces[] = {
    "\nKALVORN used in conjunction with QUORBIT will backup and restore partitions which",
    "\nare normally inaccessable - e.g, Hidden, Unix, non-FAT & HPFS",
    "\n",
    "\nUsage: KALVORN command",
    "\n",
    "\n   STATUS{=n} display a small table of partitions found on your system",
    "\n   STATUS=JSON the partitions found, as JSON on stdout",
    "\n   IDENTIFY   read header from stdin and display",
    "\n   READ=n     send to stdout each sector from the specified partition",
    "\n   READUSED=n send to stdout only the sectors in use by the partition's file system",
    "\n   READDIFF=n send to stdout the tracks of the partition that differ from the backup on stdin",
    "\n   COMPARE=n  compare stdin to specified partition contents",
    "\n   WRITE=n    write each sector to the specified partition read from stdin",
    "\n   READDISK=d send to stdout the whole disk d: its tables and partitions",
    "\n   COMPAREDISK=d compare stdin to the whole disk d",
    "\n   WRITEDISK=d write the whole disk read from stdin to disk d",
    "\n",
    "\nUse KALVORN STATUS to obtain the partition numbers contained in your Hard",
    "\nDisks. Identify the partitions to be backed up. Pipe stdout into the REELIO",
    "\nprogram. Examples,\n",
    "\nKALVORN READ=4  | REELIO -block 65535 WRITE",
    "\nREELIO -block 65535 READ | KALVORN COMPARE=2",
    "\nREELIO -block 65535 READ | KALVORN WRITE=2",
};

// Changes only a to z and never the length, which keeps offsets in the argument valid in the copy
// as typed.
void upperCaseInPlace(char* text) {
    for (char* p = text; *p != '\0'; ++p) {
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
    }
}

// A table that never reached its file or pipe (a full disk, a closed
// standard output) must not end the run as if it had.
MAY_END_RUN void checkTableWritten() {
    // Must run after the table is written; a failure ends the run with 12 whatever ReturnCode
    // holds.
    const APIRET rc = DosResetBuffer(StdoutHandle);
    if (rc != NO_ERROR) {
        std::fprintf(stderr, "KALVORN Write to stdout failed, unable to continue, DosResetBuffer=%u\n",
                     static_cast<unsigned>(rc));
        endProcess(ExitFatal);
    }
}

}  // namespace

void showUsage() {
    // Goes to standard error because stdout may be a pipe expecting sectors.
    for (const char* piece : UsagePieces) std::fputs(piece, stderr);
    endProcess(ExitFatal);
}

void runKalvorn(int argc, char** argv) {
    // A wrong argument count is refused before the platform is started; an unknown keyword is
    // found out only after discovery.
    if (argc != 2) showUsage();
    platformStart();

    // Only StatusStop ends the run here; after any other result the command still runs.
    if (discoverPartitions() == StatusStop) endProcess(ReturnCode);

    // Labels and paths are matched as typed, the keywords in any case.
    const std::string typed = argv[1];
    // The copy above has to be taken first, as the upper-casing overwrites argv[1] itself.
    char* argument = argv[1];
    upperCaseInPlace(argument);

    unsigned number = 0;
    // The equals sign is part of the keyword, so "READUSED=3" fails here at 'U' against '=' and
    // falls through to its own test.
    if (selectPartition(argument, typed.c_str(), "READ=", ZeroRow::Refused, &number)) {
        backupPartition(number);
    } else if (selectPartition(argument, typed.c_str(), "READUSED=", ZeroRow::Refused, &number)) {
        backupUsedSectors(number);
    } else if (selectPartition(argument, typed.c_str(), "READDIFF=", ZeroRow::Refused, &number)) {
        backupChangedSectors(number);
    } else if (selectPartition(argument, typed.c_str(), "COMPARE=", ZeroRow::Refused, &number)) {
        comparePartition(number);
    } else if (selectPartition(argument, typed.c_str(), "WRITE=", ZeroRow::Refused, &number)) {
        restorePartition(number);
    } else if (selectDisk(argument, typed.c_str(), "READDISK=", &number)) {
        backupDisk(number);
    } else if (selectDisk(argument, typed.c_str(), "COMPAREDISK=", &number)) {
        compareDisk(number);
    } else if (selectDisk(argument, typed.c_str(), "WRITEDISK=", &number)) {
        restoreDisk(number);
    } else if (std::strcmp(argument, "STATUS=JSON") == 0) {
        // The text was upper-cased, so "status=json" arrives here too.
        showPartitionStatusJson();
        checkTableWritten();
    } else if (selectPartition(argument, typed.c_str(), "STATUS=", ZeroRow::MeansAll, &number)) {
        showPartitionStatus(number);
        checkTableWritten();
    } else if (std::strcmp(argument, "STATUS") == 0) {
        // Passes the same 0 that STATUS=0 yields, which shows all rows.
        showPartitionStatus(0);
        checkTableWritten();
    } else if (std::strcmp(argument, "IDENTIFY") == 0) {
        identifyStream();
    } else {
        // Also reached by a known keyword with an unusable value: "READ=abc" has no digit, no
        // prefix and no '/', so selectPartition answers false.
        showUsage();
    }
    // Commands that return meet here, so a warning that left ReturnCode at 4 becomes the exit
    // code.
    endProcess(ReturnCode);
}
