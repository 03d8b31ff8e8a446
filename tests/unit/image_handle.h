// An IOCTL handle on disk 1 of a simulated machine made of one image file,
// for the tests of the platform's calls that take a handle.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/os2.h"
#include "tests/support/harness.h"
#include "tests/support/machine_file.h"

namespace imagehandle {

// Writes machine.json in `dir` for the image `image` there, starts the
// platform on it and opens the disk's handle; 0 when it cannot be opened.
inline HFILE openImageHandle(const harness::TempDir& dir, const std::string& image) {
    harness::writeFile(dir.file("machine.json"), machinefile::machineText(machinefile::imagesMachine({image})));
    setenv("KALVORN_MACHINE", dir.file("machine.json").c_str(), 1);
    platformStart();
    const std::string parm = "1:";
    USHORT h = 0;
    EXPECT_EQ(DosPhysicalDisk(INFO_GETIOCTLHANDLE, &h, sizeof h, parm.c_str(), parm.size() + 1), NO_ERROR);
    return h;
}

inline void closeImageHandle(HFILE handle) {
    const USHORT h = static_cast<USHORT>(handle);
    if (h != 0) DosPhysicalDisk(INFO_FREEIOCTLHANDLE, nullptr, 0, &h, sizeof h);
    unsetenv("KALVORN_MACHINE");
}

}  // namespace imagehandle
