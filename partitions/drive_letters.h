// Ties FAT and HPFS partitions to the drive letters they are mounted under.
#pragma once

void associateDriveLetters();
