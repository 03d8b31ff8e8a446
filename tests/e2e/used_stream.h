// What the READUSED tests read out of a stream and the commands they run:
// the records between header and end record, numbers grouped as KALVORN
// prints them, and shell commands that must succeed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/le_bytes.h"
#include "stream/records.h"
#include "tests/support/harness.h"
#include "tests/support/image_builder.h"
#include "tests/support/machine_file.h"

namespace usedstream {

inline std::string grouped(uint64_t value) {
    std::string digits = std::to_string(value);
    for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

struct Record {
    uint8_t id;
    uint32_t first;
    uint32_t count;
    size_t dataAt;  // offset of the sectors in the stream, data records only
};

// The records between header and end record; a stream that does not parse
// fails the test.
inline std::vector<Record> recordsOf(const std::string& stream) {
    std::vector<Record> records;
    size_t at = StreamHeaderLength;
    const auto* bytes = reinterpret_cast<const uint8_t*>(stream.data());
    while (at + RecordHeadLength <= stream.size()) {
        const uint32_t length = get32le(bytes + at);
        const uint8_t id = bytes[at + 4];
        if (id == EndRecordId) {
            EXPECT_EQ(at + length, stream.size()) << "bytes after the end record";
            return records;
        }
        if (length < RecordHeadLength || at + length > stream.size()) break;
        // A differential's base check record is shorter than a data record's head.
        const bool ranged = length >= DataRecordHeadLength;
        records.push_back({id, ranged ? get32le(bytes + at + 5) : 0, ranged ? get32le(bytes + at + 9) : 0,
                           at + DataRecordHeadLength});
        at += length;
    }
    ADD_FAILURE() << "the stream has no end record";
    return records;
}

inline harness::RunResult shell(const std::string& command) {
    const harness::RunResult r = harness::runShell(command);
    EXPECT_EQ(r.exitCode, 0) << command << "\n" << r.out << r.err;
    return r;
}

// A machine of the one disk image, its clock standing still (so that the
// headers of two runs agree), and P pressed at the restore's prompt.
inline void writeDiskMachine(const std::string& disk, const std::string& machineFile) {
    machinefile::Machine machine = machinefile::imagesMachine({disk});
    machinefile::withFixedClock(machine);
    machine.keys = std::vector<int>{80};
    harness::writeFile(machineFile, machinefile::machineText(machine));
}

inline harness::RunResult runKalvorn(const std::string& machineFile, const std::string& argument,
                                     const std::string& stdinFile = {}, const std::string& stdoutFile = {}) {
    harness::RunOptions o = harness::onMachine(machineFile, {argument});
    o.stdinFile = stdinFile;
    o.stdoutFile = stdoutFile;
    return harness::run(o);
}

// `sectors` random sectors into `file` from sector `offset` on.
inline void randomFill(const std::string& file, uint64_t offset, uint64_t sectors) {
    shell("head -c " + std::to_string(sectors * 512) + " /dev/urandom | dd of=" + harness::shellQuoted(file) +
          " bs=512 seek=" + std::to_string(offset) + " conv=notrunc status=none");
}

// An MBR disk image of `diskSectors` whose one partition, from sector 2048
// on, holds the partition's image file.
inline void layOnMbrDisk(const std::string& partition, uint64_t partitionSectors, const std::string& disk,
                         uint64_t diskSectors) {
    fixture::createImage(disk, diskSectors);
    shell("printf 'start=2048,size=" + std::to_string(partitionSectors) + ",type=83\\n' | sfdisk -q " +
          harness::shellQuoted(disk) + " && dd if=" + harness::shellQuoted(partition) + " of=" +
          harness::shellQuoted(disk) + " bs=512 seek=2048 conv=notrunc status=none");
}

// One byte of the file at `offset` changed, or changed back.
inline void flipByte(const std::string& file, uint64_t offset) {
    std::vector<uint8_t> byte = fixture::readBytes(file, offset, 1);
    byte[0] = static_cast<uint8_t>(byte[0] ^ 0x5A);
    fixture::writeBytes(file, offset, byte);
}

}  // namespace usedstream
