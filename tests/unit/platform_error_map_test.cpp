// Linux errors as OS/2 return codes and classes.
#include <cerrno>

#include <gtest/gtest.h>

#include "machine_state.h"

namespace {

using platform::Transfer;

// Runs a table of errno values through platform::codeFromErrno and hands each resulting code on to
// DosErrClass, so the two mappings are checked as a chain. A second table goes straight to
// DosErrClass, with codes that the first one does not contain.
struct ErrnoCase {
    int err;
    // Decides the code for EIO: Read gives ERROR_READ_FAULT, Write gives ERROR_WRITE_FAULT.
    Transfer direction;
    APIRET rc;
    ULONG errorClass;
};

TEST(ErrnoMapping, GivesTheCodeAndDosErrClassGivesItsClass) {
    // Several errnos may share a code, as ENOSPC and EDQUOT do. An errno of 0 is not success here:
    // it gives ERROR_GEN_FAILURE, like EXDEV.
    const ErrnoCase cases[] = {
        {EIO, Transfer::Read, ERROR_READ_FAULT, ERRCLASS_MEDIA},
        {EIO, Transfer::Write, ERROR_WRITE_FAULT, ERRCLASS_MEDIA},
        {ENXIO, Transfer::Read, ERROR_SECTOR_NOT_FOUND, ERRCLASS_MEDIA},
        {EACCES, Transfer::Other, ERROR_ACCESS_DENIED, ERRCLASS_AUTH},
        {EPERM, Transfer::Write, ERROR_ACCESS_DENIED, ERRCLASS_AUTH},
        {EROFS, Transfer::Write, ERROR_WRITE_PROTECT, ERRCLASS_AUTH},
        {EBUSY, Transfer::Other, ERROR_DRIVE_LOCKED, ERRCLASS_LOCKED},
        {ENOENT, Transfer::Other, ERROR_FILE_NOT_FOUND, ERRCLASS_NOTFND},
        {ENOMEM, Transfer::Read, ERROR_NOT_ENOUGH_MEMORY, ERRCLASS_OUTRES},
        {EINVAL, Transfer::Read, ERROR_INVALID_PARAMETER, ERRCLASS_APPERR},
        {EPIPE, Transfer::Write, ERROR_BROKEN_PIPE, ERRCLASS_SYSFAIL},
        {ENOSPC, Transfer::Write, ERROR_DISK_FULL, ERRCLASS_OUTRES},
        {EDQUOT, Transfer::Write, ERROR_DISK_FULL, ERRCLASS_OUTRES},
        {ETIMEDOUT, Transfer::Read, ERROR_SEM_TIMEOUT, ERRCLASS_TIME},
        {ENOMEDIUM, Transfer::Other, ERROR_NOT_READY, ERRCLASS_TEMPSIT},
        {ENODEV, Transfer::Other, ERROR_NOT_READY, ERRCLASS_TEMPSIT},
        {EBADF, Transfer::Write, ERROR_INVALID_HANDLE, ERRCLASS_APPERR},
        {EXDEV, Transfer::Read, ERROR_GEN_FAILURE, ERRCLASS_UNK},
        {0, Transfer::Write, ERROR_GEN_FAILURE, ERRCLASS_UNK},
    };
    for (const ErrnoCase& c : cases) {
        // A failed EXPECT does not end the loop, so the trace tells which row failed.
        SCOPED_TRACE(testing::Message() << "errno " << c.err);
        const APIRET rc = platform::codeFromErrno(c.err, c.direction);
        EXPECT_EQ(rc, c.rc);
        ULONG errorClass = 0, action = 0, locus = 0;
        // Classifies the code just returned, not the row's, so a wrong code can fail the class
        // check too.
        EXPECT_EQ(DosErrClass(rc, &errorClass, &action, &locus), NO_ERROR);
        EXPECT_EQ(errorClass, c.errorClass);
    }
}

TEST(ErrnoMapping, CodesNoErrnoGivesHaveAClassToo) {
    const std::pair<APIRET, ULONG> cases[] = {
        {ERROR_CRC, ERRCLASS_MEDIA},          {ERROR_INVALID_DRIVE, ERRCLASS_NOTFND},
        {ERROR_BUFFER_OVERFLOW, ERRCLASS_APPERR}, {ERROR_INVALID_LEVEL, ERRCLASS_APPERR},
        {ERROR_NO_VOLUME_LABEL, ERRCLASS_NOTFND}, {4711, ERRCLASS_UNK},
    };
    for (const auto& [rc, expected] : cases) {
        // Reset for each row: ERROR_INVALID_LEVEL expects the same class as the row before it, and
        // a leftover value would pass.
        ULONG errorClass = 0;
        DosErrClass(rc, &errorClass, nullptr, nullptr);
        EXPECT_EQ(errorClass, expected) << "rc " << rc;
    }
}

}  // namespace
