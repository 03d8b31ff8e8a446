// A small simulated machine for the verify and restore tests: one disk of
// 10 cylinders, 4 heads and 63 sectors per track with three primary
// partitions full of patterned bytes, and helpers that craft streams.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/le_bytes.h"
#include "stream/records.h"
#include "tests/support/harness.h"
#include "tests/support/image_builder.h"
#include "tests/support/kalvorn_texts.h"
#include "tests/support/machine_file.h"
#include "tests/support/stream_feeder.h"

namespace roundtrip {

constexpr fixture::Geometry DiskGeometry{10, 4, 63};
constexpr uint32_t DiskSectors = 10 * 4 * 63;
constexpr uint32_t TrackSectors = 63;
constexpr uint32_t TrackBytes = TrackSectors * fixture::SectorSize;
constexpr uint32_t DataRecordLength = DataRecordHeadLength + TrackBytes;

struct Partition {
    unsigned number;  // in the partition table: 1 is the master boot record
    uint8_t typeId;
    uint32_t start;  // linear sector
    uint32_t sectors;
    const char* label;  // FAT label, or nullptr for a partition without one
};

// Alpha and Beta agree in type, track and size; Gamma differs in type and
// size, and its size is not a multiple of the track.
constexpr Partition Alpha{2, 0x06, 63, 630, "ALPHA"};
constexpr Partition Beta{3, 0x06, 693, 630, "BETA"};
constexpr Partition Gamma{4, 0x83, 1323, 500, nullptr};

// Alpha's stream shown against Alpha by WRITE: both halves of the
// information block written out in full once.
inline const std::string AlphaOntoAlpha =
    "KALVORN Partition Information\n"
    " Origional   Partition Number ....... 2\n"
    "             Area ................... Primary\n"
    "             Label .................. ALPHA\n"
    "             Description ............ FAT (16-Bit/Extended)\n"
    "             Sectors per Track ...... 63\n"
    "             Sectors in Partition.... 630\n"
    "             Size ................... 322,560 bytes\n"
    "             Backed up on............ 21/12/94 at 09:05\n"
    " Destination Partition Number ....... 2\n"
    "             Area ................... Primary\n"
    "             Label .................. ALPHA\n"
    "             Description ............ FAT (16-Bit/Extended)\n"
    "             Sectors per Track ...... 63\n"
    "             Size ................... 322,560 bytes\n";

// COMPARE's announcement of Alpha's stream.
inline const std::string ComparingAlpha = "KALVORN Comparing 630 sectors in ALPHA from stdin\n";

using harness::shellQuoted;

// The whole image's bytes.
inline std::string imageBytes(const std::string& image) { return harness::readFile(image); }

inline std::string partitionBytes(const std::string& image, const Partition& p) {
    return imageBytes(image).substr(uint64_t{p.start} * fixture::SectorSize, uint64_t{p.sectors} * fixture::SectorSize);
}

inline void zeroSectors(const std::string& image, uint64_t lba, uint64_t count) {
    fixture::writeBytes(image, lba * fixture::SectorSize, std::vector<uint8_t>(count * fixture::SectorSize, 0));
}

inline void buildDisk(const std::string& image) {
    fixture::createImage(image, DiskSectors);
    std::vector<fixture::Slot> slots;
    for (const Partition& p : {Alpha, Beta, Gamma}) {
        slots.push_back(fixture::slotAt(DiskGeometry, p.typeId, p.start, p.start, p.sectors));
    }
    fixture::writeSector(image, 0, fixture::bootRecord(slots));
    uint32_t seed = 1;
    for (const Partition& p : {Alpha, Beta, Gamma}) {
        fixture::fillPattern(image, p.start, p.sectors, seed++);
        if (p.label == nullptr) continue;
        fixture::FatParams fat;
        fat.label = p.label;
        fat.sectorsPerFat = 2;
        fat.rootEntries = 16;
        fat.heads = DiskGeometry.heads;
        fat.totalSectors = p.sectors;
        fat.hiddenSectors = p.start;
        fixture::writeSector(image, p.start, fixture::fatBootSector(fat));
        // An empty root directory, so the patterned bytes name nothing.
        zeroSectors(image, p.start + 1 + 2 * 2, 1);
    }
}

// Shorthand of the machine file's keys and faults, as JSON array texts
// ("[80]"), empty for none.
struct MachineOptions {
    std::string keys;
    std::string faults;
    int flushRc = 0;
};

// The one disk with a fixed clock and country, so the date and time in a
// header are known: "21/12/94" and "09:05".
inline machinefile::Machine machineOf(const MachineOptions& options = {}) {
    machinefile::Machine m;
    machinefile::Disk disk;
    disk.image = "disk.img";
    disk.geometry(10, 4, 63);
    if (!options.faults.empty()) {
        for (const auto& f : nlohmann::json::parse(options.faults)) {
            machinefile::Fault fault{f.at("op"), f.at("cylinder"), f.at("head"), f.at("sector"), f.at("rc"), {}};
            if (f.contains("errorClass")) fault.errorClass = f.at("errorClass").get<uint32_t>();
            disk.faults.push_back(fault);
        }
    }
    if (options.flushRc != 0) disk.flushRc = static_cast<uint32_t>(options.flushRc);
    m.disks.push_back(disk);
    machinefile::withFixedClock(m);
    if (!options.keys.empty()) m.keys = nlohmann::json::parse(options.keys).get<std::vector<int>>();
    return m;
}

inline void writeMachine(const std::string& file, const MachineOptions& options = {}) {
    harness::writeFile(file, machinefile::machineText(machineOf(options)));
}

struct Machine {
    harness::TempDir dir;
    std::string image = dir.file("disk.img");
    std::string machineFile = dir.file("machine.json");

