// COMPARE and WRITE over a fuzzed stream against a small machine of two
// disks, or of three where the third's table starts partitions off it.
// After every input the disks are read back: COMPARE must have written
// nothing, and WRITE exactly what the model of the restore expects, which
// is no byte outside the destination partition and no sector that the
// stream's records do not name.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/compare_write.h"
#include "fuzz/driver.h"
#include "partitions/partition_table.h"

namespace {

std::vector<uint8_t> readImage(size_t index, size_t length) {
    std::vector<uint8_t> bytes(length);
    const std::string path = fuzzdriver::workFolder() + "/" + fuzzinput::imageName(index);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    size_t done = 0;
    while (fd >= 0 && done < length) {
        const ssize_t n = pread(fd, bytes.data() + done, length - done, static_cast<off_t>(done));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (fd >= 0) close(fd);
    if (done != length) {
        std::fprintf(stderr, "fuzz driver: cannot read back %s\n", path.c_str());
        std::abort();
    }
    return bytes;
}

// Discovery must find the entries where the machine put them, or the model
// would judge the restore against the wrong partition.
void checkEntries(const fuzzdriver::Outcome& outcome, const fuzzinput::StreamMachine& sm) {
    const auto& entries = sm.entries;
    if (ThePartitionTable.count != entries.size()) {
        fuzzdriver::fail(outcome, "compare/write", "discovery found " + std::to_string(ThePartitionTable.count) +
                                                       " entries on the fixed machine");
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        const PartitionEntry& e = *ThePartitionTable.entries[i];
        if (e.disk != &TheDiskTable.disks[entries[i].disk] || e.startLinear != entries[i].first ||
            e.sectorCount != entries[i].count || e.typeId != entries[i].typeId ||
            e.startCylinder != entries[i].cylinder || e.startHead != entries[i].head ||
            e.startSector != entries[i].sector) {
            fuzzdriver::fail(outcome, "compare/write", "entry " + std::to_string(i + 1) + " is not where it lies");
        }
    }
}

std::string firstDifference(const std::vector<uint8_t>& expected, const std::vector<uint8_t>& actual, size_t disk) {
    if (std::memcmp(expected.data(), actual.data(), expected.size()) == 0) return "";
    for (size_t i = 0; i < expected.size(); ++i) {
        if (expected[i] != actual[i]) {
            return "disk " + std::to_string(disk + 1) + " differs from the expected image first in sector " +
                   std::to_string(i / fuzzinput::SectorBytes);
        }
    }
    return "";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The seed script backs the machine's partitions up with the real
    // program; this hands it the machine.
    if (const char* folder = std::getenv("KALVORN_FUZZ_SAVE_MACHINE")) {
        std::exit(fuzzinput::writeMachine(fuzzinput::streamMachineFor(false).machine, folder).empty() ? 1 : 0);
    }
    // The damaged machine's images hold the plain one's and disk 3.
    fuzzdriver::installMachine(fuzzinput::streamMachineFor(true).machine);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzzinput::StreamRun sr = fuzzinput::decodeCompareWrite(data, size);
    const fuzzinput::StreamMachine& sm = *sr.machine;
    const fuzzinput::Run& run = sr.run;
    const bool writing = sr.writing;

    fuzzdriver::installMachine(run.machine, false);
    const fuzzdriver::Outcome outcome = fuzzdriver::runOnce(run);
    fuzzdriver::checkEnding(outcome, "compare/write");
    checkEntries(outcome, sm);
    if (!outcome.out.empty()) fuzzdriver::fail(outcome, "compare/write", "something on standard output");

    const fuzzinput::RestoreExpectation expected =
        writing ? fuzzinput::expectRestore(sm, run, sr.number) : fuzzinput::RestoreExpectation{sm.images};
    bool changed = false;
    for (size_t d = 0; d < sm.images.size(); ++d) {
        const std::vector<uint8_t> actual = readImage(d, sm.images[d].size());
        const std::string difference = firstDifference(expected.images[d], actual, d);
        if (!difference.empty()) fuzzdriver::fail(outcome, writing ? "write" : "compare", difference);
        changed = changed || actual != sm.images[d];
    }
    if (writing) {
        if (outcome.consumed != expected.consumed) {
            fuzzdriver::fail(outcome, "write",
                             "read " + std::to_string(outcome.consumed) + " bytes of the stream where " +
                                 std::to_string(expected.consumed) + " were expected");
        }
        const int exitCode =
            expected.complete ? (expected.failedWrite || expected.uncovered || sm.discoveryWarns ? 4 : 0) : 12;
        if (outcome.exitCode != exitCode) {
            fuzzdriver::fail(outcome, "write", "expected the exit code " + std::to_string(exitCode));
        }
    }
    fuzzdriver::releaseRun();
    if (changed) fuzzdriver::rewriteImages(sm.machine);
    return 0;
}
