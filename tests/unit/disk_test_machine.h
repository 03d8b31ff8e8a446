// A simulated machine for the in-process tests of the disk and partition
// modules: a JSON file in a temporary folder, the platform started on it,
// and the process-wide tables emptied before and after.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/run_state.h"
#include "common/run_control.h"
#include "disk/disk_table.h"
#include "partitions/partition_table.h"
#include "partitions/volume_names.h"
#include "platform/os2.h"
#include "tests/support/harness.h"
#include "tests/support/image_builder.h"

namespace disktest {

// Releases what the previous machine left (entries, handles) and starts a
// new one from `json`, written as machine.json in `dir`.
inline void startMachine(const harness::TempDir& dir, const std::string& json) {
    resetRunState();
    const std::string path = dir.file("machine.json");
    harness::writeFile(path, json);
    setenv("KALVORN_MACHINE", path.c_str(), 1);
    platformStart();
    ReturnCode = 0;
}

inline void stopMachine() {
    resetRunState();
    unsetenv("KALVORN_MACHINE");
}

// Opens disk `number` of the present machine and reads its geometry, as
// discovery would.
inline DiskInfo& openWithGeometry(uint16_t number) {
    DiskInfo& disk = TheDiskTable.disks[number - 1];
    disk.number = number;
    EXPECT_EQ(openDisk(disk), 0);
    EXPECT_EQ(readDiskGeometry(disk), 0);
    return disk;
}

// One disk image of the given geometry, with optional extra JSON keys for
// the disk object (faults, rc overrides).
inline std::string oneDiskMachine(const std::string& image, unsigned cylinders, unsigned heads,
                                  unsigned sectorsPerTrack, const std::string& extraKeys = "") {
    std::string json = "{\"disks\": [{\"image\": \"" + image + "\", \"cylinders\": " + std::to_string(cylinders) +
                       ", \"heads\": " + std::to_string(heads) +
                       ", \"sectorsPerTrack\": " + std::to_string(sectorsPerTrack);
    if (!extraKeys.empty()) json += ", " + extraKeys;
    return json + "}]}";
}

// A fault entry for the machine file's "faults" array.
inline std::string fault(const char* op, unsigned cylinder, unsigned head, unsigned sector, unsigned rc,
                         int errorClass = -1) {
    std::string f = std::string("{\"op\": \"") + op + "\", \"cylinder\": " + std::to_string(cylinder) +
                    ", \"head\": " + std::to_string(head) + ", \"sector\": " + std::to_string(sector) +
                    ", \"rc\": " + std::to_string(rc);
    if (errorClass >= 0) f += ", \"errorClass\": " + std::to_string(errorClass);
    return f + "}";
}

// Builds a machine file disk by disk; each disk gets a sparse image of its
// geometry, named after its number.
class MachineBuilder {
public:
    explicit MachineBuilder(const harness::TempDir& dir) : dir_(dir) {}

    // Adds the next disk and answers its image path. `extraKeys` go into
    // the disk's object (faults, rc overrides, a geometry that differs from
    // the image).
    std::string addDisk(const fixture::Geometry& g, const std::string& extraKeys = "") {
        const std::string name = "disk" + std::to_string(disks_.size() + 1) + ".img";
        fixture::createImage(dir_.file(name), uint64_t{g.cylinders} * g.heads * g.sectorsPerTrack);
        std::string json = "{\"image\": \"" + name + "\", \"cylinders\": " + std::to_string(g.cylinders) +
                           ", \"heads\": " + std::to_string(g.heads) +
                           ", \"sectorsPerTrack\": " + std::to_string(g.sectorsPerTrack);
        if (!extraKeys.empty()) json += ", " + extraKeys;
        disks_.push_back(json + "}");
        return dir_.file(name);
    }

    // Keys of the machine itself, such as "\"drives\": [...]".
    void setTopKeys(const std::string& keys) { topKeys_ = keys; }

    void start() const {
        std::string json = "{";
        if (!topKeys_.empty()) json += topKeys_ + ", ";
        json += "\"disks\": [";
        for (size_t i = 0; i < disks_.size(); ++i) json += (i > 0 ? ", " : "") + disks_[i];
        startMachine(dir_, json + "]}");
    }

private:
    const harness::TempDir& dir_;
    std::vector<std::string> disks_;
    std::string topKeys_;
};

// Calls `action` with standard error captured and answers what it printed.
template <typename Action>
std::string stderrOf(Action&& action) {
    testing::internal::CaptureStderr();
    action();
    return testing::internal::GetCapturedStderr();
}

}  // namespace disktest
