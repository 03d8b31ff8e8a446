// Which mounted file systems hold sectors of a physical disk. On the host a
// disk's sectors reach a file system through a block device: the disk's own
// device and its kernel partitions, or a loop device over the image file
// (or over one of those devices) and the loop's partitions. Each such device
// is matched by major:minor against the mount table.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "machine_state.h"

namespace platform {

namespace {

constexpr uint64_t SectorBytes = 512;  // sysfs counts in these, whatever the device's own sector size

bool hasOption(const std::string& options, const char* wanted) {
    std::istringstream list(options);
    std::string option;
    while (std::getline(list, option, ',')) {
        if (option == wanted) return true;
    }
    return false;
}

bool readDeviceNumber(const std::string& path, unsigned* major, unsigned* minor) {
    std::ifstream file(path);
    char colon = 0;
    return static_cast<bool>(file >> *major >> colon >> *minor) && colon == ':';
}

std::vector<std::string> loopDevices() {
    std::vector<std::string> names;
    DIR* dir = opendir("/sys/block");
    if (dir == nullptr) return names;
    while (const dirent* entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, "loop", 4) == 0) names.push_back(entry->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Where the loop's backing file starts on the disk, in bytes; false when the
// loop is not over the disk or a device already known to hold its sectors.
bool backingStart(const std::string& backing, const struct stat& disk, const std::vector<DeviceSpan>& spans,
                  uint64_t* startByte) {
    struct stat st {};
    if (stat(backing.c_str(), &st) != 0) return false;
    if (S_ISREG(st.st_mode)) {
        if (!S_ISREG(disk.st_mode) || st.st_dev != disk.st_dev || st.st_ino != disk.st_ino) return false;
        *startByte = 0;
        return true;
    }
    if (!S_ISBLK(st.st_mode)) return false;
    for (const DeviceSpan& span : spans) {
        if (span.major == major(st.st_rdev) && span.minor == minor(st.st_rdev)) {
            *startByte = span.start * SectorBytes;
            return true;
        }
    }
    return false;
}

void addLoops(const struct stat& disk, std::vector<DeviceSpan>& spans) {
    const std::vector<std::string> loops = loopDevices();
    std::vector<bool> taken(loops.size(), false);
    // A loop over a loop is only seen once the lower one is known.
    for (bool added = true; added;) {
        added = false;
        for (size_t i = 0; i < loops.size(); ++i) {
            if (taken[i]) continue;
            const std::string folder = "/sys/block/" + loops[i];
            std::ifstream backingFile(folder + "/loop/backing_file");
            std::string backing;
            if (!std::getline(backingFile, backing) || backing.empty()) continue;
            uint64_t base = 0, offset = 0;
            unsigned maj = 0, min = 0;
            if (!backingStart(backing, disk, spans, &base)) continue;
            if (!readSysfsNumber(folder + "/loop/offset", &offset) || !readDeviceNumber(folder + "/dev", &maj, &min)) {
                continue;
            }
            taken[i] = true;
            added = true;
            appendDeviceSpans(sysfsOfDevice(maj, min), base + offset, spans);
        }
    }
}

void addMount(MountedRanges& answer, uint64_t first, uint64_t count, bool readWrite, const std::string& mountPoint) {
    if (answer.count >= MaxMountedRanges) return;
    MountedRange& range = answer.mounts[answer.count++];
    range.firstSector = first;
    range.sectorCount = count;
    range.readWrite = readWrite;
    const size_t length = std::min<size_t>(mountPoint.size(), CCHMAXPATH - 1);
    std::memcpy(range.mountPoint, mountPoint.data(), length);
    range.mountPoint[length] = '\0';
}

APIRET hostMountedRanges(const std::string& path, uint64_t first, uint64_t count, MountedRanges& answer) {
    const std::vector<DeviceSpan> spans = hostSpansOfDisk(path);
    if (spans.empty()) return NO_ERROR;  // no device holds its sectors, so nothing on it is mounted
    std::ifstream mountinfo("/proc/self/mountinfo");
    if (!mountinfo) return codeFromErrno(errno, Transfer::Other);
    for (const HostMount& mount : mountsFromMountinfo(mountinfo)) {
        for (const DeviceSpan& span : spans) {
            if (span.major != mount.major || span.minor != mount.minor) continue;
            if (sectorRangesOverlap(span.start, span.sectors, first, count)) {
                addMount(answer, span.start, span.sectors, mount.readWrite, mount.mountPoint);
            }
            break;
        }
    }
    return NO_ERROR;
}

}  // namespace

bool readSysfsNumber(const std::string& path, uint64_t* value) {
    std::ifstream file(path);
    unsigned long long n = 0;
    if (!(file >> n)) return false;
    *value = n;
    return true;
}

std::string sysfsOfDevice(unsigned major, unsigned minor) {
    return "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
}

bool sectorRangesOverlap(uint64_t aFirst, uint64_t aCount, uint64_t bFirst, uint64_t bCount) {
    if (aCount == 0 || bCount == 0) return false;
    // Differences, not ends, so that ranges near the top cannot wrap.
    return aFirst <= bFirst ? bFirst - aFirst < aCount : aFirst - bFirst < bCount;
}

// mountinfo writes blanks, tabs, newlines and backslashes as \ooo.
std::string unescapeMountField(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

bool splitMountinfoLine(const std::string& line, MountinfoLine* fields) {
    std::istringstream text(line);
    std::vector<std::string> words;
    std::string word;
    while (text >> word) words.push_back(word);
    // Mount id, parent id, major:minor, root, mount point, options; then
    // optional fields until the "-".
    size_t dash = 6;
    while (dash < words.size() && words[dash] != "-") ++dash;
    if (dash + 3 >= words.size()) return false;
    fields->deviceId = words[2];
    fields->mountPoint = unescapeMountField(words[4]);
    fields->fileSystem = words[dash + 1];
    fields->source = unescapeMountField(words[dash + 2]);
    fields->superOptions = words[dash + 3];
    return true;
}

std::vector<HostMount> mountsFromMountinfo(std::istream& mountinfo) {
    std::vector<HostMount> mounts;
    std::string line;
    while (std::getline(mountinfo, line)) {
        MountinfoLine fields;
        if (!splitMountinfoLine(line, &fields)) continue;
        HostMount mount;
        char colon = 0;
        std::istringstream device(fields.deviceId);
        if (!(device >> mount.major >> colon >> mount.minor) || colon != ':') continue;
        mount.mountPoint = fields.mountPoint;
        // The super block's mode, not the mount's: a read-only view of a
        // file system mounted read-write elsewhere still sees it change.
        mount.readWrite = hasOption(fields.superOptions, "rw");
        mounts.push_back(mount);
    }
    return mounts;
}

// A device's sectors become disk sectors from its first byte on; a loop
// offset need not be whole sectors, so a device may share its first and
// last disk sector with its neighbours.
void appendDeviceSpans(const std::string& folder, uint64_t startByte, std::vector<DeviceSpan>& spans) {
    auto add = [&](const std::string& device, uint64_t firstByte) {
        uint64_t sectors = 0;
        DeviceSpan span;
        if (!readSysfsNumber(device + "/size", &sectors) || !readDeviceNumber(device + "/dev", &span.major, &span.minor)) {
            return false;
        }
        const uint64_t endByte = firstByte + sectors * SectorBytes;
        span.start = firstByte / SectorBytes;
        span.sectors = (endByte + SectorBytes - 1) / SectorBytes - span.start;
        spans.push_back(span);
        return true;
    };
    if (!add(folder, startByte)) return;

    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string part = folder + "/" + entry->d_name;
        struct stat st {};
        uint64_t start = 0;
        // Only partitions have this file; queue/, holders/ and the like do not.
        if (stat((part + "/partition").c_str(), &st) != 0 || !readSysfsNumber(part + "/start", &start)) continue;
        add(part, startByte + start * SectorBytes);
    }
    closedir(dir);
}

std::vector<DeviceSpan> hostSpansOfDisk(const std::string& path) {
    std::vector<DeviceSpan> spans;
    struct stat disk {};
    if (stat(path.c_str(), &disk) != 0) return spans;
    if (S_ISBLK(disk.st_mode)) appendDeviceSpans(sysfsOfDevice(major(disk.st_rdev), minor(disk.st_rdev)), 0, spans);
    addLoops(disk, spans);
    return spans;
}

}  // namespace platform

APIRET DosQueryMountedRanges(ULONG diskNumber, uint64_t firstSector, uint64_t sectorCount, MountedRanges* answer) {
    using platform::TheMachine;
    if (answer == nullptr) return ERROR_INVALID_PARAMETER;
    std::memset(answer, 0, sizeof *answer);
    if (diskNumber == 0 || diskNumber > TheMachine.disks.size()) return ERROR_INVALID_PARAMETER;
    if (sectorCount == 0) return NO_ERROR;
    // Whatever named the disk, a machine file among them, a device or an
    // image file the host has mounted is mounted; the machine file's own
    // mounts come on top.
    const APIRET rc =
        platform::hostMountedRanges(TheMachine.disks[diskNumber - 1].path, firstSector, sectorCount, *answer);
    if (!TheMachine.simulated || rc != NO_ERROR) return rc;
    for (const platform::SimulatedMount& m : TheMachine.mounts) {
        if (m.disk == diskNumber && platform::sectorRangesOverlap(m.start, m.sectors, firstSector, sectorCount)) {
            platform::addMount(*answer, m.start, m.sectors, m.readWrite, m.mountPoint);
        }
    }
    return NO_ERROR;
}