    Machine() {
        buildDisk(image);
        writeMachine(machineFile);
    }

    harness::RunResult run(const std::string& argument, const std::string& stream = {}) const {
        return harness::runOnMachine(machineFile, argument, stream);
    }

    // The backup stream of a partition, as READ writes it.
    std::string backup(const Partition& p) const {
        const harness::RunResult r = run("READ=" + std::to_string(p.number));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.out;
    }
};

// Rewrites the machine file with the keys the operator will press ("[80]"
// is 'P') and any other options.
inline void withKeys(const Machine& m, const std::string& keys, MachineOptions options = {}) {
    options.keys = keys;
    writeMachine(m.machineFile, options);
}

// Feeds `first` to `command` through a pipe and acts on it (see
// harness::feedWhileActing).
inline harness::RunResult feed(const Machine& m, const std::string& command, const std::string& first,
                               const std::string& waitFor, const std::string& action, const std::string& rest = {}) {
    harness::writeFile(m.dir.file("first"), first);
    harness::writeFile(m.dir.file("rest"), rest);
    return harness::feedWhileActing(m.machineFile, command, m.dir.file("first"), waitFor, action, m.dir.file("rest"));
}

inline StreamHeader headerOf(const std::string& stream) {
    StreamHeader header;
    std::memset(&header, 0, sizeof header);
    if (stream.size() >= sizeof header) std::memcpy(&header, stream.data(), sizeof header);
    return header;
}

inline std::string headerBytes(const StreamHeader& header) {
    return std::string(reinterpret_cast<const char*>(&header), sizeof header);
}

inline std::string le32(uint32_t value) {
    uint8_t bytes[4];
    put32le(bytes, value);
    return std::string(reinterpret_cast<const char*>(bytes), 4);
}

// A record with any length, id, first sector and count; `data` follows.
inline std::string rawRecord(uint32_t length, uint8_t id, uint32_t first, uint32_t count, const std::string& data) {
    std::string record = le32(length) + std::string(1, static_cast<char>(id)) + le32(first) + le32(count) + data;
    return record;
}

inline std::string dataRecord(uint32_t first, uint32_t count, const std::string& data) {
    return rawRecord(DataRecordHeadLength + static_cast<uint32_t>(data.size()), DataRecordId, first, count, data);
}

// Sectors a stream of the sectors in use left out as free.
inline std::string freeRangeRecord(uint32_t first, uint32_t count) {
    return rawRecord(FreeRangeRecordLength, FreeRangeRecordId, first, count, "");
}

inline std::string endRecord() { return le32(EndRecordLength) + std::string(1, static_cast<char>(EndRecordId)); }

inline std::string pattern(uint32_t sectors, char fill) { return std::string(sectors * fixture::SectorSize, fill); }

// The data records of a stream from READ, without header and end record.
inline std::string recordsOf(const std::string& stream) {
    if (stream.size() < StreamHeaderLength + EndRecordLength) return {};
    return stream.substr(StreamHeaderLength, stream.size() - StreamHeaderLength - EndRecordLength);
}

// The progress lines of a restore of `sectors` sectors from full tracks and
// a shorter last one; the partitions here stay below 1,000 sectors, so no
// number needs its commas.
inline std::string progressLines(uint32_t sectors) {
    std::string lines;
    for (uint32_t first = 0; first < sectors; first += TrackSectors) {
        const uint32_t last = std::min(first + TrackSectors, sectors) - 1;
        char line[80];
        std::snprintf(line, sizeof line, "KALVORN writing sectors %u to %u\r", first, last);
        lines += line;
    }
    return lines;
}

}  // namespace roundtrip
