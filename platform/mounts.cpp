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

// A device's sectors become disk sectors from its first byte on; a loop
// offset need not be whole sectors, so a device may share its first and
// last disk sector with its neighbours.
void appendSpansFrom(const std::string& folder, int64_t startByte, std::vector<DeviceSpan>& spans) {
    auto add = [&](const std::string& device, int64_t firstByte) {
        uint64_t sectors = 0;
        DeviceSpan span;
        if (!readSysfsNumber(device + "/size", &sectors) || !readDeviceNumber(device + "/dev", &span.major, &span.minor)) {
            return false;
        }
        // A device that begins before the disk holds the disk's sectors
        // from its first on, as far as it reaches.
        const int64_t endByte = firstByte + static_cast<int64_t>(sectors * SectorBytes);
        if (endByte <= 0) return true;
        const uint64_t from = firstByte < 0 ? 0 : static_cast<uint64_t>(firstByte);
        span.start = from / SectorBytes;
        span.sectors = (static_cast<uint64_t>(endByte) + SectorBytes - 1) / SectorBytes - span.start;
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
        add(part, startByte + static_cast<int64_t>(start * SectorBytes));
    }
    closedir(dir);
}

// What a loop device reads: the file or block device behind it, and where
// in it the loop's first byte lies.
struct LoopBacking {
    struct stat file {};
    uint64_t offset = 0;
};

bool loopBackingOf(const std::string& folder, LoopBacking* backing) {
    std::ifstream backingFile(folder + "/loop/backing_file");
    std::string path;
    if (!std::getline(backingFile, path) || path.empty()) return false;
    return stat(path.c_str(), &backing->file) == 0 && readSysfsNumber(folder + "/loop/offset", &backing->offset);
}

bool sameBacking(const struct stat& a, const struct stat& b) {
    if (S_ISREG(a.st_mode) && S_ISREG(b.st_mode)) return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    return S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode) && a.st_rdev == b.st_rdev;
}

// The disk as its sectors are found under other devices: the image file or
// block device itself and, for a disk that is a loop device, the file or
// device behind it, from the loop's offset on.
struct DiskIdentity {
    struct stat disk {};
    bool isLoop = false;
    LoopBacking loop;
};

// Where a loop's first byte lies on the disk, in bytes (before the disk's
// first byte when negative); false when the loop reads nothing of the disk
// or of a device already known to hold its sectors.
bool loopStart(const LoopBacking& backing, const DiskIdentity& disk, const std::vector<DeviceSpan>& spans,
               int64_t* startByte) {
    if (sameBacking(backing.file, disk.disk)) {
        *startByte = static_cast<int64_t>(backing.offset);
        return true;
    }
    // Another loop over the file behind a loop disk: the two see the same
    // bytes where their ranges meet.
    if (disk.isLoop && sameBacking(backing.file, disk.loop.file)) {
        *startByte = static_cast<int64_t>(backing.offset) - static_cast<int64_t>(disk.loop.offset);
        return true;
    }
    if (!S_ISBLK(backing.file.st_mode)) return false;
    for (const DeviceSpan& span : spans) {
        if (span.major == major(backing.file.st_rdev) && span.minor == minor(backing.file.st_rdev)) {
            *startByte = static_cast<int64_t>(span.start * SectorBytes + backing.offset);
            return true;
        }
    }
    return false;
}

void addLoops(const DiskIdentity& disk, std::vector<DeviceSpan>& spans) {
    const std::vector<std::string> loops = loopDevices();
    std::vector<bool> taken(loops.size(), false);
    // A loop over a loop is only seen once the lower one is known.
    for (bool added = true; added;) {
        added = false;
        for (size_t i = 0; i < loops.size(); ++i) {
            if (taken[i]) continue;
            const std::string folder = "/sys/block/" + loops[i];
            LoopBacking backing;
            int64_t base = 0;
            unsigned maj = 0, min = 0;
            if (!loopBackingOf(folder, &backing) || !readDeviceNumber(folder + "/dev", &maj, &min)) continue;
            // The disk itself is already the first span.
            if (S_ISBLK(disk.disk.st_mode) && makedev(maj, min) == disk.disk.st_rdev) continue;
            if (!loopStart(backing, disk, spans, &base)) continue;
            taken[i] = true;
            added = true;
            appendSpansFrom(sysfsOfDevice(maj, min), base, spans);
        }
    }
}

