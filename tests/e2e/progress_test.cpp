// READ and COMPARE show how far they have come when standard error is the
// operator's terminal, and get the line out of the way of every message;
// anywhere else they print nothing beyond their messages.
#include <gtest/gtest.h>

#include "tests/e2e/roundtrip_fixture.h"
#include "tests/support/terminal.h"

namespace {

const std::string Wipe = "\r" + std::string(std::strlen("KALVORN reading sectors 0 to 62 of 630"), ' ') + "\r";

class Progress : public testing::Test {
protected:
    void SetUp() override {
        REQUIRE_TOOL("python3");
        harness::writeFile(stream, machine.backup(roundtrip::Alpha));
    }

    std::string kalvorn(const std::string& argument) const {
        return "KALVORN_MACHINE=" + roundtrip::shellQuoted(machine.machineFile) + " " +
               roundtrip::shellQuoted(harness::kalvornPath()) + " " + argument;
    }

    roundtrip::Machine machine;
    std::string stream = machine.dir.file("alpha.kvn");
};

TEST_F(Progress, OnATerminalTheLineIsShownAndWipedBeforeTheNextMessage) {
    struct Case {
        std::string command;
        std::string announcement;
        std::string last;
    };
    const Case cases[] = {
        {kalvorn("READ=2") + " > /dev/null", "KALVORN Writing 630 sectors from ALPHA to stdout\r\n",
         "KALVORN Completed\r\n"},
        {kalvorn("COMPARE=2") + " < " + roundtrip::shellQuoted(stream),
         "KALVORN Comparing 630 sectors in ALPHA from stdin\r\n", "KALVORN Comparison complete, 0 differences\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const harness::RunResult r = harness::runOnTerminal(c.command);
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_EQ(r.out, c.announcement + "KALVORN reading sectors 0 to 62 of 630\r" + Wipe + c.last);
    }
}

TEST_F(Progress, AMessageInTheMiddleIsNotWrittenOverTheLine) {
    roundtrip::MachineOptions options;
    options.faults = R"([{"op": "read", "cylinder": 0, "head": 2, "sector": 1, "rc": 23, "errorClass": 11}])";
    roundtrip::writeMachine(machine.machineFile, options);
    const harness::RunResult r = harness::runOnTerminal(kalvorn("READ=2") + " > /dev/null");
    EXPECT_EQ(r.exitCode, 4) << r.out;
    const size_t error = r.out.find("KALVORN Read error, Disk(1)");
    ASSERT_NE(error, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(error - Wipe.size(), Wipe.size()), Wipe) << r.out;
}

TEST_F(Progress, NothingExtraWhereStandardErrorIsNotTheTerminal) {
    // Standard input and output on the terminal, standard error into a file.
    const std::string errFile = machine.dir.file("err");
    const harness::RunResult r =
        harness::runOnTerminal(kalvorn("COMPARE=2") + " < " + roundtrip::shellQuoted(stream) + " 2> " +
                               roundtrip::shellQuoted(errFile));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(harness::readFile(errFile),
              roundtrip::ComparingAlpha + texts::comparisonComplete(0));

    const harness::RunResult piped = machine.run("READ=2");
    EXPECT_EQ(piped.err, "KALVORN Writing 630 sectors from ALPHA to stdout\nKALVORN Completed\n");
}

}  // namespace
