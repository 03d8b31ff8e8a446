// Labels and types of the file systems that KALVORN does not read itself
// (NTFS, exFAT, ext2/3/4, btrfs, XFS, swap, ISO 9660 and the rest), found by
// libblkid in one partition's byte range of a disk image or block device.
#include <blkid/blkid.h>

#include <algorithm>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "machine_state.h"

namespace platform {

namespace {

// libblkid's probers read a few dozen scraps at the start and the end of
// what they probe, each by itself under its advice of random access: on a
// cold disk, a request to the device apiece. Both ends are asked for first,
// in two requests, and the scraps then come from the page cache.
void askProbedEnds(int fd, uint64_t firstByte, uint64_t length) {
    constexpr uint64_t EndBytes = 512 * 1024;
    const uint64_t each = std::min(length, EndBytes);
    posix_fadvise(fd, static_cast<off_t>(firstByte), static_cast<off_t>(each), POSIX_FADV_WILLNEED);
    if (length > each) {
        posix_fadvise(fd, static_cast<off_t>(firstByte + length - each), static_cast<off_t>(each), POSIX_FADV_WILLNEED);
    }
}

}  // namespace

APIRET probeFileSystem(HFILE handle, uint64_t firstByte, uint64_t byteCount, FoundFileSystem* found) {
    uint64_t diskBytes = 0;
    // libblkid advises its descriptor for random access, which would turn
    // read-ahead off for every later read of the disk: it gets its own.
    const int fd = openOwnDescriptor(handle, &diskBytes);
    if (fd < 0) return ERROR_FILE_NOT_FOUND;
    // A slot may claim more than the disk holds; the probe stops at its end.
    const uint64_t length = firstByte < diskBytes ? std::min(byteCount, diskBytes - firstByte) : 0;

    blkid_probe probe = blkid_new_probe();
    if (probe == nullptr) {
        close(fd);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    APIRET rc = ERROR_FILE_NOT_FOUND;
    // The probe sees only the partition, as if it were a device of its own.
    if (length > 0 && blkid_probe_set_device(probe, fd, static_cast<blkid_loff_t>(firstByte),
                                             static_cast<blkid_loff_t>(length)) == 0) {
        askProbedEnds(fd, firstByte, length);
        blkid_probe_enable_superblocks(probe, 1);
        blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE);
        blkid_probe_enable_partitions(probe, 0);
        // Two file systems claiming the same range (an old signature left
        // behind) answer neither: nothing may be taken from the wrong one.
        if (blkid_do_safeprobe(probe) == 0) {
            auto value = [&](const char* name) {
                const char* text = nullptr;
                size_t textLength = 0;
                if (blkid_probe_lookup_value(probe, name, &text, &textLength) != 0 || text == nullptr) return std::string();
                return std::string(text);
            };
            found->type = value("TYPE");
            found->label = value("LABEL");
            if (!found->type.empty()) rc = NO_ERROR;
        }
    }
    blkid_free_probe(probe);
    close(fd);
    return rc;
}

}  // namespace platform

namespace {

// A text of the probe's answer into a field, cut to fit.
void copyText(const std::string& text, char* field, size_t fieldBytes) {
    const size_t length = std::min<size_t>(text.size(), fieldBytes - 1);
    std::memcpy(field, text.data(), length);
    field[length] = '\0';
}

}  // namespace

APIRET DosQueryVolumeIdentity(HFILE handle, uint64_t firstByte, uint64_t byteCount, VolumeIdentity* answer) {
    int streamFd = -1;
    uint64_t diskBytes = 0;
    if (!platform::diskOfHandle(handle, &streamFd, &diskBytes)) return ERROR_INVALID_HANDLE;
    if (answer == nullptr || byteCount == 0 || firstByte >= diskBytes) return ERROR_INVALID_PARAMETER;
    answer->label[0] = '\0';
    answer->type[0] = '\0';
    platform::FoundFileSystem found;
    const APIRET rc = platform::probeFileSystem(handle, firstByte, byteCount, &found);
    if (rc == ERROR_NOT_ENOUGH_MEMORY) return rc;
    if (rc != NO_ERROR) return ERROR_NO_VOLUME_LABEL;
    copyText(found.type, answer->type, sizeof answer->type);
    copyText(found.label, answer->label, sizeof answer->label);
    return NO_ERROR;
}

APIRET DosQueryVolumeLabel(HFILE handle, uint64_t firstByte, uint64_t byteCount, char* label, ULONG labelLength) {
    if (label == nullptr || labelLength == 0) return ERROR_INVALID_PARAMETER;
    VolumeIdentity identity;
    const APIRET rc = DosQueryVolumeIdentity(handle, firstByte, byteCount, &identity);
    if (rc == NO_ERROR || rc == ERROR_NO_VOLUME_LABEL) label[0] = '\0';
    if (rc != NO_ERROR) return rc;
    if (identity.label[0] == '\0') return ERROR_NO_VOLUME_LABEL;
    const size_t text = std::min<size_t>(std::strlen(identity.label), labelLength - 1);
    std::memcpy(label, identity.label, text);
    label[text] = '\0';
    return NO_ERROR;
}

APIRET DosQueryDiskContents(HFILE handle, DiskContents* answer) {
    int streamFd = -1;
    uint64_t diskBytes = 0;
    if (!platform::diskOfHandle(handle, &streamFd, &diskBytes)) return ERROR_INVALID_HANDLE;
    if (answer == nullptr) return ERROR_INVALID_PARAMETER;
    *answer = DiskContents{};
    const int fd = platform::openOwnDescriptor(handle, &diskBytes);
    if (fd < 0) return NO_ERROR;  // nothing found, and the disk is walked as ever
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode)) {
        answer->volumeDevice = platform::isVolumeDeviceUnder("/sys", major(st.st_rdev), minor(st.st_rdev));
    }
    answer->volumeDevice = answer->volumeDevice || platform::physicalDiskOfHandle(handle)->volumeDevice;
    blkid_probe probe = blkid_new_probe();
    if (probe == nullptr) {
        close(fd);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (diskBytes > 0 && blkid_probe_set_device(probe, fd, 0, static_cast<blkid_loff_t>(diskBytes)) == 0) {
        platform::askProbedEnds(fd, 0, diskBytes);
        // libblkid's partition prober knows a FAT or NTFS boot sector from a
        // master boot record, and its file system probers find what starts
        // the disk; one safe probe asks both, and two answers where one is
        // expected answer nothing.
        blkid_probe_enable_superblocks(probe, 1);
        blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_TYPE);
        blkid_probe_enable_partitions(probe, 1);
        const int probed = blkid_do_safeprobe(probe);
        answer->nothingFound = probed == 1;
        if (probed == 0) {
            const char* text = nullptr;
            size_t textLength = 0;
            answer->partitionTable = blkid_probe_lookup_value(probe, "PTTYPE", &text, &textLength) == 0;
            text = nullptr;
            if (blkid_probe_lookup_value(probe, "TYPE", &text, &textLength) == 0 && text != nullptr) {
                copyText(text, answer->fileSystem, sizeof answer->fileSystem);
            }
        }
    }
    blkid_free_probe(probe);
    close(fd);
    return NO_ERROR;
}
