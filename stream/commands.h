// The four stream commands; each ends the process itself.
#pragma once

void backupPartition(unsigned number);   // READ=n
void identifyStream();                    // IDENTIFY
void comparePartition(unsigned number);  // COMPARE=n
void restorePartition(unsigned number);  // WRITE=n
