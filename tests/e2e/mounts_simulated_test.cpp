// READ, COMPARE and WRITE of a partition that the simulated machine has
// mounted: the lines they add, where they stand, and what they do to the
// exit code. Each run is held against the same run without mounts, so the
// lines are the only difference allowed.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/image_builder.h"
#include "tests/support/kalvorn_texts.h"

namespace {

constexpr fixture::Geometry Geometry{10, 4, 63};
constexpr uint32_t DiskSectors = 10 * 4 * 63;

struct Partition {
    unsigned number;
    uint32_t start;
    uint32_t sectors;
};
// Both disks hold the same layout: a primary partition, and an extended one
// that holds one logical partition.
constexpr Partition BootRecord{1, 0, 0};
constexpr Partition Primary{2, 63, 630};
constexpr Partition Extended{3, 693, 1827};
constexpr Partition Logical{4, 756, 630};
constexpr Partition SecondDiskPrimary{6, 63, 630};

const std::string& Prompt = texts::Prompt;

void buildDisk(const std::string& image, uint32_t seed) {
    fixture::createImage(image, DiskSectors);
    fixture::writeSector(image, 0,
                         fixture::bootRecord({fixture::slotAt(Geometry, 0x06, Primary.start, Primary.start, 630),
                                              fixture::slotAt(Geometry, 0x05, Extended.start, Extended.start, 1827)}));
    fixture::writeSector(image, Extended.start,
                         fixture::bootRecord({fixture::slotAt(Geometry, 0x06, Logical.start,
                                                              Logical.start - Extended.start, Logical.sectors)}));
    fixture::fillPattern(image, Primary.start, Primary.sectors, seed);
    fixture::fillPattern(image, Logical.start, Logical.sectors, seed + 1);
}

struct Machine {
    harness::TempDir dir;
    std::string image = dir.file("disk.img");

    Machine() {
        buildDisk(image, 1);
        buildDisk(dir.file("other.img"), 3);
    }

