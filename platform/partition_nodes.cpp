// What the host calls a disk and its partitions: the path the disk was
// found under, the kernel's partition nodes found through sysfs, and the
// node a path leads to.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "machine_state.h"

namespace {

bool copyText(const std::string& text, char* field, ULONG length) {
    if (text.size() >= length) return false;
    std::memcpy(field, text.data(), text.size());
    field[text.size()] = '\0';
    return true;
}

// The /dev name of a sysfs block folder: its uevent's DEVNAME, which keeps
// the slashes that the folder's own name spells as '!'.
std::string nodeOfFolder(const std::string& folder, const std::string& folderName) {
    std::ifstream uevent(folder + "/uevent");
    std::string line;
    while (std::getline(uevent, line)) {
        if (line.rfind("DEVNAME=", 0) == 0 && line.size() > 8) return "/dev/" + line.substr(8);
    }
    std::string name = folderName;
    std::replace(name.begin(), name.end(), '!', '/');
    return "/dev/" + name;
}

using platform::readSysfsNumber;

std::string folderOfDevice(dev_t device) { return platform::sysfsOfDevice(major(device), minor(device)); }

}  // namespace

APIRET DosQueryPhysicalDiskPath(ULONG diskNumber, char* path, ULONG length) {
    if (diskNumber == 0 || diskNumber > platform::TheMachine.disks.size() || path == nullptr || length == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    const std::string& name = platform::TheMachine.disks[diskNumber - 1].path;
    const size_t n = std::min<size_t>(name.size(), length - 1);
    std::memcpy(path, name.data(), n);
    path[n] = '\0';
    return NO_ERROR;
}

APIRET DosQueryPartitionNodes(ULONG diskNumber, PartitionNodes* answer) {
    if (answer == nullptr) return ERROR_INVALID_PARAMETER;
    answer->count = 0;
    if (diskNumber == 0 || diskNumber > platform::TheMachine.disks.size()) return ERROR_INVALID_PARAMETER;
    struct stat disk {};
    if (stat(platform::TheMachine.disks[diskNumber - 1].path.c_str(), &disk) != 0 || !S_ISBLK(disk.st_mode)) {
        return NO_ERROR;
    }
    const std::string folder = folderOfDevice(disk.st_rdev);
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return NO_ERROR;
    std::vector<PartitionNode> found;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string part = folder + "/" + entry->d_name;
        PartitionNode node{};
        uint64_t number = 0;
        // Only partitions have this file; queue/, holders/ and the like do not.
        if (!readSysfsNumber(part + "/partition", &number) || !readSysfsNumber(part + "/start", &node.firstSector) ||
            !readSysfsNumber(part + "/size", &node.sectorCount)) {
            continue;
        }
        node.partitionNumber = static_cast<ULONG>(number);
        if (!copyText(nodeOfFolder(part, entry->d_name), node.path, sizeof node.path)) continue;
        found.push_back(node);
    }
    closedir(dir);
    std::sort(found.begin(), found.end(),
              [](const PartitionNode& a, const PartitionNode& b) { return a.partitionNumber < b.partitionNumber; });
    for (const PartitionNode& node : found) {
        if (answer->count == MaxPartitionNodes) break;
        answer->nodes[answer->count++] = node;
    }
    return NO_ERROR;
}

APIRET DosQueryDeviceNode(const char* path, char* node, ULONG length) {
    if (path == nullptr || node == nullptr || length == 0) return ERROR_INVALID_PARAMETER;
    node[0] = '\0';
    struct stat st {};
    if (stat(path, &st) != 0) return ERROR_FILE_NOT_FOUND;
    if (!S_ISBLK(st.st_mode)) return ERROR_INVALID_PARAMETER;
    const std::string folder = folderOfDevice(st.st_rdev);
    char target[CCHMAXPATH * 4];
    // The folder is a link to the device's place in the tree; its last
    // component is the device's own sysfs name.
    const ssize_t n = readlink(folder.c_str(), target, sizeof target - 1);
    std::string name;
    if (n > 0) {
        target[n] = '\0';
        name = target;
        name = name.substr(name.rfind('/') + 1);
    }
    return copyText(nodeOfFolder(folder, name), node, length) ? NO_ERROR : ERROR_BUFFER_OVERFLOW;
}
