// Stream input and IDENTIFY over fuzzed standard input, delivered in pieces
// of any size and ended by end of input or by a failing read.
#include <algorithm>
#include <cstdint>
#include <string>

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
    // Only the header is read, the size record that a saturated sector
    // count may have behind it, and the next record's head, which in a
    // differential starts its base record, read whole; never a byte past.
    const bool saturated = run.input.size() >= 30 && get32le(run.input.data() + 26) == SaturatedSectorCount;
    const size_t start = StreamHeaderLength + (saturated ? SizeRecordLength : 0);
    if (outcome.consumed > start + BaseRecordLength) {
        fuzzdriver::fail(outcome, "identify", "read past the header and the base record");
    }
    if (outcome.exitCode == 0) {
        const std::string heading = "KALVORN Header Partition Information\n";
        const bool base = run.input.size() > StreamHeaderLength + 4 && run.input[StreamHeaderLength + 4] == BaseRecordId;
        const size_t expected = base ? StreamHeaderLength + BaseRecordLength
                                     : std::min(run.input.size(), size_t{StreamHeaderLength + RecordHeadLength});
        if ((!saturated && outcome.consumed != expected) || outcome.err.compare(0, heading.size(), heading) != 0) {
            fuzzdriver::fail(outcome, "identify", "a good header without its ten lines");
        }
    }
    if (!outcome.out.empty()) fuzzdriver::fail(outcome, "identify", "something on standard output");
    fuzzdriver::releaseRun();
    return 0;
}
