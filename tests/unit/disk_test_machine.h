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
#include "tests/support/kalvorn_texts.h"
#include "tests/support/machine_file.h"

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
    machinefile::Machine m;
    m.disks.push_back(machinefile::diskOf(image).geometry(cylinders, heads, sectorsPerTrack));
    nlohmann::json json = machinefile::toJson(m);
    machinefile::mergeKeys(json["disks"][0], extraKeys);
    return json.dump();
}

// A fault entry for the machine file's "faults" array.
inline std::string fault(const char* op, unsigned cylinder, unsigned head, unsigned sector, unsigned rc,
                         int errorClass = -1) {
    machinefile::Fault f{op, cylinder, head, sector, rc, {}};
    if (errorClass >= 0) f.errorClass = static_cast<uint32_t>(errorClass);
    return machinefile::toJson(f).dump();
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
        const std::string name = "disk" + std::to_string(machine_.disks.size() + 1) + ".img";
        fixture::createImage(dir_.file(name), uint64_t{g.cylinders} * g.heads * g.sectorsPerTrack);
        machine_.disks.push_back(machinefile::diskOf(name).geometry(g.cylinders, g.heads, g.sectorsPerTrack));
        diskKeys_.push_back(extraKeys);
        return dir_.file(name);
    }

    // Keys of the machine itself, such as "\"drives\": [...]".
    void setTopKeys(const std::string& keys) { topKeys_ = keys; }
    // The machine as the builder holds it, for the keys the typed fields offer.
    machinefile::Machine& machine() { return machine_; }

    void start() const {
        nlohmann::json json = machinefile::toJson(machine_);
        for (size_t i = 0; i < diskKeys_.size(); ++i) machinefile::mergeKeys(json["disks"][i], diskKeys_[i]);
        machinefile::mergeKeys(json, topKeys_);
        startMachine(dir_, json.dump());
    }

private:
    const harness::TempDir& dir_;
    machinefile::Machine machine_;
    std::vector<std::string> diskKeys_;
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
