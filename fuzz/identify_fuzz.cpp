// Stream input and IDENTIFY over fuzzed standard input, delivered in pieces
// of any size and ended by end of input or by a failing read.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/driver.h"
#include "platform/le_bytes.h"
#include "stream/differential.h"
#include "stream/records.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzdriver::installMachine(fuzzinput::plainMachine());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzzinput::Run run = fuzzinput::decodeIdentify(data, size);
    const fuzzdriver::Outcome outcome = fuzzdriver::runOnce(run);
    fuzzdriver::checkEnding(outcome, "identify");
    if (outcome.exitCode == 4) fuzzdriver::fail(outcome, "identify", "a warning on a machine that has none");
    // Only the header is ever read, the size record that a saturated
    // sector count may have behind it, and the next record's head, which in
    // a differential starts its base record, read whole; of a whole disk's
    // stream the disk record behind them, as long as its head says. Never a
    // byte past them.
    const std::vector<uint8_t>& in = run.input;
    const bool saturated = in.size() >= 30 && get32le(in.data() + 26) == SaturatedSectorCount;
    const bool disk = in.size() > 10 && in[10] == DiskStreamArea;
    size_t allowed = StreamHeaderLength + (saturated ? SizeRecordLength : 0) + BaseRecordLength;
    if (disk) {
        const bool sized =
            saturated && in.size() > StreamHeaderLength + 4 && in[StreamHeaderLength + 4] == SizeRecordId;
        const size_t at = StreamHeaderLength + (sized ? SizeRecordLength : 0);
        allowed = in.size() >= at + 4 ? at + std::max<size_t>(get32le(in.data() + at), RecordHeadLength) : at + 4;
    }
    if (outcome.consumed > allowed) fuzzdriver::fail(outcome, "identify", "read past the header");
    if (outcome.exitCode == 0) {
        const std::string heading =
            disk ? "KALVORN Header Disk Information\n" : "KALVORN Header Partition Information\n";
        const bool base = in.size() > StreamHeaderLength + 4 && in[StreamHeaderLength + 4] == BaseRecordId;
        const size_t expected = base ? StreamHeaderLength + BaseRecordLength
                                     : std::min(in.size(), size_t{StreamHeaderLength + RecordHeadLength});
        if ((!saturated && !disk && outcome.consumed != expected) || (disk && outcome.consumed != allowed) ||
            outcome.err.compare(0, heading.size(), heading) != 0) {
            fuzzdriver::fail(outcome, "identify", "a good header without its lines");
        }
    }
    if (!outcome.out.empty()) fuzzdriver::fail(outcome, "identify", "something on standard output");
    fuzzdriver::releaseRun();
    return 0;
}