    // `mounts` is the JSON array text, empty for none; `key` the key the
    // operator types, or none.
    harness::RunResult run(const std::string& argument, const std::string& mounts, const std::string& stream = {},
                           std::optional<int> key = {}) const {
        std::string json = "{\"disks\":[";
        for (const char* file : {"disk.img", "other.img"}) {
            json += std::string(file[0] == 'd' ? "" : ",") + "{\"image\":\"" + file +
                    "\",\"cylinders\":10,\"heads\":4,\"sectorsPerTrack\":63}";
        }
        json += "],\"clock\":\"1994-12-21T09:05:00\",\"country\":{\"dateFormat\":0}";
        if (key) json += ",\"keys\":[" + std::to_string(*key) + "]";
        if (!mounts.empty()) json += ",\"mounts\":" + mounts;
        json += "}";
        harness::writeFile(dir.file("machine.json"), json);
        harness::RunOptions o;
        o.args = {argument};
        o.env = {{"KALVORN_MACHINE", dir.file("machine.json")}};
        o.stdinData = stream;
        return harness::run(o);
    }
};

std::string mount(unsigned disk, uint32_t start, uint32_t sectors, const std::string& mountPoint,
                  const char* readWrite = "true") {
    std::string m = "{\"disk\":" + std::to_string(disk) + ",\"start\":" + std::to_string(start) +
                    ",\"sectors\":" + std::to_string(sectors) + ",\"mountPoint\":\"" + mountPoint + "\"";
    if (readWrite != nullptr) m += std::string(",\"readWrite\":") + readWrite;
    return m + "}";
}

std::string list(const std::vector<std::string>& mounts) {
    std::string text = "[";
    for (size_t i = 0; i < mounts.size(); ++i) text += (i ? "," : "") + mounts[i];
    return text + "]";
}

std::string sourceLines(const Partition& p, const std::vector<std::string>& mountPoints) {
    std::string lines;
    for (const std::string& point : mountPoints) {
        lines += "KALVORN Warning, partition " + std::to_string(p.number) + " is mounted read-write on " + point +
                 "; its contents may change while they are read\n";
    }
    return lines;
}

TEST(MountedSource, ReadAndCompareWarnOfReadWriteMountsOnly) {
    struct Case {
        const char* what;
        std::string mounts;
        Partition partition;
        std::vector<std::string> warned;  // mount points, in order
    };
    const Case cases[] = {
        {"read-write on the partition", list({mount(1, 63, 630, "/mnt/data")}), Primary, {"/mnt/data"}},
        {"read-write when not said", list({mount(1, 63, 630, "/mnt/data", nullptr)}), Primary, {"/mnt/data"}},
        {"read-only is no warning", list({mount(1, 63, 630, "/mnt/data", "false")}), Primary, {}},
        {"its last sector", list({mount(1, 692, 1, "/mnt/tail")}), Primary, {"/mnt/tail"}},
        {"ends right before it", list({mount(1, 0, 63, "/mnt/before")}), Primary, {}},
        {"starts right after it", list({mount(1, 693, 100, "/mnt/after")}), Primary, {}},
        {"the whole disk", list({mount(1, 0, DiskSectors, "/mnt/whole")}), Primary, {"/mnt/whole"}},
        {"the same sectors of the other disk", list({mount(2, 63, 630, "/mnt/other")}), Primary, {}},
        {"the other disk's own partition", list({mount(2, 63, 630, "/mnt/other")}), SecondDiskPrimary,
         {"/mnt/other"}},
        {"a mounted logical partition is in the extended one", list({mount(1, 756, 630, "/mnt/logical")}), Extended,
         {"/mnt/logical"}},
        {"the logical partition itself", list({mount(1, 756, 630, "/mnt/logical")}), Logical, {"/mnt/logical"}},
        {"the logical partition is not the primary", list({mount(1, 756, 630, "/mnt/logical")}), Primary, {}},
        {"several, in mount order, read-only left out",
         list({mount(1, 63, 630, "/a"), mount(1, 100, 10, "/b", "false"), mount(1, 0, DiskSectors, "/c")}), Primary,
         {"/a", "/c"}},
        // The boot record's entry counts no sectors and READ reads none.
        {"the boot record's entry", list({mount(1, 0, DiskSectors, "/mnt/whole")}), BootRecord, {}},
    };

    Machine m;
    std::map<unsigned, harness::RunResult> plainRead, plainCompare;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string n = std::to_string(c.partition.number);
        if (plainRead.count(c.partition.number) == 0) {
            plainRead[c.partition.number] = m.run("READ=" + n, "");
            plainCompare[c.partition.number] = m.run("COMPARE=" + n, "", plainRead[c.partition.number].out);
        }
        const harness::RunResult& readBase = plainRead[c.partition.number];
        const harness::RunResult& compareBase = plainCompare[c.partition.number];
        ASSERT_EQ(readBase.exitCode, 0) << readBase.err;
        ASSERT_EQ(compareBase.exitCode, 0) << compareBase.err;
        ASSERT_EQ(readBase.err.rfind("KALVORN Writing ", 0), 0u) << readBase.err;
        ASSERT_EQ(compareBase.err.rfind("KALVORN Comparing ", 0), 0u) << compareBase.err;

        const std::string lines = sourceLines(c.partition, c.warned);
        const int exitCode = c.warned.empty() ? 0 : 4;

        const harness::RunResult read = m.run("READ=" + n, c.mounts);
        EXPECT_EQ(read.err, lines + readBase.err);
        EXPECT_EQ(read.exitCode, exitCode);
        EXPECT_TRUE(read.out == readBase.out) << "the mount changed the stream";

        const harness::RunResult compare = m.run("COMPARE=" + n, c.mounts, readBase.out);
        EXPECT_EQ(compare.err, lines + compareBase.err);
        EXPECT_EQ(compare.exitCode, exitCode);
    }
}

