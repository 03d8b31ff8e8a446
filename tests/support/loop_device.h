// A loop device over an image file for the tests that need a real block
// device: attached to the first free device, and detached again, with any
// partitions partx gave it, on every way out of a test.
#pragma once

#include <string>

#include "tests/support/harness.h"

namespace harness {

class LoopDevice {
public:
    // `options` go to losetup, such as "-b 4096" for 4096-byte sectors.
    explicit LoopDevice(const std::string& image, const std::string& options = "") {
        const RunResult r = runShell("losetup " + options + " -f --show " + shellQuoted(image));
        if (r.exitCode == 0 && !r.out.empty()) device_ = r.out.substr(0, r.out.find('\n'));
        refusal_ = r.err;
        // Partition nodes that an earlier user of this device number left
        // behind would otherwise be taken for this image's.
        if (!device_.empty()) runShell("partx -d " + shellQuoted(device_) + " 2>/dev/null");
    }
    ~LoopDevice() {
        if (device_.empty()) return;
        runShell("partx -d " + shellQuoted(device_) + " 2>/dev/null");
        runShell("losetup -d " + shellQuoted(device_));
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    // The device's path; empty when losetup refused, which says why.
    const std::string& device() const { return device_; }
    const std::string& refusal() const { return refusal_; }

private:
    std::string device_;
    std::string refusal_;
};

}  // namespace harness
