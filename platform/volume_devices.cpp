// Block devices that are not whole disks but hold volumes (device-mapper
// and md devices), and the devices that hold a disk's sectors through
// another device: a LUKS mapping, an active LVM physical volume, an md
// member, each named in sysfs among the holders of the device it uses.
// Every path below starts at a sysfs root, so that a test can lay out a
// tree of its own.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>

#include "machine_state.h"

namespace platform {

namespace {

// Neither disks nor volumes of their own: loop devices are taken only when
// KALVORN_DISKS names them, since they mostly show files that are already
// listed (or are this machine's own snap packages).
const char* const NotDisks[] = {"loop", "ram", "zram", "dm-", "md", "sr", "fd", "nbd"};

// Stacks deeper than this (a file system on LVM on LUKS on md is four) are
// followed no further.
constexpr int MaxStackDepth = 16;

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::string firstLine(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

bool isFolder(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> entriesOf(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

bool hasSectors(const std::string& folder) {
    uint64_t sectors = 0;
    return readSysfsNumber(folder + "/size", &sectors) && sectors != 0;
}

// kpartx names the mappings of a disk's partitions "part<n>-<uuid of the
// disk's mapping>"; the disk itself is listed and walked.
bool isPartitionMapping(const std::string& uuid) {
    if (!startsWith(uuid, "part")) return false;
    size_t i = 4;
    while (i < uuid.size() && uuid[i] >= '0' && uuid[i] <= '9') ++i;
    return i > 4 && i < uuid.size() && uuid[i] == '-';
}

// LVM gives its logical volumes "LVM-" and 64 characters of volume group
// and volume uuid; a suffix after them marks a device LVM keeps for itself
// (a snapshot's "-cow", its origin's "-real", a pool's "-tdata"), whose
// volume is reached through the logical volume that uses it.
bool isLvmInternal(const std::string& uuid) {
    constexpr size_t LvmUuidLength = 4 + 64;
    return startsWith(uuid, "LVM-") && uuid.size() > LvmUuidLength && uuid[LvmUuidLength] == '-';
}

// The /dev name of a device in sysfs folder `folder` (named `name` there):
// a device-mapper device by its /dev/mapper name, any other by its
// uevent's DEVNAME, which keeps the slashes the folder spells as '!'.
std::string nodeName(const std::string& folder, const std::string& name) {
    const std::string mapped = firstLine(folder + "/dm/name");
    if (!mapped.empty()) return "/dev/mapper/" + mapped;
    std::ifstream uevent(folder + "/uevent");
    std::string line;
    while (std::getline(uevent, line)) {
        if (startsWith(line, "DEVNAME=") && line.size() > 8) return "/dev/" + line.substr(8);
    }
    std::string node = name;
    std::replace(node.begin(), node.end(), '!', '/');
    return "/dev/" + node;
}

bool readDeviceId(const std::string& path, unsigned* maj, unsigned* min) {
    std::ifstream file(path);
    char colon = 0;
    return static_cast<bool>(file >> *maj >> colon >> *min) && colon == ':';
}

const HostMount* mountOf(const std::vector<HostMount>& mounts, unsigned maj, unsigned min) {
    const HostMount* found = nullptr;
    for (const HostMount& m : mounts) {
        if (m.major != maj || m.minor != min) continue;
        // A read-write mount says more than a read-only view of the same file system.
        if (found == nullptr || (m.readWrite && !found->readWrite)) found = &m;
    }
    return found;
}

// Whether the device in sysfs folder `folder`, its partitions, or anything
// stacked on any of them is mounted; the read-write mount where there is one.
void findStackMount(const std::string& sysRoot, const std::string& folder, const std::vector<HostMount>& mounts,
                    int depth, std::set<std::string>& seen, HeldDevice& held) {
    if (depth > MaxStackDepth || !seen.insert(folder).second) return;
    unsigned maj = 0, min = 0;
    if (readDeviceId(folder + "/dev", &maj, &min)) {
        if (const HostMount* m = mountOf(mounts, maj, min); m != nullptr && (!held.mounted || (m->readWrite && !held.readWrite))) {
            held.mounted = true;
            held.readWrite = m->readWrite;
            held.mountPoint = m->mountPoint;
        }
    }
    for (const std::string& name : entriesOf(folder)) {
        const std::string part = folder + "/" + name;
        uint64_t number = 0;
        // Only partitions have this file; queue/, holders/ and the like do not.
        if (readSysfsNumber(part + "/partition", &number)) findStackMount(sysRoot, part, mounts, depth + 1, seen, held);
    }
    for (const std::string& holder : entriesOf(folder + "/holders")) {
        findStackMount(sysRoot, sysRoot + "/block/" + holder, mounts, depth + 1, seen, held);
    }
}

}  // namespace

std::vector<std::string> hostDisksUnder(const std::string& sysRoot) {
    const std::string block = sysRoot + "/block";
    std::vector<std::string> disks, mapped, arrays;
    for (const std::string& name : entriesOf(block)) {
        const std::string folder = block + "/" + name;
        if (!hasSectors(folder)) continue;
        if (startsWith(name, "dm-")) {
            const std::string uuid = firstLine(folder + "/dm/uuid");
            if (isPartitionMapping(uuid) || isLvmInternal(uuid)) continue;
            mapped.push_back(nodeName(folder, name));
        } else if (startsWith(name, "md") && isFolder(folder + "/md")) {
            arrays.push_back(nodeName(folder, name));
        } else {
            bool excluded = false;
            for (const char* prefix : NotDisks) excluded = excluded || startsWith(name, prefix);
            if (excluded) continue;
            std::string node = name;
            std::replace(node.begin(), node.end(), '!', '/');  // sysfs spells cciss/c0d0 as cciss!c0d0
            disks.push_back("/dev/" + node);
        }
    }
    // The physical disks first, so that they keep the numbers they had
    // before volumes were listed.
    std::sort(mapped.begin(), mapped.end());
    std::sort(arrays.begin(), arrays.end());
    disks.insert(disks.end(), mapped.begin(), mapped.end());
    disks.insert(disks.end(), arrays.begin(), arrays.end());
    return disks;
}

std::vector<std::string> hostWholeDisks() { return hostDisksUnder("/sys"); }

bool isVolumeDeviceUnder(const std::string& sysRoot, unsigned maj, unsigned min) {
    const std::string folder = sysRoot + "/dev/block/" + std::to_string(maj) + ":" + std::to_string(min);
    return isFolder(folder + "/dm") || isFolder(folder + "/md") || isFolder(folder + "/loop");
}

std::vector<HeldDevice> holdersOfSpans(const std::string& sysRoot, const std::vector<DeviceSpan>& spans,
                                       const std::vector<HostMount>& mounts) {
    std::vector<HeldDevice> found;
    for (const DeviceSpan& span : spans) {
        const std::string folder =
            sysRoot + "/dev/block/" + std::to_string(span.major) + ":" + std::to_string(span.minor);
        for (const std::string& holder : entriesOf(folder + "/holders")) {
            HeldDevice held;
            held.start = span.start;
            held.sectors = span.sectors;
            const std::string holderFolder = sysRoot + "/block/" + holder;
            held.holder = nodeName(holderFolder, holder);
            std::set<std::string> seen;
            findStackMount(sysRoot, holderFolder, mounts, 0, seen, held);
            found.push_back(held);
        }
    }
    return found;
}

}  // namespace platform
