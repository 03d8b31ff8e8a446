// The program's own texts that more than one test compares output with,
// kept here once, as the tests expect them byte for byte.
//
// They are kept exactly as the program prints them, misspellings, odd
// spacing and leading line feeds included ("Origional", "futher", "fom",
// "useable"): scripts and operators match on them, so a test must fail
// when one changes. Do not correct them here.
#pragma once

#include <string>

namespace texts {

// Usage, on standard error after a wrong argument.
inline const std::string UsageText = R"(
KALVORN used in conjunction with QUORBIT will backup and restore partitions which
are normally inaccessable - e.g, Hidden, Unix, non-FAT & HPFS

Usage: KALVORN command

   STATUS{=n} display a small table of partitions found on your system
   STATUS=JSON the partitions found, as JSON on stdout
   IDENTIFY   read header from stdin and display
   READ=n     send to stdout each sector from the specified partition
   READUSED=n send to stdout only the sectors in use by the partition's file system
   READDIFF=n send to stdout the tracks of the partition that differ from the backup on stdin
   COMPARE=n  compare stdin to specified partition contents
   WRITE=n    write each sector to the specified partition read from stdin
   READDISK=d send to stdout the whole disk d: its tables and partitions
   COMPAREDISK=d compare stdin to the whole disk d
   WRITEDISK=d write the whole disk read from stdin to disk d

Use KALVORN STATUS to obtain the partition numbers contained in your Hard
Disks. Identify the partitions to be backed up. Pipe stdout into the REELIO
program. Examples,

KALVORN READ=4  | REELIO -block 65535 WRITE
REELIO -block 65535 READ | KALVORN COMPARE=2
REELIO -block 65535 READ | KALVORN WRITE=2)";

// STATUS
inline const std::string StatusHeading = "\nPart.  Size     Name     Drive Disk   Area     Description\n";

// Discovery: a chain of extended boot records that links to one already walked.
inline std::string chainComesBack(unsigned disk, unsigned long sector) {
    return "KALVORN The extended partition chain of physical disk " + std::to_string(disk) + " comes back to sector " +
           std::to_string(sector) + ", the rest of the chain is skipped\n";
}

// Stream input
inline const std::string HeaderNotFound = "KALVORN failed, Header not found in stdin\n";
inline const std::string HeaderNotValid = "KALVORN failed, Header from stdin is not valid\n";
inline const std::string StdinBroken = "KALVORN read fom stdin broken, terminating\n";
// "Size=5" or "ID=7F, Size=5".
inline std::string invalidRecord(const std::string& idAndSize) {
    return "KALVORN invalid record (" + idAndSize + ") in stdin, unable to continue\n";
}

// The reasons and actions that follow a failure message.
inline const std::string TableReasonsTerminated =
    "  Possible reasons\n"
    "    1. Invalid or unknown-format Partition Tables on this disk\n"
    "    2. Internal program error\n"
    "  Action\n"
    "    Processing terminated\n";
inline const std::string BeyondTheLimit = "         - This is beyond the limit of the physical disk\n" + TableReasonsTerminated;
inline const std::string NoFurtherAccess =
    "  Possible reasons\n"
    "    1. Invalid or unknown-format Partition Tables on this disk\n"
    "    2. Internal program error\n"
    "  Action\n"
    "    No futher access to this Partition is possible\n";
inline const std::string DiskLockedReasons =
    "  Possible reasons\n"
    "    1. Disk is locked by another process\n"
    "    2. System Error\n"
    "  Action\n"
    "    Processing terminated\n";
inline const std::string GeometryReasons =
    "  Possible reasons\n"
    "    1. Disk geometry has no heads, no sectors or more than 64 sectors per track\n"
    "    2. System Error\n"
    "  Action\n"
    "    Processing terminated\n";
inline const std::string SystemErrorReasons =
    "  Possible reasons\n"
    "    1. Disk is locked by another process\n"
    "    2. System Error\n"
    "    3. Internal program error\n"
    "  Action\n"
    "    Processing terminated\n";

// WRITE
inline const std::string Prompt = "\nKALVORN Press 'P' to proceed, any other key to abort\n";
inline const std::string Aborted = "\nKALVORN Processing aborted\n";
inline const std::string Complete = "\nKALVORN Processing complete\n";
inline const std::string OutsidePartition = "\nKALVORN Processing terminated, sector number outside partition\n";
inline const std::string WriteInvalidSectors =
    "\nKALVORN Processing terminated, data record contains an invalid number of sectors\n";
inline const std::string WarningBox =
    " +-------------------------------- WARNING ----------------------------------+\n"
    " | The critical characteristics of the two partitions are not the same. If   |\n"
    " | the origional partition contained a FAT file system, it will NOT be       |\n"
    " | useable. HPFS & NTFS file systems may be useable, but you will need to    |\n"
    " | update the Partition Tables and Boot Sector in the destination Partition. |\n"
    " +-------------------------------- WARNING ----------------------------------+\n";

// COMPARE and WRITE: a stream that held only some of the partition's
// sectors, before the closing line. Numbers below 1,000 only.
inline std::string streamHeld(unsigned long held, unsigned long sectors, const std::string& left) {
    return "KALVORN Warning, the stream held " + std::to_string(held) + " of the " + std::to_string(sectors) +
           " sectors of the partition; " + std::to_string(sectors - held) + " were " + left + "\n";
}
inline std::string notCompared(unsigned long held, unsigned long sectors) {
    return streamHeld(held, sectors, "not compared");
}
inline std::string leftAsTheyWere(unsigned long held, unsigned long sectors) {
    return streamHeld(held, sectors, "left as they were");
}

// COMPARE
inline const std::string NotSamePartition = "KALVORN Comparison Failed, not the same partition type\n";
inline const std::string Incompatible =
    "KALVORN failed, incompatible number of sectors per track or partition sectors\n";
inline const std::string CompareInvalidSectors = "KALVORN failed, data record contains an invalid number of sectors\n";

inline std::string comparisonComplete(unsigned differences) {
    return "KALVORN Comparison complete, " + std::to_string(differences) + " differences\n";
}

inline std::string comparisonFailureAt(unsigned long sector) {
    return "KALVORN comparison failure starting at sector " + std::to_string(sector) + "\n";
}

// Sector access
inline std::string sectorPastPartition(unsigned long sector, unsigned partition, unsigned long sectors) {
    return "KALVORN Trying to access sector " + std::to_string(sector) + " but partition " +
           std::to_string(partition) + " only has " + std::to_string(sectors) +
           " sectors\n" + NoFurtherAccess;
}

}  // namespace texts
