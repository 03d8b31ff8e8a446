// Broken streams reach COMPARE and WRITE alike: each failure of the stream
// input ends the run with its message and 12, after what each command has
// already shown.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/roundtrip_fixture.h"

namespace {

using roundtrip::Alpha;
using roundtrip::Machine;

const std::string& HeaderNotFound = texts::HeaderNotFound;
const std::string& HeaderNotValid = texts::HeaderNotValid;
const std::string& Broken = texts::StdinBroken;

std::string invalidSize(uint32_t size) {
    return texts::invalidRecord("Size=" + std::to_string(size));
}

struct Shown {
    std::string compare;  // what COMPARE prints once it has a valid header
    std::string write;    // what WRITE prints before it reads a record
};

Shown shownForAlpha(const Machine& m, const std::string& header) {
    // A header with an end record right behind it: what each command says
    // before its first record, and then its closing lines, the warning that
    // no sector was in the stream among them.
    const std::string compare = m.run("COMPARE=2", header + roundtrip::endRecord()).err;
    const std::string write = m.run("WRITE=2", header + roundtrip::endRecord()).err;
    const std::string compareEnd = texts::notCompared(0, 630) + texts::comparisonComplete(0);
    const std::string writeEnd = texts::leftAsTheyWere(0, 630) + texts::Complete;
    EXPECT_EQ(compare.substr(compare.size() - compareEnd.size()), compareEnd);
    EXPECT_EQ(write.substr(write.size() - writeEnd.size()), writeEnd);
    return {compare.substr(0, compare.size() - compareEnd.size()), write.substr(0, write.size() - writeEnd.size())};
}

TEST(StreamInput, FailuresReachCompareAndWrite) {
    Machine m;
    roundtrip::withKeys(m, "[80]");
    const std::string stream = m.backup(Alpha);
    const std::string header = stream.substr(0, StreamHeaderLength);
    const std::string firstRecord = stream.substr(StreamHeaderLength, roundtrip::DataRecordLength);
    const Shown shown = shownForAlpha(m, header);
    EXPECT_EQ(shown.compare, roundtrip::ComparingAlpha);

    StreamHeader wrongId = roundtrip::headerOf(stream);
    wrongId.recordId = 0x11;
    StreamHeader wrongLength = roundtrip::headerOf(stream);
    wrongLength.recordLength = 116;

    struct Case {
        const char* what;
        std::string input;
        bool headerAccepted;
        std::string message;
    };
    const Case cases[] = {
        {"empty input", "", false, HeaderNotFound},
        {"part of a header", header.substr(0, 114), false, HeaderNotFound},
        {"header id", roundtrip::headerBytes(wrongId) + roundtrip::endRecord(), false, HeaderNotValid},
        {"header length", roundtrip::headerBytes(wrongLength) + roundtrip::endRecord(), false, HeaderNotValid},
        {"no end record", header, true, Broken},
        {"no end record after data", header + firstRecord, true, Broken},
        {"part of a head", header + roundtrip::endRecord().substr(0, 3), true, Broken},
        {"part of a body", header + firstRecord.substr(0, 1000), true, Broken},
        {"length 4", header + roundtrip::le32(4) + "\x30", true, invalidSize(4)},
        {"length 0", header + roundtrip::le32(0) + "\x20", true, invalidSize(0)},
        {"one byte longer than the header allows",
         header + roundtrip::le32(roundtrip::DataRecordLength + 1) + "\x20" + firstRecord.substr(5) + "x" +
             roundtrip::endRecord(),
         true, invalidSize(roundtrip::DataRecordLength + 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const harness::RunResult compared = m.run("COMPARE=2", c.input);
        EXPECT_EQ(compared.err, (c.headerAccepted ? shown.compare : std::string()) + c.message);
        EXPECT_EQ(compared.exitCode, 12);

        const harness::RunResult written = m.run("WRITE=2", c.input);
        // A record that broke off after its data was written still leaves
        // that data written; its progress line comes first.
        const std::string progress =
            std::string(c.what) == "no end record after data" ? "KALVORN writing sectors 0 to 62\r" : "";
        EXPECT_EQ(written.err, (c.headerAccepted ? shown.write + progress : std::string()) + c.message);
        EXPECT_EQ(written.exitCode, 12);
    }
}

// Feeds the stream to the command over a loopback TCP connection, waits
// until `waitFor` has appeared on standard error (by then every byte sent
// has been taken), and resets the connection: the next read fails with
// ECONNRESET. Prints everything the command said on standard error and ends
// with its exit code.
constexpr const char* ResetDriver = R"PY(
import os, socket, struct, subprocess, sys
kalvorn, command, machine, streamFile, waitFor = sys.argv[1:6]
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
theirs = socket.create_connection(listener.getsockname())
ours, _ = listener.accept()
child = subprocess.Popen([kalvorn, command], stdin=theirs, stderr=subprocess.PIPE,
                         stdout=subprocess.DEVNULL, env=dict(os.environ, KALVORN_MACHINE=machine))
theirs.close()
ours.sendall(open(streamFile, "rb").read())
said = b""
while waitFor.encode() not in said:
    byte = child.stderr.read(1)
    if not byte:
        break
    said += byte
ours.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
ours.close()
said += child.stderr.read()
sys.stdout.buffer.write(said)
sys.exit(child.wait())
)PY";

// A read of standard input that fails once records are flowing ends the
// run with the record read's own message, after what was already shown.
TEST(StreamInput, ReadFailingInTheMiddleOfTheStream) {
    REQUIRE_TOOL("python3");
    Machine m;
    roundtrip::withKeys(m, "[80]");
    const std::string stream = m.backup(Alpha);
    const std::string header = stream.substr(0, StreamHeaderLength);
    const Shown shown = shownForAlpha(m, header);
    const std::string firstRecord = stream.substr(StreamHeaderLength, roundtrip::DataRecordLength);
    harness::writeFile(m.dir.file("header.kvn"), header);
    harness::writeFile(m.dir.file("first.kvn"), header + firstRecord);

    // ECONNRESET has no code of its own: the general failure.
    const std::string failed = "KALVORN read fom stdin failed, unable to continue, DosRead=31\n";
    const struct {
        const char* command;
        const char* input;
        std::string waitFor;
        std::string said;
    } cases[] = {
        // Shown once the header has been taken.
        {"COMPARE=2", "header.kvn", shown.compare, shown.compare + failed},
        // Shown once the first record has been taken; it is written before
        // the connection goes.
        {"WRITE=2", "first.kvn", "KALVORN writing sectors 0 to 62\r",
         shown.write + "KALVORN writing sectors 0 to 62\r" + failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // All but the boot sector, which names the destination.
        if (std::string(c.command) == "WRITE=2") roundtrip::zeroSectors(m.image, Alpha.start + 1, Alpha.sectors - 1);
        const harness::RunResult r =
            harness::runShell("python3 -c " + roundtrip::shellQuoted(ResetDriver) + " " +
                              roundtrip::shellQuoted(harness::kalvornPath()) + " " + c.command + " " +
                              roundtrip::shellQuoted(m.machineFile) + " " +
                              roundtrip::shellQuoted(m.dir.file(c.input)) + " " + roundtrip::shellQuoted(c.waitFor));
        EXPECT_EQ(r.out, c.said);
        EXPECT_EQ(r.exitCode, 12) << r.err;
    }
    // The restore wrote the first track from its record and nothing after it.
    const std::string restored = roundtrip::partitionBytes(m.image, Alpha);
    const size_t track = firstRecord.size() - DataRecordHeadLength;
    EXPECT_TRUE(restored.substr(0, track) == firstRecord.substr(DataRecordHeadLength));
    EXPECT_EQ(restored.find_first_not_of('\0', track), std::string::npos);
}

// Standard input that cannot be read at all (a folder) fails the header
// read with the platform's code.
TEST(StreamInput, UnreadableInputFailsTheHeaderRead) {
    Machine m;
    for (const char* command : {"COMPARE=2", "WRITE=2"}) {
        SCOPED_TRACE(command);
        harness::RunOptions o = harness::onMachine(m.machineFile, {command});
        o.stdinFile = m.dir.path();
        const harness::RunResult r = harness::run(o);
        const std::string prefix = "KALVORN Read from stdin failed, unable to continue, DosRead=";
        ASSERT_GT(r.err.size(), prefix.size() + 1) << r.err;
        EXPECT_EQ(r.err.substr(0, prefix.size()), prefix);
        const std::string code = r.err.substr(prefix.size());
        EXPECT_NE(code.find_first_of("123456789"), std::string::npos) << code;
        EXPECT_EQ(code.find_first_not_of("0123456789"), code.size() - 1) << code;
        EXPECT_EQ(code.back(), '\n');
        EXPECT_EQ(r.exitCode, 12);
    }
}

}  // namespace
