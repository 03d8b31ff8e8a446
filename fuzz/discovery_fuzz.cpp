// The partition walk, the volume probes, the drive letters and the STATUS
// table over fuzzed disks: one to three disks (or twenty-one and more) of
// any geometry, with faults, failing handles and a failing heap check.
#include <cstdint>
#include <string>

#include "fuzz/driver.h"
#include "partitions/partition_table.h"

namespace {

size_t countLines(const std::string& text) {
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    return lines;
}

void checkTable(const fuzzdriver::Outcome& outcome, const fuzzinput::Run& run) {
    const unsigned count = ThePartitionTable.count;
    if (count > MaxPartitions) fuzzdriver::fail(outcome, "discovery", "more entries than the table holds");
    for (unsigned i = 0; i < count; ++i) {
        const PartitionEntry* entry = ThePartitionTable.entries[i];
        if (entry == nullptr || entry->number != i + 1 || entry->disk == nullptr || entry->bootRecord == nullptr) {
            fuzzdriver::fail(outcome, "discovery", "entry " + std::to_string(i + 1) + " is not whole");
        }
    }
    // The table goes to standard output and nothing else does: a heading
    // line and its blank line, then one line per entry (or one line alone
    // for STATUS=n).
    // A label from a root directory keeps its control characters, a line
    // feed among them.
    if (outcome.out.empty()) return;
    const bool whole = run.argument == "STATUS" || run.argument == "STATUS=0";
    size_t expected = whole ? count + 2 : 1;
    for (unsigned i = 0; i < count; ++i) {
        if (whole || run.argument == "STATUS=" + std::to_string(i + 1)) {
            expected += countLines(ThePartitionTable.entries[i]->name);
        }
    }
    if (countLines(outcome.out) != expected) {
        fuzzdriver::fail(outcome, "discovery",
                         "the STATUS table has " + std::to_string(countLines(outcome.out)) + " lines for " +
                             std::to_string(count) + " entries");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzzinput::Run run = fuzzinput::decodeDiscovery(data, size);
    fuzzdriver::installMachine(run.machine);
    const fuzzdriver::Outcome outcome = fuzzdriver::runOnce(run);
    fuzzdriver::checkEnding(outcome, "discovery");
    checkTable(outcome, run);
    fuzzdriver::releaseRun();
    return 0;
}
