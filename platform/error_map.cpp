// Linux errno values as OS/2 return codes and error classes. One table, so
// that the codes a user sees in a message can be looked up in one place.
#include <cerrno>

#include "machine_state.h"

namespace platform {

namespace {

struct ErrnoMapping {
    int err;
    APIRET readCode;   // the code when reading (or for any other call)
    APIRET writeCode;  // the code when writing
    ULONG errorClass;
};

// Media and time-out classes are counted by the track transfers; the others
// are reported as system errors.
constexpr ErrnoMapping ErrnoTable[] = {
    {EIO, ERROR_READ_FAULT, ERROR_WRITE_FAULT, ERRCLASS_MEDIA},
    {ENXIO, ERROR_SECTOR_NOT_FOUND, ERROR_SECTOR_NOT_FOUND, ERRCLASS_MEDIA},
    {EACCES, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, ERRCLASS_AUTH},
    {EPERM, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, ERRCLASS_AUTH},
    {EROFS, ERROR_WRITE_PROTECT, ERROR_WRITE_PROTECT, ERRCLASS_AUTH},
    {EBUSY, ERROR_DRIVE_LOCKED, ERROR_DRIVE_LOCKED, ERRCLASS_LOCKED},
    {ENOENT, ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND, ERRCLASS_NOTFND},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY, ERROR_NOT_ENOUGH_MEMORY, ERRCLASS_OUTRES},
    {EINVAL, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER, ERRCLASS_APPERR},
    {EPIPE, ERROR_BROKEN_PIPE, ERROR_BROKEN_PIPE, ERRCLASS_SYSFAIL},
    {ENOSPC, ERROR_DISK_FULL, ERROR_DISK_FULL, ERRCLASS_OUTRES},
    {EDQUOT, ERROR_DISK_FULL, ERROR_DISK_FULL, ERRCLASS_OUTRES},
    {EFBIG, ERROR_DISK_FULL, ERROR_DISK_FULL, ERRCLASS_OUTRES},
    {ETIMEDOUT, ERROR_SEM_TIMEOUT, ERROR_SEM_TIMEOUT, ERRCLASS_TIME},
    {ENOMEDIUM, ERROR_NOT_READY, ERROR_NOT_READY, ERRCLASS_TEMPSIT},
    {ENODEV, ERROR_NOT_READY, ERROR_NOT_READY, ERRCLASS_TEMPSIT},
    {EBADF, ERROR_INVALID_HANDLE, ERROR_INVALID_HANDLE, ERRCLASS_APPERR},
};

constexpr ErrnoMapping OtherErrno = {0, ERROR_GEN_FAILURE, ERROR_GEN_FAILURE, ERRCLASS_UNK};

struct CodeClass {
    APIRET code;
    ULONG errorClass;
};

// Classes of codes that no errno produces but that a caller or a simulated
// machine may hand to DosErrClass.
constexpr CodeClass OtherCodes[] = {
    {ERROR_CRC, ERRCLASS_MEDIA},
    {ERROR_INVALID_DRIVE, ERRCLASS_NOTFND},
    {ERROR_BUFFER_OVERFLOW, ERRCLASS_APPERR},
    {ERROR_INVALID_LEVEL, ERRCLASS_APPERR},
    {ERROR_NO_VOLUME_LABEL, ERRCLASS_NOTFND},
    {ERROR_GEN_FAILURE, ERRCLASS_UNK},
    // A disk that is no longer what it was when it was opened: nothing the
    // medium did, and every later transfer would meet it too.
    {ERROR_DISK_CHANGE, ERRCLASS_CANT},
};

}  // namespace

FiredFault LastFault;

APIRET codeFromErrno(int err, Transfer direction) {
    for (const ErrnoMapping& m : ErrnoTable) {
        if (m.err == err) return direction == Transfer::Write ? m.writeCode : m.readCode;
    }
    return direction == Transfer::Write ? OtherErrno.writeCode : OtherErrno.readCode;
}

ULONG classOfCode(APIRET code) {
    for (const ErrnoMapping& m : ErrnoTable) {
        if (m.readCode == code || m.writeCode == code) return m.errorClass;
    }
    for (const CodeClass& c : OtherCodes) {
        if (c.code == code) return c.errorClass;
    }
    return ERRCLASS_UNK;
}

}  // namespace platform

APIRET DosErrClass(ULONG code, ULONG* errorClass, ULONG* action, ULONG* locus) {
    constexpr ULONG ActionAbort = 4;
    constexpr ULONG LocusUnknown = 1;
    ULONG found = platform::classOfCode(code);
    if (platform::LastFault.active && platform::LastFault.rc == code) found = platform::LastFault.errorClass;
    if (errorClass) *errorClass = found;
    if (action) *action = ActionAbort;
    if (locus) *locus = LocusUnknown;
    return NO_ERROR;
}
