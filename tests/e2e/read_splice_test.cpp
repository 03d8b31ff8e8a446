// READ into every kind of standard output gives the same stream, byte for
// byte, as READ into a regular file, whose records go through memory: pipes
// narrow and wide (where the sectors are spliced), files, a file opened for
// appending, /dev/null, and pipes on a system that refuses to splice, each
// with unreadable pieces in either half of a record and a short last record.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/le_bytes.h"
#include "tests/support/harness.h"
#include "tests/support/image_builder.h"
#include "tests/support/machine_file.h"

#if defined(__SANITIZE_ADDRESS__)
#define KALVORN_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KALVORN_TEST_SANITIZED 1
#endif
#endif

namespace {

constexpr uint32_t Sector = 512;
constexpr uint32_t Track = 63;
constexpr uint32_t Heads = 16;
// Where today's tools put a first partition: every record then covers the
// end of one track (31 sectors) and the start of the next (32).
constexpr uint64_t PartStart = 2048;
constexpr uint32_t WholeTracks = 150;  // 4.6 MiB, several pipe-fulls
constexpr uint32_t ShortLast = 17;

std::string machineText(const std::string& faults) {
    machinefile::Machine m;
    m.disks.push_back(machinefile::diskOf("disk.img").geometry(40, 16, 63));
    m.clock = "1994-12-21T09:05:00";
    nlohmann::json json = machinefile::toJson(m);
    json["disks"][0]["faults"] = nlohmann::json::parse("[" + faults + "]");
    return json.dump();
}

// A disk of `cylinders` cylinders with partition 2 at PartStart, filled
// with a pattern but for its first sector, which stays zero so that it
// names no sector size.
void makeDisk(const std::string& image, uint32_t sectors, uint16_t cylinders = 40) {
    fixture::createImage(image, uint64_t{cylinders} * Heads * Track);
    const fixture::Geometry g{cylinders, Heads, Track};
    fixture::writeSector(image, 0, fixture::bootRecord({fixture::slotAt(g, 0x83, PartStart, PartStart, sectors)}));
    fixture::fillPattern(image, PartStart + 1, sectors - 1, 17);
}

// A fault on one sector of the piece of record `record` that lies in its
// first track (half 0) or its second (half 1).
std::string faultIn(uint32_t record, unsigned half) {
    const uint64_t first = PartStart + uint64_t{record} * Track;
    const uint64_t track = first / Track + half;
    const uint32_t sector = half == 0 ? static_cast<uint32_t>(first % Track) + 5 : 10;
    std::ostringstream f;
    f << R"({"op": "read", "cylinder": )" << track / Heads << R"(, "head": )" << track % Heads
      << R"(, "sector": )" << sector << "}";
    return f.str();
}

struct FaultCase {
    const char* name;
    uint32_t sectors;
    std::vector<std::pair<uint32_t, unsigned>> faults;  // record, half
};

// One fault among the records that are spliced, one among the last ones,
// which go by copy.
const FaultCase FaultCases[] = {
    {"NoFault", WholeTracks * Track, {}},
    {"FirstPiece", WholeTracks * Track, {{5, 0}, {WholeTracks - 3, 0}}},
    {"SecondPiece", WholeTracks * Track, {{5, 1}, {WholeTracks - 3, 1}}},
    {"ShortLastRecord", WholeTracks * Track + ShortLast, {{40, 1}}},
};

enum class Output { NarrowPipe, WidePipe, File, AppendedFile, DevNull, WidePipeNoSpliceOut, NarrowPipeNoSpliceOut,
                    WidePipeNoSpliceIn };

struct OutputCase {
    const char* name;
    Output output;
};

const OutputCase OutputCases[] = {
    {"NarrowPipe", Output::NarrowPipe},
    {"WidePipe", Output::WidePipe},
    {"File", Output::File},
    {"AppendedFile", Output::AppendedFile},
    {"DevNull", Output::DevNull},
    {"WidePipeRefusingSpliceOut", Output::WidePipeNoSpliceOut},
    {"NarrowPipeRefusingSpliceOut", Output::NarrowPipeNoSpliceOut},
    {"WidePipeRefusingSpliceFromDisk", Output::WidePipeNoSpliceIn},
};

// The stream the image must give: the run's own header (it holds the
// date), then every record not hit by a fault, then the end record.
std::string expectedStream(const std::string& header, const std::string& image, const FaultCase& c) {
    std::string s = header;
    const uint32_t records = (c.sectors + Track - 1) / Track;
    for (uint32_t r = 0; r < records; ++r) {
        bool hit = false;
        for (const auto& f : c.faults) hit = hit || f.first == r;
        if (hit) continue;
        const uint32_t count = std::min(Track, c.sectors - r * Track);
        uint8_t head[13];
        put32le(head, 13 + count * Sector);
        head[4] = 0x20;
        put32le(head + 5, r * Track);
        put32le(head + 9, count);
        s.append(reinterpret_cast<const char*>(head), sizeof head);
        const std::vector<uint8_t> data = fixture::readBytes(image, (PartStart + r * Track) * Sector, count * Sector);
        s.append(reinterpret_cast<const char*>(data.data()), data.size());
    }
    s.append(std::string("\x05\x00\x00\x00\x30", 5));
    return s;
}

class ReadSplice : public ::testing::TestWithParam<std::tuple<FaultCase, OutputCase>> {
protected:

