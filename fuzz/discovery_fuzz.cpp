// The partition walk (MBR and GPT), the volumes of disks without a table,
// the volume probes, the drive letters, the STATUS table and READ over
// fuzzed disks: one to three disks (or
// twenty-one and more) of any geometry and logical sector size, with
// faults, failing handles and a failing heap check. A backup that completes
// must be a whole stream holding the disk's own bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/driver.h"
#include "partitions/partition_table.h"
#include "platform/le_bytes.h"

namespace {

size_t countLines(const std::string& text) {
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    return lines;
}

// An entry of a GUID partition table lies wholly on its disk, and its start
// address names its first sector.
void checkGptEntry(const fuzzdriver::Outcome& outcome, const PartitionEntry& entry) {
    if (entry.area != PartitionArea::Gpt) return;
    const std::string which = "GPT entry " + std::to_string(entry.number);
    const uint64_t end = entry.startLinear + entry.sectorCount;
    if (entry.sectorCount == 0 || end < entry.startLinear || end > entry.disk->totalSectors) {
        fuzzdriver::fail(outcome, "discovery", which + " does not lie on its disk");
    }
    // Past cylinder 65535 the start is cylinder 65535, on no disk.
    const DiskGeometry& g = entry.disk->geometry;
    const bool pastTheCylinders = entry.startLinear / (uint64_t{g.heads} * g.sectorsPerTrack) > 0xFFFF;
    const uint64_t start = (uint64_t{entry.startCylinder} * g.heads + entry.startHead) * g.sectorsPerTrack +
                           entry.startSector - 1;
    if (pastTheCylinders ? entry.startCylinder != 0xFFFF : start != entry.startLinear) {
        fuzzdriver::fail(outcome, "discovery", which + " starts elsewhere than it says");
    }
}

// A volume is the whole of its disk and the disk's only entry.
void checkVolumeEntry(const fuzzdriver::Outcome& outcome, unsigned index) {
    const PartitionEntry& entry = *ThePartitionTable.entries[index];
    if (entry.area != PartitionArea::Volume) return;
    const std::string which = "volume entry " + std::to_string(entry.number);
    if (entry.startLinear != 0 || entry.sectorCount != entry.disk->totalSectors) {
        fuzzdriver::fail(outcome, "discovery", which + " is not its whole disk");
    }
    for (unsigned i = 0; i < ThePartitionTable.count; ++i) {
        if (i != index && ThePartitionTable.entries[i]->disk == entry.disk) {
            fuzzdriver::fail(outcome, "discovery", which + " shares its disk with another entry");
        }
    }
}

// STATUS=JSON is one valid document whatever the disks' texts hold, with
// one object for each entry, numbered as the table numbers them.
void checkJsonTable(const fuzzdriver::Outcome& outcome, unsigned count) {
    const nlohmann::json document = nlohmann::json::parse(outcome.out, nullptr, false);
    if (document.is_discarded()) fuzzdriver::fail(outcome, "discovery", "STATUS=JSON is not valid JSON");
    const nlohmann::json& partitions = document["partitions"];
    if (!partitions.is_array() || partitions.size() != count) {
        fuzzdriver::fail(outcome, "discovery", "STATUS=JSON does not hold one object for each entry");
    }
    for (unsigned i = 0; i < count; ++i) {
        if (partitions[i]["number"] != i + 1) fuzzdriver::fail(outcome, "discovery", "STATUS=JSON numbers a row wrong");
    }
}

void checkTable(const fuzzdriver::Outcome& outcome, const fuzzinput::Run& run) {
    const unsigned count = ThePartitionTable.count;
    if (count > MaxPartitions) fuzzdriver::fail(outcome, "discovery", "more entries than the table holds");
    for (unsigned i = 0; i < count; ++i) {
        const PartitionEntry* entry = ThePartitionTable.entries[i];
        if (entry == nullptr || entry->number != i + 1 || entry->disk == nullptr || entry->bootRecord == nullptr) {
            fuzzdriver::fail(outcome, "discovery", "entry " + std::to_string(i + 1) + " is not whole");
        }
        // A disk whose sectors are neither 512 nor 4096 bytes is not walked.
        if (entry != nullptr && entry->disk != nullptr && entry->disk->logicalSectorSize != 512 &&
            entry->disk->logicalSectorSize != 4096) {
            fuzzdriver::fail(outcome, "discovery", "an entry on a disk of " +
                                                       std::to_string(entry->disk->logicalSectorSize) +
                                                       "-byte sectors");
        }
        if (entry != nullptr && entry->disk != nullptr) {
            checkGptEntry(outcome, *entry);
            checkVolumeEntry(outcome, i);
        }
    }
    // The table goes to standard output and nothing else does: a heading
    // line and its blank line, then one line per entry (or one line alone
    // for STATUS=n). Names and descriptions are shown without their control
    // bytes, so a line feed in a label never adds a line.
    if (outcome.out.empty()) return;
    if (run.argument == "STATUS=JSON") {
        checkJsonTable(outcome, count);
        return;
    }
    const bool whole = run.argument == "STATUS" || run.argument == "STATUS=0";
    const size_t expected = whole ? count + 2 : 1;
    if (countLines(outcome.out) != expected) {
        fuzzdriver::fail(outcome, "discovery",
                         "the STATUS table has " + std::to_string(countLines(outcome.out)) + " lines for " +
                             std::to_string(count) + " entries");
    }
}

std::string imageBytes(const fuzzinput::Run& run, const DiskInfo& disk, uint64_t sector, uint32_t count) {
    const size_t image = run.machine.disks[disk.number - 1].image;
    const std::string path = fuzzdriver::workFolder() + "/" + fuzzinput::imageName(image);
    std::string bytes(size_t{count} * fuzzinput::SectorBytes, '\0');
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t n = fd < 0 ? -1 : pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(sector * 512));
    if (fd >= 0) close(fd);
    if (n != static_cast<ssize_t>(bytes.size())) bytes.clear();
    return bytes;
}