// A read-only mount leaves the decision to the key; a read-write one is
// refused before the prompt, whatever key would have come.
TEST(MountedDestination, WriteShowsEachMountBeforeThePromptAndRefusesAReadWriteOne) {
    struct Case {
        const char* what;
        std::string mounts;
        Partition partition;
        std::optional<int> key;
        std::vector<std::string> shown;  // what follows "mounted on "
    };
    const Case cases[] = {
        {"read-write, P proceeds", list({mount(1, 63, 630, "/mnt/data")}), Primary, 'P', {"/mnt/data (read-write)"}},
        {"read-only, p proceeds", list({mount(1, 63, 630, "/mnt/data", "false")}), Primary, 'p',
         {"/mnt/data (read-only)"}},
        {"read-only, another key aborts", list({mount(1, 63, 630, "/mnt/data", "false")}), Primary, 'n',
         {"/mnt/data (read-only)"}},
        {"control bytes of a mount point show as '?'", list({mount(1, 63, 630, "/mnt/a\\u001b[2Jb", "false")}),
         Primary, 'P', {"/mnt/a?[2Jb (read-only)"}},
        {"each mount a line", list({mount(1, 63, 630, "/a"), mount(2, 63, 630, "/elsewhere"), mount(1, 0, 64, "/b", "false")}),
         Primary, 'P', {"/a (read-write)", "/b (read-only)"}},
        {"another key aborts", list({mount(1, 63, 630, "/mnt/data")}), Primary, 'n', {"/mnt/data (read-write)"}},
        {"no key aborts", list({mount(1, 63, 630, "/mnt/data")}), Primary, std::nullopt, {"/mnt/data (read-write)"}},
        {"a mounted logical partition is in the extended one", list({mount(1, 756, 630, "/mnt/logical")}), Extended,
         'x', {"/mnt/logical (read-write)"}},
        {"mounts elsewhere are not shown",
         list({mount(2, 63, 630, "/other-disk"), mount(1, 693, 100, "/after"), mount(1, 0, 63, "/before")}), Primary,
         'P', {}},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Machine m;
        const std::string n = std::to_string(c.partition.number);
        const harness::RunResult backup = m.run("READ=" + n, "");
        ASSERT_EQ(backup.exitCode, 0) << backup.err;
        const std::string original = harness::readFile(m.image);
        // A partition whose boot record would go with a wipe is restored
        // over itself instead.
        if (c.partition.number != Extended.number) {
            fixture::writeBytes(m.image, uint64_t{c.partition.start} * fixture::SectorSize,
                                std::vector<uint8_t>(size_t{c.partition.sectors} * fixture::SectorSize, 0));
        }
        const std::string before = harness::readFile(m.image);

        const harness::RunResult plain = m.run("WRITE=" + n, "", backup.out, c.key);
        const std::string afterPlain = harness::readFile(m.image);
        harness::writeFile(m.image, before);
        const harness::RunResult mounted = m.run("WRITE=" + n, c.mounts, backup.out, c.key);

        std::string lines;
        for (const std::string& s : c.shown) lines += "KALVORN Warning, the destination partition is in use: mounted on " + s + "\n";
        const size_t prompt = plain.err.find(Prompt);
        ASSERT_NE(prompt, std::string::npos) << plain.err;
        ASSERT_NE(plain.err.find("KALVORN Partition Information\n"), std::string::npos) << plain.err;
        const bool readWrite = lines.find("(read-write)") != std::string::npos;
        if (readWrite) {
            EXPECT_EQ(mounted.err, plain.err.substr(0, prompt) + lines +
                                       "KALVORN Processing terminated, unmount the destination first\n");
            EXPECT_EQ(mounted.exitCode, 12);
            EXPECT_TRUE(harness::readFile(m.image) == before) << "a refused restore wrote to the disk";
            continue;
        }
        EXPECT_EQ(mounted.err, plain.err.substr(0, prompt) + lines + plain.err.substr(prompt));
        EXPECT_EQ(mounted.exitCode, plain.exitCode);

        const bool proceeds = c.key == 'P' || c.key == 'p';
        EXPECT_EQ(mounted.exitCode, proceeds ? 0 : 12);
        EXPECT_TRUE(harness::readFile(m.image) == afterPlain) << "the mount changed what was written";
        EXPECT_TRUE(harness::readFile(m.image) == (proceeds ? original : before))
            << (proceeds ? "the partition was not restored" : "an aborted restore wrote to the disk");
    }
}

