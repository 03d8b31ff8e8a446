// READ, COMPARE and WRITE show how far they have come when standard error is
// the operator's terminal, on one line redrawn at most ten times a second,
// and get the line out of the way of every message; anywhere else READ and
// COMPARE print nothing beyond their messages and WRITE its line per record.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "tests/e2e/roundtrip_fixture.h"
#include "tests/support/terminal.h"

namespace {

const std::string FirstLine = "KALVORN reading sectors 0 to 62 of 630, 10%";

std::string wipeOf(const std::string& line) { return "\r" + std::string(line.size(), ' ') + "\r"; }

// The progress lines between `announcement` and `last`, each drawn with a
// carriage return and wiped before the next one or the closing message.
std::vector<std::string> drawnLines(const std::string& out, const std::string& announcement, const std::string& last) {
    std::vector<std::string> lines;
    EXPECT_EQ(out.rfind(announcement, 0), 0u) << out;
    EXPECT_TRUE(harness::endsWith(out, last)) << out;
    if (out.size() < announcement.size() + last.size()) return lines;
    std::string middle = out.substr(announcement.size(), out.size() - announcement.size() - last.size());
    while (!middle.empty()) {
        const size_t end = middle.find('\r');
        if (end == std::string::npos) {
            ADD_FAILURE() << "a line without its carriage return: " << middle;
            break;
        }
        const std::string line = middle.substr(0, end);
        const std::string wipe = wipeOf(line);
        middle = middle.substr(end + 1);
        if (middle.rfind(wipe, 0) == 0) {
            middle = middle.substr(wipe.size());
        } else if (!middle.empty()) {
            // The next line is drawn after the wipe of this one.
            ADD_FAILURE() << "line not wiped: " << line;
            break;
        } else {
            ADD_FAILURE() << "last line not wiped before the message: " << line;
        }
        lines.push_back(line);
    }
    return lines;
}

// Reads a line "KALVORN <verb> sectors a to b of 40,000, p%" with or without
// ", r.r MiB/s, m:ss left"; false for any other text.
bool readRateLine(const std::string& text, const std::string& verb, unsigned* percent, bool* withRate) {
    char word[8] = {};
    char first[32] = {};
    char last[32] = {};
    int used = -1;
    if (std::sscanf(text.c_str(), "KALVORN %7s sectors %31[0-9,] to %31[0-9,] of 40,000, %u%%%n", word, first, last,
                    percent, &used) != 4 ||
        used < 0 || word != verb) {
        return false;
    }
    const std::string rest = text.substr(static_cast<size_t>(used));
    *withRate = !rest.empty();
    if (rest.empty()) return true;
    double rate = 0;
    unsigned minutes = 0;
    unsigned seconds = 0;
    int end = -1;
    return std::sscanf(rest.c_str(), ", %lf MiB/s, %u:%2u left%n", &rate, &minutes, &seconds, &end) == 3 &&
           static_cast<size_t>(end) == rest.size() && rest.find(" MiB/s") == rest.find('.') + 2 && seconds < 60;
}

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
        const std::vector<std::string> lines = drawnLines(r.out, c.announcement, c.last);
        // The first line comes before any rate can be told.
        ASSERT_FALSE(lines.empty()) << r.out;
        EXPECT_EQ(lines[0], FirstLine);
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
    const size_t shown = r.out.rfind("KALVORN reading sectors", error);
    ASSERT_NE(shown, std::string::npos) << r.out;
    const std::string line = r.out.substr(shown, r.out.find('\r', shown) - shown);
    EXPECT_EQ(r.out.substr(shown + line.size(), error - shown - line.size()), "\r" + wipeOf(line)) << r.out;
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

// A partition of 40,000 sectors moved through a pipe that a slow reader or
// writer holds to about 1.5 seconds: the line is redrawn several times, never
// more than ten times in a second, with its percent, rate and time left.
TEST(ProgressRate, RedrawnAtMostTenTimesASecondWithRateAndTimeLeft) {
    REQUIRE_TOOL("python3");
    REQUIRE_TOOL("sfdisk");
    harness::TempDir dir;
    const std::string image = dir.file("disk.img");
    fixture::createImage(image, 43008);
    ASSERT_EQ(harness::runShell("printf 'start=2048,size=40000,type=83\\n' | sfdisk -q " + harness::shellQuoted(image))
                  .exitCode,
              0);
    fixture::fillPattern(image, 2048, 40000, 7);
    const std::string kalvorn =
        "KALVORN_DISKS=" + harness::shellQuoted(image) + " " + harness::shellQuoted(harness::kalvornPath());
    const std::string stream = dir.file("part.kvn");
    ASSERT_EQ(harness::runShell(kalvorn + " READ=2 > " + harness::shellQuoted(stream)).exitCode, 0);

    const std::string slowReader =
        "python3 -c 'import sys, time\nwhile sys.stdin.buffer.read(524288): time.sleep(0.04)'";
    const std::string slowWriter =
        "python3 -c 'import sys, time\nd = open(sys.argv[1], \"rb\").read()\nfor i in range(0, len(d), 524288):\n"
        "    sys.stdout.buffer.write(d[i:i + 524288]); sys.stdout.flush(); time.sleep(0.04)' " +
        harness::shellQuoted(stream);
    struct Case {
        std::string command;
        std::string key;
        std::string verb;
    };
    const Case cases[] = {
        {kalvorn + " READ=2 | " + slowReader, "", "reading"},
        {slowWriter + " | " + kalvorn + " COMPARE=2", "", "reading"},
        {slowWriter + " | " + kalvorn + " WRITE=2", "p", "writing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const auto started = std::chrono::steady_clock::now();
        const harness::RunResult r = harness::runOnTerminal(c.command, c.key);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_EQ(r.exitCode, 0) << r.out;

        unsigned draws = 0;
        unsigned withRate = 0;
        unsigned lastPercent = 0;
        const std::string start = "KALVORN " + c.verb + " sectors";
        for (size_t at = r.out.find(start); at != std::string::npos; at = r.out.find(start, at + 1)) {
            const std::string text = r.out.substr(at, r.out.find('\r', at) - at);
            unsigned percent = 0;
            bool rate = false;
            ASSERT_TRUE(readRateLine(text, c.verb, &percent, &rate)) << text;
            EXPECT_GE(percent, lastPercent) << text;
            EXPECT_LE(percent, 100u) << text;
            lastPercent = percent;
            ++draws;
            if (rate) ++withRate;
        }
        EXPECT_GE(draws, 5u) << r.out;
        EXPECT_GE(withRate, draws - 1) << r.out;
        EXPECT_LE(draws, static_cast<unsigned>(seconds * 10) + 1) << seconds << " s\n" << r.out;
        // Not one line for each of the 635 records.
        EXPECT_LT(draws, 100u);
    }
}

}  // namespace