    harness::RunResult read(const std::string& faults, Output output, const std::string& file = "") {
        harness::writeFile(dir.file("machine.json"), machineText(faults));
        harness::RunOptions o = harness::onMachine(dir.file("machine.json"), {"READ=2"});
        o.stdoutFile = file;
        o.stdoutAppends = output == Output::AppendedFile;
        if (output == Output::NarrowPipe || output == Output::NarrowPipeNoSpliceOut) {
            o.refused.push_back(harness::RefusedCall::PipeResize);
        }
        if (output == Output::WidePipeNoSpliceOut || output == Output::NarrowPipeNoSpliceOut) {
            o.refused.push_back(harness::RefusedCall::SpliceToStdout);
        }
        if (output == Output::WidePipeNoSpliceIn) o.refused.push_back(harness::RefusedCall::SpliceFromFile);
        return harness::run(o);
    }

    harness::TempDir dir;
    std::string image;
};

TEST_P(ReadSplice, SameStreamAsThroughMemory) {
    const auto& [c, out] = GetParam();
    image = dir.file("disk.img");
    makeDisk(image, c.sectors);
    std::string faults;
    for (const auto& f : c.faults) faults += (faults.empty() ? "" : ",\n") + faultIn(f.first, f.second);

    const harness::RunResult reference = read(faults, Output::File, dir.file("reference.kvn"));
    const std::string referenceStream = harness::readFile(dir.file("reference.kvn"));
    ASSERT_GE(referenceStream.size(), 115u);
    EXPECT_EQ(reference.exitCode, c.faults.empty() ? 0 : 4) << reference.err;
    EXPECT_EQ(referenceStream, expectedStream(referenceStream.substr(0, 115), image, c));

    std::string file;
    const std::string prefix = "bytes that were there before\n";
    if (out.output == Output::File) file = dir.file("out.kvn");
    if (out.output == Output::AppendedFile) {
        file = dir.file("out.kvn");
        harness::writeFile(file, prefix);
    }
    if (out.output == Output::DevNull) file = "/dev/null";
    const harness::RunResult r = read(faults, out.output, file);
    EXPECT_EQ(r.exitCode, reference.exitCode);
    EXPECT_EQ(r.err, reference.err);
    std::string stream = r.out;
    if (out.output == Output::File) stream = harness::readFile(file);
    if (out.output == Output::AppendedFile) {
        stream = harness::readFile(file);
        ASSERT_EQ(stream.substr(0, prefix.size()), prefix);
        stream = stream.substr(prefix.size());
    }
    if (out.output != Output::DevNull) {
        EXPECT_EQ(stream.size(), referenceStream.size());
        EXPECT_TRUE(stream == referenceStream) << "the stream differs from the one written to a file";
    }
}

INSTANTIATE_TEST_SUITE_P(
    FaultsAndOutputs, ReadSplice, ::testing::Combine(::testing::ValuesIn(FaultCases), ::testing::ValuesIn(OutputCases)),
    [](const ::testing::TestParamInfo<ReadSplice::ParamType>& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// Reads a child's standard output slowly, so that the pipe stays as full
// as the child keeps it, until "KALVORN Completed" appears on its standard
// error; then changes the partition and reads the rest. What the pipe held
// at that moment must be the bytes as they were read, not the disk's pages
// as they are now.
TEST(ReadSpliceEnd, NoPageOfThePartitionIsInThePipeOnceCompletedIsPrinted) {
    harness::TempDir dir;
    const std::string image = dir.file("disk.img");
    constexpr uint32_t Sectors = WholeTracks * Track;
    makeDisk(image, Sectors);
    harness::writeFile(dir.file("machine.json"), machineText(""));
    const FaultCase whole{"whole", Sectors, {}};

    int out[2], err[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    const std::string machineVar = "KALVORN_MACHINE=" + dir.file("machine.json");
    const std::string program = harness::kalvornPath();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) _exit(126);
        signal(SIGPIPE, SIG_DFL);
        char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("READ=2"), nullptr};
        char* const envp[] = {const_cast<char*>(machineVar.c_str()), const_cast<char*>("LANG=C"), nullptr};
        execve(program.c_str(), argv, envp);
        _exit(127);
    }
    close(out[1]);
    close(err[1]);

    std::string stream, messages;
    std::vector<char> chunk(64 * 1024);
    int unreadAtCompletion = -1;
    while (unreadAtCompletion < 0) {
        pollfd p = {err[0], POLLIN, 0};
        const int ready = poll(&p, 1, 5);
        if (ready > 0) {
            const ssize_t n = read(err[0], chunk.data(), chunk.size());
            if (n <= 0) break;
            messages.append(chunk.data(), static_cast<size_t>(n));
            if (messages.find("KALVORN Completed\n") != std::string::npos) {
                ASSERT_EQ(ioctl(out[0], FIONREAD, &unreadAtCompletion), 0);
                break;
            }
            continue;
        }
        // Only from a pipe that is well filled, or from one the child
        // waits on: the pipe then holds what it can when the run ends.
        int unread = 0;
        ASSERT_EQ(ioctl(out[0], FIONREAD, &unread), 0);
        if (ready == 0 || unread >= 512 * 1024) {
            const ssize_t n = read(out[0], chunk.data(), chunk.size());
            if (n > 0) stream.append(chunk.data(), static_cast<size_t>(n));
        }
    }
    ASSERT_GT(unreadAtCompletion, 0) << "the pipe was empty when the run ended: either the reader kept up or the "
                                        "run waited for it instead of sending its last pipe-full by copy";
    fixture::fillPattern(image, PartStart, Sectors, 99);
    for (ssize_t n; (n = read(out[0], chunk.data(), chunk.size())) > 0;) stream.append(chunk.data(), static_cast<size_t>(n));
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << messages;

    // The image now holds other bytes; the expected stream is built from
    // what it held, which the pattern of seed 17 gives again.
    fixture::fillPattern(image, PartStart + 1, Sectors - 1, 17);
    fixture::writeSector(image, PartStart, fixture::Sector{});
    ASSERT_GE(stream.size(), 115u);
    const std::string expected = expectedStream(stream.substr(0, 115), image, whole);
    ASSERT_EQ(stream.size(), expected.size());
    size_t firstDifference = 0;
    while (firstDifference < stream.size() && stream[firstDifference] == expected[firstDifference]) ++firstDifference;
    EXPECT_EQ(firstDifference, stream.size()) << "the stream shows the partition as changed after the run, "
                                              << stream.size() - firstDifference << " bytes from its end";
}

// The memory READ needs does not grow with the partition: the spliced
// records wait in pipes, not in the process.
TEST(ReadSpliceMemory, PeakResidentSetIsSmallAndFlat) {
#ifdef KALVORN_TEST_SANITIZED
    GTEST_SKIP() << "a sanitized build keeps shadow memory of its own";
#endif
    REQUIRE_TOOL("/usr/bin/time");
    harness::TempDir dir;
    long peak[2] = {};
    const uint32_t tracks[2] = {WholeTracks, 8 * WholeTracks};
    for (int i = 0; i < 2; ++i) {
        const uint32_t sectors = tracks[i] * Track;
        const std::string image = dir.file("disk.img");
        makeDisk(image, sectors, 120);
        harness::writeFile(dir.file("machine.json"),
                           std::string("{ \"disks\": [ {\"image\": \"disk.img\", \"cylinders\": 120, \"heads\": 16, ") +
                               "\"sectorsPerTrack\": 63 } ] }");
        const harness::RunResult r = harness::runShell(
            "/usr/bin/time -o '" + dir.file("peak") + "' -f %M '" + harness::kalvornPath() + "' READ=2 2>/dev/null | wc -c",
            {{"KALVORN_MACHINE", dir.file("machine.json")}});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(std::stoull(r.out), 115 + uint64_t{tracks[i]} * (13 + Track * Sector) + 5);
        peak[i] = std::stol(harness::readFile(dir.file("peak")));
    }
    EXPECT_LT(peak[0], 8192);
    EXPECT_LT(peak[1], 8192);
    EXPECT_LT(std::labs(peak[1] - peak[0]), 512) << "KiB: " << peak[0] << " for " << tracks[0] << " tracks, " << peak[1]
                                                 << " for " << tracks[1];
}

// Records bound for a regular file are written several at a time; a file
// system that fills up still ends the run at a write, with the write's
// message, and the file holds the stream up to where the room ran out.
TEST(ReadIntoFile, FullFileSystemEndsTheRunAtAWrite) {
    harness::TempDir dir;
    const std::string image = dir.file("disk.img");
    constexpr uint32_t Sectors = WholeTracks * Track;
    makeDisk(image, Sectors);
    harness::writeFile(dir.file("machine.json"), machineText(""));
    const std::string small = dir.file("small");
    ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=2m") != 0) {
        GTEST_SKIP() << "cannot mount a 2 MiB tmpfs here (" << std::strerror(errno) << "); needs root";
    }
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{small};

    harness::RunOptions o = harness::onMachine(dir.file("machine.json"), {"READ=2"});
    o.stdoutFile = dir.file("whole.kvn");
    ASSERT_EQ(harness::run(o).exitCode, 0);
    const std::string whole = harness::readFile(o.stdoutFile);

    o.stdoutFile = small + "/cut.kvn";
    const harness::RunResult r = harness::run(o);
    EXPECT_EQ(r.exitCode, 12);
    EXPECT_EQ(r.err, "KALVORN Writing 9450 sectors from UNKNOWN_00 to stdout\n"
                     "KALVORN Write to stdout failed, unable to continue, DosWrite=112\n");
    const std::string cut = harness::readFile(o.stdoutFile);
    EXPECT_EQ(cut.size(), 2u << 20);
    EXPECT_TRUE(whole.compare(0, cut.size(), cut) == 0) << "the file is not the start of the stream";
}

}  // namespace