// A device that holds the partition's sectors (a LUKS mapping, an active LVM
// volume, an array) is in use however it is mounted: READ and READUSED
// warn, READUSED refuses when the holder is mounted read-write, WRITE
// refuses it always, before the prompt and with nothing written.
TEST(HeldPartition, ReadsWarnWriteRefuses) {
    const auto holder = [](uint32_t start, uint32_t sectors, const std::string& mountPoint, bool readWrite) {
        std::string h = "{\"disk\":1,\"start\":" + std::to_string(start) + ",\"sectors\":" + std::to_string(sectors) +
                        ",\"heldBy\":\"/dev/mapper/luks-data\",\"readWrite\":" + (readWrite ? "true" : "false");
        if (!mountPoint.empty()) h += ",\"mountPoint\":\"" + mountPoint + "\"";
        return h + "}";
    };
    struct Case {
        const char* what;
        std::string mounts;
        const char* shown;  // what follows the holder's name, empty for no lines at all
        bool usedRefused;
    };
    const Case cases[] = {
        {"not mounted", list({holder(63, 630, "", true)}), "/dev/mapper/luks-data", false},
        {"mounted read-only", list({holder(63, 630, "/srv", false)}),
         "/dev/mapper/luks-data, mounted on /srv (read-only)", false},
        {"mounted read-write", list({holder(63, 630, "/home", true)}),
         "/dev/mapper/luks-data, mounted on /home (read-write)", true},
        {"the whole disk held", list({holder(0, DiskSectors, "", true)}), "/dev/mapper/luks-data", false},
        {"held elsewhere on the disk", list({holder(756, 630, "/home", true)}), "", false},
    };
    Machine m;
    const harness::RunResult read = m.run("READ=2", "");
    const harness::RunResult used = m.run("READUSED=2", "");
    const harness::RunResult plainWrite = m.run("WRITE=2", "", read.out, 'P');
    ASSERT_EQ(read.exitCode, 0) << read.err;
    ASSERT_EQ(plainWrite.exitCode, 0) << plainWrite.err;
    const size_t prompt = plainWrite.err.find(Prompt);
    ASSERT_NE(prompt, std::string::npos) << plainWrite.err;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool held = c.shown[0] != '\0';
        const std::string warning =
            held ? "KALVORN Warning, partition 2 is held by " + std::string(c.shown) +
                       "; its contents may change while they are read\n"
                 : "";

        const harness::RunResult heldRead = m.run("READ=2", c.mounts);
        EXPECT_EQ(heldRead.err, warning + read.err);
        EXPECT_EQ(heldRead.exitCode, held ? 4 : 0);
        EXPECT_TRUE(heldRead.out == read.out);

        const harness::RunResult heldUsed = m.run("READUSED=2", c.mounts);
        if (c.usedRefused) {
            EXPECT_EQ(heldUsed.err,
                      "KALVORN Partition 2 is held by /dev/mapper/luks-data, mounted read-write on /home; unmount it or "
                      "mount it read-only, since its map of sectors in use changes while it is read\n");
            EXPECT_EQ(heldUsed.exitCode, 12);
            EXPECT_EQ(heldUsed.out, "");
        } else {
            EXPECT_EQ(heldUsed.err, warning + used.err);
            EXPECT_EQ(heldUsed.exitCode, held ? 4 : used.exitCode);
            EXPECT_TRUE(heldUsed.out == used.out);
        }

        // Cleared, so that a restore that went ahead would show.
        const std::string original = harness::readFile(m.image);
        fixture::writeBytes(m.image, uint64_t{Primary.start} * fixture::SectorSize,
                            std::vector<uint8_t>(size_t{Primary.sectors} * fixture::SectorSize, 0));
        const std::string before = harness::readFile(m.image);
        const harness::RunResult heldWrite = m.run("WRITE=2", c.mounts, read.out, 'P');
        EXPECT_TRUE(harness::readFile(m.image) == (held ? before : original))
            << (held ? "a refused restore wrote to the disk" : "the partition was not restored");
        harness::writeFile(m.image, original);
        if (held) {
            EXPECT_EQ(heldWrite.err, plainWrite.err.substr(0, prompt) +
                                         "KALVORN Warning, the destination partition is in use: held by " + c.shown +
                                         "\nKALVORN Processing terminated, stop what holds the destination first\n");
            EXPECT_EQ(heldWrite.exitCode, 12);
        } else {
            EXPECT_EQ(heldWrite.err, plainWrite.err);
            EXPECT_EQ(heldWrite.exitCode, 0);
        }
    }
}

}  // namespace