void checkBackup(const fuzzdriver::Outcome& outcome, const fuzzinput::Run& run) {
    if (run.argument.rfind("READ=", 0) != 0 || outcome.exitCode == 12) return;
    const auto broken = [&](const std::string& why) { fuzzdriver::fail(outcome, "read", why); };
    const unsigned number = static_cast<unsigned>(std::stoul(run.argument.substr(5)));
    if (number < 1 || number > ThePartitionTable.count) broken("a backup of an entry that does not exist");
    if (outcome.err.find("KALVORN Completed\n") == std::string::npos) broken("a backup without its last message");
    const PartitionEntry& entry = *ThePartitionTable.entries[number - 1];
    const DiskGeometry& g = entry.disk->geometry;
    const uint32_t track = g.sectorsPerTrack;
    const uint8_t* s = reinterpret_cast<const uint8_t*>(outcome.stream.data());
    const size_t size = outcome.stream.size();
    if (size < 120 || get32le(s) != 115 || s[4] != 0x10 || get32le(s + 5) != 13 + track * 512 || s[9] != number ||
        get32le(s + 22) != track || get32le(s + 26) != entry.sectorCount) {
        broken("the stream does not begin with the entry's header");
    }
    // The entry's first sector, linear, by its start address.
    const uint64_t start = (uint64_t{entry.startCylinder} * g.heads + entry.startHead) * track + entry.startSector - 1;
    size_t at = 115;
    uint64_t next = 0;  // the lowest first sector the next record may have
    for (;;) {
        if (size - at < 5) broken("the stream ends without its end record");
        const uint32_t length = get32le(s + at);
        if (s[at + 4] == 0x30) {
            if (length != 5 || at + 5 != size) broken("a wrong end record, or bytes after it");
            return;
        }
        if (s[at + 4] != 0x20 || length < 13 || size - at < length) broken("a record that is not a data record");
        const uint32_t first = get32le(s + at + 5);
        const uint32_t count = get32le(s + at + 9);
        const uint32_t expected = first < entry.sectorCount && entry.sectorCount - first < track
                                      ? entry.sectorCount - first
                                      : track;
        if (first % track != 0 || first < next || first >= entry.sectorCount || count != expected ||
            length != 13 + count * 512) {
            broken("record at sector " + std::to_string(first) + " of " + std::to_string(count) +
                   " sectors out of place");
        }
        const std::string disk = imageBytes(run, *entry.disk, start + first, count);
        if (disk.size() != size_t{count} * 512 || std::memcmp(disk.data(), s + at + 13, disk.size()) != 0) {
            broken("record at sector " + std::to_string(first) + " does not hold the disk's bytes");
        }
        next = uint64_t{first} + track;
        at += length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzzinput::Run run = fuzzinput::decodeDiscovery(data, size);
    fuzzdriver::installMachine(run.machine);
    const fuzzdriver::Outcome outcome = fuzzdriver::runOnce(run);
    fuzzdriver::checkEnding(outcome, "discovery");
    checkTable(outcome, run);
    checkBackup(outcome, run);
    fuzzdriver::releaseRun();
    return 0;
}
