// The stream commands; each ends the process itself.
#pragma once

[[noreturn]] void backupPartition(unsigned number);   // READ=n
[[noreturn]] void backupUsedSectors(unsigned number);  // READUSED=n
[[noreturn]] void backupChangedSectors(unsigned number);  // READDIFF=n
[[noreturn]] void identifyStream();                    // IDENTIFY
[[noreturn]] void comparePartition(unsigned number);  // COMPARE=n
[[noreturn]] void restorePartition(unsigned number);  // WRITE=n
[[noreturn]] void backupDisk(unsigned number);        // READDISK=d
[[noreturn]] void compareDisk(unsigned number);       // COMPAREDISK=d
[[noreturn]] void restoreDisk(unsigned number);       // WRITEDISK=d
