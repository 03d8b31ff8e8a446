// The one builder of simulated-machine files, for the unit, end-to-end and
// fuzz tests alike: disks with their faults and answers, drive letters,
// mounts, the clock and country, the keys the operator will press. Each
// field is written only when it is set, so the machine's own defaults hold
// for everything a test leaves alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace machinefile {

// A track request that fails on the simulated disk.
struct Fault {
    std::string op;  // "read" or "write"
    uint32_t cylinder = 0;
    uint32_t head = 0;
    uint32_t sector = 0;
    uint32_t rc = 0;
    std::optional<uint32_t> errorClass;
};

struct Disk {
    std::string image;  // a path, relative to the machine file's folder or absolute
    // The geometry the disk reports; unset, it follows from the image's size.
    std::optional<uint32_t> cylinders;
    std::optional<uint32_t> heads;
    std::optional<uint32_t> sectorsPerTrack;
    std::optional<uint32_t> sectorSize;
    // Return codes the platform gives instead of doing the work.
    std::optional<uint32_t> openRc;
    std::optional<uint32_t> geometryRc;
    std::optional<uint32_t> closeRc;
    std::optional<uint32_t> flushRc;
    std::vector<Fault> faults;
    // The image stands for a device-mapper or md device.
    bool volumeDevice = false;

    Disk& geometry(uint32_t c, uint32_t h, uint32_t s) {
        cylinders = c;
        heads = h;
        sectorsPerTrack = s;
        return *this;
    }
};

inline Disk diskOf(std::string image) {
    Disk disk;
    disk.image = std::move(image);
    return disk;
}

struct Drive {
    char letter = 'C';
    nlohmann::json serial;  // a number or a "XXXX-XXXX" text; null for none
    std::optional<uint32_t> rc;
};

struct Mount {
    unsigned disk = 1;
    uint64_t start = 0;
    uint64_t sectors = 0;
    std::string mountPoint;
    std::optional<bool> readWrite;
};

// A device that holds sectors of a disk (a LUKS mapping, an LVM volume),
// mounted on mountPoint, or not mounted when it is empty.
struct Holder {
    unsigned disk = 1;
    uint64_t start = 0;
    uint64_t sectors = 0;
    std::string heldBy;
    std::string mountPoint;
    bool readWrite = true;
};

struct Country {
    uint32_t dateFormat = 0;  // 0 month-day-year, 1 day-month-year, 2 year-month-day
    std::string dateSeparator = "/";
    std::string timeSeparator = ":";
};

struct Machine {
    std::optional<uint32_t> diskCountRc;
    std::vector<Disk> disks;
    std::optional<uint32_t> driveMapRc;
    std::vector<Drive> drives;
    std::vector<Mount> mounts;
    std::vector<Holder> holders;  // in the machine file's mounts, after the mounts above
    std::optional<std::string> clock;  // "YYYY-MM-DDTHH:MM:SS"
    std::optional<Country> country;
    std::optional<std::vector<int>> keys;  // character codes; 0 a key without one, -1 an unreadable keyboard
    std::optional<int> heapCheck;
};

// A machine of these images, every answer left to the platform.
inline Machine imagesMachine(const std::vector<std::string>& images) {
    Machine m;
    for (const std::string& image : images) m.disks.push_back(diskOf(image));
    return m;
}

// The clock and country most stream tests use: a header made on this
// machine carries "21/12/94" and "09:05".
inline Machine& withFixedClock(Machine& m, uint32_t dateFormat = 0) {
    m.clock = "1994-12-21T09:05:00";
    m.country = Country{dateFormat, "/", ":"};
    return m;
}

inline nlohmann::json toJson(const Fault& f) {
    nlohmann::json fault = {{"op", f.op}, {"cylinder", f.cylinder}, {"head", f.head}, {"sector", f.sector},
                            {"rc", f.rc}};
    if (f.errorClass) fault["errorClass"] = *f.errorClass;
    return fault;
}

inline nlohmann::json toJson(const Machine& m) {
    using nlohmann::json;
    json root = json::object();
    if (m.diskCountRc) root["diskCountRc"] = *m.diskCountRc;
    json disks = json::array();
    for (const Disk& d : m.disks) {
        json disk = {{"image", d.image}};
        const auto put = [&disk](const char* key, const std::optional<uint32_t>& value) {
            if (value) disk[key] = *value;
        };
        put("cylinders", d.cylinders);
        put("heads", d.heads);
        put("sectorsPerTrack", d.sectorsPerTrack);
        put("sectorSize", d.sectorSize);
        put("openRc", d.openRc);
        put("geometryRc", d.geometryRc);
        put("closeRc", d.closeRc);
        put("flushRc", d.flushRc);
        if (d.volumeDevice) disk["volumeDevice"] = true;
        if (!d.faults.empty()) {
            json faults = json::array();
            for (const Fault& f : d.faults) faults.push_back(toJson(f));
            disk["faults"] = faults;
        }
        disks.push_back(disk);
    }
    root["disks"] = disks;
    if (m.driveMapRc) root["driveMapRc"] = *m.driveMapRc;
    if (!m.drives.empty()) {
        json drives = json::array();
        for (const Drive& d : m.drives) {
            json drive = {{"letter", std::string(1, d.letter)}};
            if (!d.serial.is_null()) drive["serial"] = d.serial;
            if (d.rc) drive["rc"] = *d.rc;
            drives.push_back(drive);
        }
        root["drives"] = drives;
    }
    if (!m.mounts.empty()) {
        json mounts = json::array();
        for (const Mount& mt : m.mounts) {
            json mount = {{"disk", mt.disk}, {"start", mt.start}, {"sectors", mt.sectors},
                          {"mountPoint", mt.mountPoint}};
            if (mt.readWrite) mount["readWrite"] = *mt.readWrite;
            mounts.push_back(mount);
        }
        root["mounts"] = mounts;
    }
    for (const Holder& h : m.holders) {
        json mount = {{"disk", h.disk}, {"start", h.start}, {"sectors", h.sectors}, {"heldBy", h.heldBy},
                      {"readWrite", h.readWrite}};
        if (!h.mountPoint.empty()) mount["mountPoint"] = h.mountPoint;
        root["mounts"].push_back(mount);
    }
    if (m.clock) root["clock"] = *m.clock;
    if (m.country) {
        root["country"] = {{"dateFormat", m.country->dateFormat},
                           {"dateSeparator", m.country->dateSeparator},
                           {"timeSeparator", m.country->timeSeparator}};
    }
    if (m.keys) root["keys"] = *m.keys;
    if (m.heapCheck) root["heapCheck"] = *m.heapCheck;
    return root;
}

inline std::string machineText(const Machine& m) { return toJson(m).dump() + "\n"; }

// Keys given as a JSON text fragment ("\"faults\": [...]"), put into an
// object the builder made, over any it holds already: for tests that name
// a key or a value the typed fields above do not offer.
inline void mergeKeys(nlohmann::json& object, const std::string& keys) {
    if (!keys.empty()) object.update(nlohmann::json::parse("{" + keys + "}"));
}

}  // namespace machinefile
