// STATUS=JSON on disk images, judged by sfdisk's and blkid's own reading of
// them and by the table, and the rows named by PARTUUID or label, each
// against the number it names.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/image_builder.h"
#include "tests/support/kalvorn_texts.h"
#include "tests/support/machine_file.h"

namespace {

using harness::shellQuoted;
using nlohmann::json;

harness::RunResult mustRun(const std::string& command) {
    const harness::RunResult r = harness::runShell(command);
    EXPECT_EQ(r.exitCode, 0) << command << "\n" << r.err;
    return r;
}

// blkid's KEY=value lines of one byte range of an image.
std::map<std::string, std::string> blkidOf(const std::string& image, uint64_t start, uint64_t sectors) {
    const harness::RunResult r = harness::runShell("blkid -p -o export -O " + std::to_string(start * 512) + " -S " +
                                                   std::to_string(sectors * 512) + " " + shellQuoted(image));
    std::map<std::string, std::string> values;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

// An MBR disk with a labelled ext4 primary, an extended partition and a
// FAT logical; a GPT disk with two named partitions, one of them ext4.
class StatusJson : public testing::Test {
protected:
    void SetUp() override {
        REQUIRE_TOOL("sfdisk");
        REQUIRE_TOOL("sgdisk");
        REQUIRE_TOOL("mkfs.ext4");
        REQUIRE_TOOL("mkfs.fat");
        REQUIRE_TOOL("blkid");
        fixture::createImage(mbr, 131072);
        mustRun("printf 'label: dos\\nlabel-id: 0x1234abcd\\nstart=2048,size=16384,type=83\\n"
                "start=18432,size=40000,type=5\\nstart=20480,size=10000,type=83\\nstart=32768,size=8000,type=c\\n' | "
                "sfdisk -q " + shellQuoted(mbr));
        mustRun("mkfs.ext4 -q -F -L data -E offset=" + std::to_string(2048 * 512) + " " + shellQuoted(mbr) + " 8M");
        mustRun("mkfs.fat -F 32 -n LOGIFAT --offset 32768 " + shellQuoted(mbr) + " 4000 >/dev/null");
        fixture::createImage(gpt, 131072);
        mustRun("sgdisk -o -n1:2048:+10M -c1:boot -n2:0:+20M -c2:home " + shellQuoted(gpt) + " >/dev/null");
        mustRun("mkfs.ext4 -q -F -L homefs -E offset=" + std::to_string(22528 * 512) + " " + shellQuoted(gpt) +
                " 20M");
        // Slots 1 and 3 empty: the kernel numbers a slot by its place.
        fixture::createImage(gaps, 65536);
        mustRun("printf 'label: dos\\nlabel-id: 0x0badcafe\\ngaps.img2 : start=2048,size=4096,type=83\\n"
                "gaps.img4 : start=8192,size=20000,type=5\\ngaps.img5 : start=10240,size=4096,type=83\\n' | "
                "sfdisk -q " + shellQuoted(gaps));
        machinefile::Machine m = machinefile::imagesMachine({"mbr.img", "gpt.img", "gaps.img"});
        machinefile::withFixedClock(m);
        harness::writeFile(machineFile, machinefile::machineText(m));
    }

    harness::RunResult run(const std::string& argument, const std::string& input = {}) const {
        return harness::runOnMachine(machineFile, argument, input);
    }

    json document() const {
        const harness::RunResult r = run("STATUS=JSON");
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return json::parse(r.out);
    }

    harness::TempDir dir;
    std::string mbr = dir.file("mbr.img");
    std::string gpt = dir.file("gpt.img");
    std::string gaps = dir.file("gaps.img");
    std::string machineFile = dir.file("machine.json");
};

TEST_F(StatusJson, AgreesWithSfdiskBlkidAndTheTable) {
    const json doc = document();
    ASSERT_EQ(doc["disks"].size(), 3u);
    const std::string tables[] = {"mbr", "gpt", "mbr"};
    const std::string images[] = {mbr, gpt, gaps};
    const uint64_t sectors[] = {131072, 131072, 65536};
    for (unsigned d = 0; d < 3; ++d) {
        const json& disk = doc["disks"][d];
        EXPECT_EQ(disk["number"], d + 1);
        // The machine file's names, found beside it.
        EXPECT_EQ(disk["path"], images[d]);
        EXPECT_EQ(disk["sectors"], sectors[d]);
        EXPECT_EQ(disk["sectorSize"], 512);
        EXPECT_EQ(disk["table"], tables[d]);
    }

    // Row for row, the table's rows.
    const harness::RunResult table = run("STATUS");
    ASSERT_EQ(table.exitCode, 0);
    std::vector<std::string> rows;
    std::istringstream lines(table.out.substr(texts::StatusHeading.size()));
    for (std::string line; std::getline(lines, line);) rows.push_back(line);
    const json& parts = doc["partitions"];
    ASSERT_EQ(parts.size(), rows.size()) << table.out;
    for (size_t i = 0; i < rows.size(); ++i) {
        const json& p = parts[i];
        SCOPED_TRACE(rows[i]);
        EXPECT_EQ(p["number"], i + 1);
        EXPECT_EQ(rows[i].rfind(" " + std::to_string(i + 1) + " ", 0), 0u);
        EXPECT_NE(rows[i].find(p["name"].is_null() ? "n/a" : p["name"].get<std::string>()), std::string::npos);
        if (!p["area"].is_null()) {
            EXPECT_NE(rows[i].find(p["area"].get<std::string>()), std::string::npos);
        }
        if (!p["description"].is_null()) {
            EXPECT_TRUE(harness::endsWith(rows[i], p["description"].get<std::string>()));
        }
        // No kernel node stands for a row of an image file.
        EXPECT_TRUE(p["device"].is_null());
        EXPECT_EQ(p["bytes"], p["sectors"].get<uint64_t>() * 512);
        EXPECT_TRUE(p["mountpoints"].is_array() && p["mountpoints"].empty());
    }

    // Every partition sfdisk names, at its start and size, with the PARTUUID
    // blkid would print and blkid's TYPE and LABEL of its range.
    unsigned judged = 0;
    for (unsigned d = 0; d < 3; ++d) {
        const json sfdisk = json::parse(mustRun("sfdisk -J " + shellQuoted(images[d])).out)["partitiontable"];
        for (const json& s : sfdisk["partitions"]) {
            const std::string node = s["node"];
            const unsigned kernel = static_cast<unsigned>(std::stoul(node.substr(node.rfind("img") + 3)));
            SCOPED_TRACE(node);
            const json* row = nullptr;
            for (const json& p : parts) {
                if (p["disk"] == d + 1 && p["start"] == s["start"] && p["sectors"] == s["size"]) row = &p;
            }
            ASSERT_NE(row, nullptr);
            ++judged;
            std::string partUuid;
            if (d != 1) {
                char text[16];
                std::snprintf(text, sizeof text, "-%02x", kernel);
                partUuid = sfdisk["id"].get<std::string>().substr(2) + text;
            } else {
                partUuid = s["uuid"].get<std::string>();
                for (char& c : partUuid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                EXPECT_EQ((*row)["typeGuid"], s["type"]);
                EXPECT_EQ((*row)["area"], "GPT");
            }
            EXPECT_EQ((*row)["partUuid"], partUuid);
            if ((*row)["area"] == "Extended") continue;
            const auto probed = blkidOf(images[d], s["start"], s["size"]);
            for (const auto& [key, field] : {std::pair<std::string, std::string>{"TYPE", "fsType"}, {"LABEL", "label"}}) {
                if (probed.count(key)) {
                    EXPECT_EQ((*row)[field], probed.at(key)) << key;
                } else {
                    EXPECT_TRUE((*row)[field].is_null()) << key;
                }
            }
        }
    }
    EXPECT_EQ(judged, 9u);
    EXPECT_EQ(parts[1]["label"], "data");
    EXPECT_EQ(parts[1]["fsType"], "ext4");
    EXPECT_EQ(parts[5]["label"], "LOGIFAT");
    EXPECT_EQ(parts[5]["fsType"], "vfat");
    EXPECT_EQ(parts[5]["typeId"], 0x0c);
}

// Discovery's warnings and its exit code are STATUS's, and a row of an
// unreadable disk is still a row.
TEST_F(StatusJson, MessagesAndExitCodeAreThoseOfTheTable) {
    mustRun("mkfs.fat -F 32 -n data --offset 32768 " + shellQuoted(mbr) + " 4000 >/dev/null");
    fixture::writeBytes(gaps, 510, {0, 0});
    const harness::RunResult table = run("STATUS");
    const harness::RunResult r = run("STATUS=JSON");
    EXPECT_EQ(table.exitCode, 4);
    EXPECT_EQ(r.exitCode, table.exitCode);
    EXPECT_EQ(r.err, table.err);
    EXPECT_EQ(r.err, "KALVORN Duplicate Partition name found 'data'\n"
                     "KALVORN Unable to read the Master Boot record from physical disk 3\n");
    const json doc = json::parse(r.out);
    ASSERT_EQ(doc["partitions"].size(), 10u);
    EXPECT_EQ(doc["partitions"][9]["disk"], 3);
    EXPECT_EQ(doc["disks"][2]["table"], "none");
}

// A row's mount points are the mounts of exactly its sectors: not a mount
// of the whole disk, nor of a partition inside an extended one.
TEST_F(StatusJson, MountpointsAreTheMountsOfTheRowsOwnSectors) {
    machinefile::Machine m = machinefile::imagesMachine({"mbr.img", "gpt.img", "gaps.img"});
    m.mounts = {{1, 2048, 16384, "/srv/data", true},
                {1, 2048, 16384, "/mnt/data view", false},
                {1, 0, 131072, "/mnt/whole", true},
                {1, 32768, 8000, "/mnt/fat", true},
                {2, 22528, 40960, "/home", true}};
    harness::writeFile(machineFile, machinefile::machineText(m));
    const json parts = document()["partitions"];
    for (const json& p : parts) {
        SCOPED_TRACE(p.dump());
        const unsigned number = p["number"];
        json expected = json::array();
        if (number == 2) expected = {"/srv/data", "/mnt/data view"};
        if (number == 6) expected = {"/mnt/fat"};
        if (number == 9) expected = {"/home"};
        EXPECT_EQ(p["mountpoints"], expected);
    }
}

// A label of any bytes at all (ext4 keeps 16 of them as they are given):
// quotes, backslashes, control bytes and bytes that are not UTF-8. The
// document stays valid JSON, with U+FFFD for each stray byte.
TEST_F(StatusJson, HostileLabelBytesStayValidJson) {
    const std::vector<uint8_t> label = {'"', '\\', 0x01, '\n', 0xFF, 0xC3, 'x', 0xE2, 0x82, 0xAC, '}', 0x7F, '<', 0x80};
    std::vector<uint8_t> field(16, 0);
    std::copy(label.begin(), label.end(), field.begin());
    // Without metadata checksums, so the label can be set in place.
    mustRun("mkfs.ext4 -q -F -O ^metadata_csum -E offset=" + std::to_string(2048 * 512) + " " + shellQuoted(mbr) +
            " 8M");
    fixture::writeBytes(mbr, 2048 * 512 + 1024 + 0x78, field);
    ASSERT_EQ(blkidOf(mbr, 2048, 16384).count("TYPE"), 1u);

    const harness::RunResult r = run("STATUS=JSON");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(json::accept(r.out)) << r.out;
    if (harness::haveTool("python3")) {
        const std::string file = dir.file("out.json");
        harness::writeFile(file, r.out);
        mustRun("python3 -c 'import json, sys; json.load(open(sys.argv[1], encoding=\"utf-8\"))' " + shellQuoted(file));
    }
    const std::string replacement = "\xEF\xBF\xBD";
    EXPECT_EQ(json::parse(r.out)["partitions"][1]["label"],
              "\"\\\x01\n" + replacement + replacement + "x\xE2\x82\xAC}\x7F<" + replacement);
}

TEST_F(StatusJson, RowsNamedByPartuuidOrLabelAreTheRowsOfTheirNumbers) {
    const json parts = document()["partitions"];
    std::string upperUuid = parts[8]["partUuid"];
    for (char& c : upperUuid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string selector;
        unsigned number;
    };
    const Case cases[] = {
        {"LABEL=data", 2},
        {"label=LOGIFAT", 6},
        {"PARTUUID=1234abcd-06", 6},
        {"partuuid=" + parts[1]["partUuid"].get<std::string>(), 2},
        {"PARTUUID=" + upperUuid, 9},
        {"LABEL=homefs", 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selector);
        const std::string n = std::to_string(c.number);
        const harness::RunResult byName = run("READ=" + c.selector);
        const harness::RunResult byNumber = run("READ=" + n);
        EXPECT_EQ(byName.exitCode, 0) << byName.err;
        EXPECT_EQ(byName.err, byNumber.err);
        EXPECT_TRUE(byName.out == byNumber.out) << "the streams differ";
        const harness::RunResult usedByName = run("READUSED=" + c.selector);
        EXPECT_EQ(usedByName.err, run("READUSED=" + n).err);
        EXPECT_TRUE(usedByName.out == run("READUSED=" + n).out) << "the streams of the sectors in use differ";
        EXPECT_EQ(run("STATUS=" + c.selector).out, run("STATUS=" + n).out);
        const harness::RunResult compared = run("COMPARE=" + c.selector, byNumber.out);
        EXPECT_EQ(compared.err, run("COMPARE=" + n, byNumber.out).err);
        EXPECT_EQ(compared.exitCode, 0) << compared.err;
        // WRITE shows both partitions and asks, as for the number; the
        // machine's keyboard answers nothing, so nothing is written.
        EXPECT_EQ(run("WRITE=" + c.selector, byNumber.out).err, run("WRITE=" + n, byNumber.out).err);
    }
}

TEST_F(StatusJson, MissesAndTiesAreRefusedWithNothingWritten) {
    // A second partition labelled "data": the FAT logical one.
    mustRun("mkfs.fat -F 32 -n data --offset 32768 " + shellQuoted(mbr) + " 4000 >/dev/null");
    const std::string stream = run("READ=2").out;
    const std::string before = harness::readFile(mbr);
    machinefile::Machine m = machinefile::imagesMachine({"mbr.img", "gpt.img", "gaps.img"});
    m.keys = std::vector<int>{'P'};
    harness::writeFile(machineFile, machinefile::machineText(m));
    struct Case {
        std::string selector;
        std::string err;
    };
    // Discovery's own warning about the two names comes first.
    const std::string warnings = run("STATUS").err;
    EXPECT_EQ(warnings, "KALVORN Duplicate Partition name found 'data'\n");
    const Case cases[] = {
        {"LABEL=data", "KALVORN More than one partition matches LABEL=data: 2, 6\n"},
        {"LABEL=DATA", "KALVORN No partition matches LABEL=DATA\n"},
        {"LABEL=", "KALVORN No partition matches LABEL=\n"},
        {"PARTUUID=1234abcd-09", "KALVORN No partition matches PARTUUID=1234abcd-09\n"},
        {"PARTUUID=1234ABCD", "KALVORN No partition matches PARTUUID=1234ABCD\n"},
        {dir.file("mbr.img"), "KALVORN No partition matches " + dir.file("mbr.img") + "\n"},
        {"/dev/no-such-node", "KALVORN No partition matches /dev/no-such-node\n"},
        {"LABEL=a\x1b[2Jb", "KALVORN No partition matches LABEL=a?[2Jb\n"},
    };
    for (const Case& c : cases) {
        for (const char* keyword : {"READ=", "READUSED=", "COMPARE=", "WRITE=", "STATUS="}) {
            SCOPED_TRACE(keyword + c.selector);
            const harness::RunResult r = run(keyword + c.selector, stream);
            EXPECT_EQ(r.exitCode, 12);
            EXPECT_EQ(r.err, warnings + c.err);
            EXPECT_EQ(r.out, "");
        }
    }
    EXPECT_TRUE(harness::readFile(mbr) == before) << "a refused WRITE wrote";
    // A value that is neither a number nor a name is no command at all.
    const harness::RunResult usage = run("READ=data");
    EXPECT_EQ(usage.exitCode, 12);
    EXPECT_EQ(usage.err, warnings + texts::UsageText);
}

}  // namespace
