// STATUS=JSON: the partition table as one JSON document on standard output.
#pragma once

// The disks and every row of the table, in the table's order, with what
// the host calls each row. Texts from disks that are not UTF-8 have their
// stray bytes replaced, so the document is valid whatever they hold.
void showPartitionStatusJson();