// A path into a field of CCHMAXPATH bytes, cut to fit.
void copyField(const std::string& text, char* field) {
    const size_t length = std::min<size_t>(text.size(), CCHMAXPATH - 1);
    std::memcpy(field, text.data(), length);
    field[length] = '\0';
}

void addMount(MountedRanges& answer, uint64_t first, uint64_t count, bool readWrite, const std::string& mountPoint) {
    if (answer.count >= MaxMountedRanges) return;
    MountedRange& range = answer.mounts[answer.count++];
    range.firstSector = first;
    range.sectorCount = count;
    range.readWrite = readWrite;
    copyField(mountPoint, range.mountPoint);
}

void addHeld(HeldRanges& answer, const HeldDevice& held) {
    if (answer.count >= MaxMountedRanges) return;
    HeldRange& range = answer.held[answer.count++];
    range.firstSector = held.start;
    range.sectorCount = held.sectors;
    copyField(held.holder, range.holder);
    range.mounted = held.mounted;
    range.readWrite = held.mounted && held.readWrite;
    copyField(held.mounted ? held.mountPoint : std::string(), range.mountPoint);
}

APIRET hostHeldRanges(const std::string& path, uint64_t first, uint64_t count, HeldRanges& answer) {
    const std::vector<DeviceSpan> spans = hostSpansOfDisk(path);
    if (spans.empty()) return NO_ERROR;
    std::vector<HostMount> mounts;
    // Without the mount table the holders are still known, if not their mounts.
    if (std::ifstream mountinfo("/proc/self/mountinfo"); mountinfo) mounts = mountsFromMountinfo(mountinfo);
    for (const HeldDevice& held : holdersOfSpans("/sys", spans, mounts)) {
        if (sectorRangesOverlap(held.start, held.sectors, first, count)) addHeld(answer, held);
    }
    return NO_ERROR;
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

void appendDeviceSpans(const std::string& folder, uint64_t startByte, std::vector<DeviceSpan>& spans) {
    appendSpansFrom(folder, static_cast<int64_t>(startByte), spans);
}

std::vector<DeviceSpan> hostSpansOfDisk(const std::string& path) {
    std::vector<DeviceSpan> spans;
    DiskIdentity disk;
    if (stat(path.c_str(), &disk.disk) != 0) return spans;
    if (S_ISBLK(disk.disk.st_mode)) {
        const std::string folder = sysfsOfDevice(major(disk.disk.st_rdev), minor(disk.disk.st_rdev));
        appendDeviceSpans(folder, 0, spans);
        disk.isLoop = loopBackingOf(folder, &disk.loop);
    }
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
        if (!m.heldBy.empty()) continue;
        if (m.disk == diskNumber && platform::sectorRangesOverlap(m.start, m.sectors, firstSector, sectorCount)) {
            platform::addMount(*answer, m.start, m.sectors, m.readWrite, m.mountPoint);
        }
    }
    return NO_ERROR;
}

APIRET DosQueryHeldRanges(ULONG diskNumber, uint64_t firstSector, uint64_t sectorCount, HeldRanges* answer) {
    using platform::TheMachine;
    if (answer == nullptr) return ERROR_INVALID_PARAMETER;
    std::memset(answer, 0, sizeof *answer);
    if (diskNumber == 0 || diskNumber > TheMachine.disks.size()) return ERROR_INVALID_PARAMETER;
    if (sectorCount == 0) return NO_ERROR;
    const APIRET rc =
        platform::hostHeldRanges(TheMachine.disks[diskNumber - 1].path, firstSector, sectorCount, *answer);
    if (!TheMachine.simulated || rc != NO_ERROR) return rc;
    for (const platform::SimulatedMount& m : TheMachine.mounts) {
        if (m.heldBy.empty() || m.disk != diskNumber ||
            !platform::sectorRangesOverlap(m.start, m.sectors, firstSector, sectorCount)) {
            continue;
        }
        platform::HeldDevice held;
        held.start = m.start;
        held.sectors = m.sectors;
        held.holder = m.heldBy;
        held.mounted = !m.mountPoint.empty();
        held.readWrite = m.readWrite;
        held.mountPoint = m.mountPoint;
        platform::addHeld(*answer, held);
    }
    return NO_ERROR;
}
