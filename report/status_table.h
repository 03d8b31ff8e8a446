// The STATUS table on standard output.
#pragma once

// 0: heading and every row; n: the row of partition n alone.
void showPartitionStatus(unsigned number);
void printStatusRow(unsigned index);
