// Maps of the blocks in use of the file systems that their own libraries
// read. Not built yet: every range answers that it has no map, so a caller
// streams every sector.
#include <cstdio>

#include "machine_state.h"

APIRET DosQueryFileSystemMap(HFILE handle, uint64_t firstByte, uint64_t byteCount, ULONG pieceSectors,
                             UCHAR* usedPieces, uint64_t pieceCount, FileSystemMapAnswer* answer) {
    int fd = -1;
    uint64_t diskBytes = 0;
    if (!platform::diskOfHandle(handle, &fd, &diskBytes)) return ERROR_INVALID_HANDLE;
    if (answer == nullptr || usedPieces == nullptr || pieceSectors == 0 || pieceCount == 0 || byteCount == 0 ||
        firstByte >= diskBytes) {
        return ERROR_INVALID_PARAMETER;
    }
    answer->fileSystem[0] = '\0';
    std::snprintf(answer->reason, sizeof answer->reason, "has no map that KALVORN reads");
    return ERROR_NOT_SUPPORTED;
}
