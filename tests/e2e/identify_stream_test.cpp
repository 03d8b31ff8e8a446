// IDENTIFY end to end: the ten lines for headers written by READ and for
// headers made by hand, and every way the header read can fail.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/le_bytes.h"
#include "tests/support/harness.h"
#include "tests/support/image_builder.h"
#include "tests/support/machine_file.h"

namespace {

// Feeds headers to KALVORN's IDENTIFY and compares exit code and output with exact expected text.
// The fixture lays out a disk image, machine() describes it in a machine file, and the header
// comes either from a READ run through backup() or byte by byte from craftHeader(). What IDENTIFY
// should print is put together from BackupLines or tenLines(), and is expected on standard error.
// Files have fixed names in the test's temporary folder, so a later machine() or backup() call
// replaces what an earlier one wrote. The end record below needs its explicit length, as its zero
// bytes would otherwise cut it short.
const std::string EndRecord("\x05\x00\x00\x00\x30", 5);

// One disk: the master boot record and a FAT16 partition labelled BACKUP,
// mounted as D: by its serial number.
class IdentifyStream : public testing::Test {
protected:
    // Must agree with the image size in SetUp() and the geometry in machine(): 40 * 16 * 63 =
    // 40,320 sectors.
    static constexpr fixture::Geometry Geometry{40, 16, 63};

    void SetUp() override {
        const std::string image = dir.file("disk.img");
        fixture::createImage(image, 40ull * 16 * 63);
        // The partition starts at sector 63 and has 2016 sectors, two cylinders of 16 * 63. The
        // FAT boot sector therefore has to go to sector 63 as well, or the label would not be
        // found.
        fixture::writeSector(image, 0, fixture::bootRecord({fixture::slotAt(Geometry, 0x06, 63, 63, 2016)}));
        fixture::FatParams fat;
        fat.label = "BACKUP";
        // machine() ties drive D to this serial number as "1234-ABCD"; change both together, or
        // the D expected in BackupLines is lost.
        fat.serial = 0x1234ABCD;
        fixture::writeSector(image, 63, fixture::fatBootSector(fat));
    }

    // Writes machine.json and returns its path. The path is the same on every call, so a second
    // call also changes the machine that an earlier returned path stands for. The clock is fixed,
    // which makes the backup date predictable.
    std::string machine(const std::string& country = R"({"dateFormat": 1, "dateSeparator": "/", "timeSeparator": ":"})",
                        const std::string& moreDisks = "") {
        machinefile::Machine m;
        m.disks.push_back(machinefile::diskOf("disk.img").geometry(40, 16, 63));
        m.drives.push_back({'D', "1234-ABCD", std::nullopt});
        m.clock = "1994-12-21T09:05:00";
        nlohmann::json json = machinefile::toJson(m);
        json["country"] = nlohmann::json::parse(country);
        // moreDisks has to begin with a comma. The leading 0 keeps the array valid when moreDisks
        // is empty, giving "[0]", and is_object() then skips that 0.
        for (const auto& disk : nlohmann::json::parse("[0" + moreDisks + "]")) {
            if (disk.is_object()) json["disks"].push_back(disk);
        }
        const std::string path = dir.file("machine.json");
        harness::writeFile(path, json.dump());
        return path;
    }

    harness::RunResult identify(const std::string& machinePath, const std::string& stream) {
        return harness::runOnMachine(machinePath, "IDENTIFY", stream);
    }

    // Runs READ with its output sent to a file and returns the stream's bytes, so a result stays
    // usable after the next call overwrites backup.kvn. The check is an EXPECT because gtest's
    // ASSERT macros cannot be used in a function that returns a value; after a failure the test
    // goes on with whatever was written.
    std::string backup(const std::string& machinePath, unsigned number) {
        harness::RunOptions options = harness::onMachine(machinePath, {"READ=" + std::to_string(number)});
        options.stdoutFile = dir.file("backup.kvn");
        const harness::RunResult r = harness::run(options);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return harness::readFile(dir.file("backup.kvn"));
    }

    harness::TempDir dir;
};

// Nine of the ten lines; each test adds the last one, which depends on the date format. The size
// is 2016 * 512 = 1,032,192 bytes.
const std::string BackupLines =
    "KALVORN Header Partition Information\n"
    "   Partition Number ....... 2\n"
    "   Area ................... Primary\n"
    "   Label .................. BACKUP\n"
    "   Drive letter (if any)... D\n"
    "   Description ............ FAT (16-Bit/Extended)\n"
    "   Sectors per Track ...... 63\n"
    "   Sectors in Partition.... 2016\n"
    "   Size ................... 1,032,192 bytes\n";

TEST_F(IdentifyStream, HeaderFromReadInEachDateOrder) {
    struct Case {
        const char* country;
        const char* backedUp;
    };
    const Case cases[] = {
        // month-day-year countries print the day first
        {R"({"dateFormat": 0, "dateSeparator": "/", "timeSeparator": ":"})", "21/12/94 at 09:05"},
        {R"({"dateFormat": 1, "dateSeparator": ".", "timeSeparator": ":"})", "21.12.94 at 09:05"},
        {R"({"dateFormat": 2, "dateSeparator": "-", "timeSeparator": "."})", "94-12-21 at 09.05"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.country);
        // The country settings are written anew for each case, and the same machine file then
        // serves both READ and IDENTIFY.
        const std::string m = machine(c.country);
        const std::string stream = backup(m, 2);
        const harness::RunResult r = identify(m, stream);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, BackupLines + "   Backed up on............ " + c.backedUp + "\n");
    }
}

TEST_F(IdentifyStream, MasterBootRecordBackupShowsNoSizeAndAZeroLetter) {
    const std::string m = machine();
    const harness::RunResult r = identify(m, backup(m, 1));
    EXPECT_EQ(r.exitCode, 0);
    // The zero byte for the drive letter is added as a separate char, because a zero inside the
    // literal would end the string there. The std::string around the first part makes the + append
    // instead of moving a pointer.
    EXPECT_EQ(r.err, std::string("KALVORN Header Partition Information\n"
                                 "   Partition Number ....... 1\n"
                                 "   Area ................... Master Boot Record\n"
                                 "   Label .................. \n"
                                 "   Drive letter (if any)... ") +
                         '\0' +
                         "\n"
                         "   Description ............ \n"
                         "   Sectors per Track ...... 63\n"
                         "   Sectors in Partition.... 0\n"
                         "   Size ................... 0 bytes\n"
                         "   Backed up on............ 21/12/94 at 09:05\n");
}

TEST_F(IdentifyStream, DiscoveryWarningGivesExitFour) {
    const std::string good = machine();
    // The backup has to be taken before the next machine() call, which overwrites the file behind
    // `good`; backup() also expects exit code 0, which the warned machine would not give.
    const std::string stream = backup(good, 2);
    // A second disk that cannot be opened: discovery warns and goes on.
    const std::string warned = machine(R"({"dateFormat": 1, "dateSeparator": "/", "timeSeparator": ":"})",
                                       R"(, {"image": "disk.img", "openRc": 21})");
    const harness::RunResult r = identify(warned, stream);
    EXPECT_EQ(r.exitCode, 4);
    const std::string lines = BackupLines + "   Backed up on............ 21/12/94 at 09:05\n";
    // Something must come before the ten lines, namely the warning. This is an ASSERT because the
    // subtraction below would wrap around if the output were shorter than the lines.
    ASSERT_GT(r.err.size(), lines.size());
    EXPECT_EQ(r.err.substr(r.err.size() - lines.size()), lines);
}

// ---------------------------------------------------------------------------
// Headers made by hand, as a stream from elsewhere may hold them.

struct Crafted {
    uint8_t partitionNumber = 3;
    uint8_t area = 1;
    // The zero is added by hand since building a string from a literal drops it. Each text carries
    // its own terminator, so a case can leave it out by assigning a text that fills the field.
    std::string name = std::string("WORK") + '\0';
    uint8_t driveLetter = 'E';
    std::string description = std::string("HPFS or NTFS") + '\0';
    uint32_t sectorsPerTrack = 63;
    uint32_t sectorCount = 4095;
    // Given apart from sectorCount, so that a case can make the two disagree. Here 4095 * 512 =
    // 2,096,640.
    uint32_t sizeBytes = 4095 * 512;
    std::string date = std::string("21/12/94") + '\0';
    std::string time = std::string("09:05") + '\0';
};

// Builds the 115-byte header at fixed offsets, with numbers in little-endian order. Lengths are
// not checked: the description may have at most 40 bytes, the name 12, the date 9 and the time 6,
// or a text would spill into the next field or lengthen the header.
std::string craftHeader(const Crafted& c) {
    std::string h(115, '\0');
    auto* p = reinterpret_cast<uint8_t*>(h.data());
    put32le(p, 115);
    p[4] = 0x10;
    // With 63 sectors per track this is 13 + 32,256 = 32,269.
    put32le(p + 5, 13 + c.sectorsPerTrack * 512);
    p[9] = c.partitionNumber;
    p[10] = c.area;
    put32le(p + 18, c.sectorsPerTrack * 512);
    put32le(p + 22, c.sectorsPerTrack);
    put32le(p + 26, c.sectorCount);
    put32le(p + 30, c.sizeBytes);
    p[34] = 0x07;
    std::memcpy(p + 35, "HPFS/NTFS ", 10);
    // Each replace() swaps as many bytes as it inserts, so the header stays 115 bytes long and
    // later offsets do not move.
    h.replace(46, c.description.size(), c.description);
    h.replace(86, c.name.size(), c.name);
    p[98] = 0x80;
    p[99] = c.driveLetter;
    h.replace(100, c.date.size(), c.date);
    h.replace(109, c.time.size(), c.time);
    return h;
}

// Numbers and drive letter come from the header itself, while texts and size are passed in, since
// what is shown can differ from the raw bytes: a name loses its zero, a saturated size is worked
// out anew. A drive letter of 0 becomes a zero byte in the line.
std::string tenLines(const Crafted& c, const std::string& area, const std::string& name,
                     const std::string& description, const std::string& size, const std::string& date,
                     const std::string& time) {
    return "KALVORN Header Partition Information\n"
           "   Partition Number ....... " +
           std::to_string(c.partitionNumber) +
           "\n"
           "   Area ................... " +
           area +
           "\n"
           "   Label .................. " +
           name +
           "\n"
           "   Drive letter (if any)... " +
           std::string(1, static_cast<char>(c.driveLetter)) +
           "\n"
           "   Description ............ " +
           description +
           "\n"
           "   Sectors per Track ...... " +
           std::to_string(c.sectorsPerTrack) +
           "\n"
           "   Sectors in Partition.... " +
           std::to_string(c.sectorCount) +
           "\n"
           "   Size ................... " +
           size +
           " bytes\n"
           "   Backed up on............ " +
           date + " at " + time + "\n";
}

TEST_F(IdentifyStream, CraftedHeadersShowTheirFieldsWithinBounds) {
    const std::string m = machine();
    struct Case {
        const char* what;
        Crafted header;
        std::string area, name, description, size, date, time;
    };
    std::vector<Case> cases;
    {
        Case c{"plain", {}, "Primary", "WORK", "HPFS or NTFS", "2,096,640", "21/12/94", "09:05"};
        // push_back stores a copy, so the same Case can be altered and pushed again; whatever is
        // not reassigned carries over, as "Unknown" does from area 0 to area 8.
        cases.push_back(c);
        c.what = "extended keeps its trailing blank";
        c.header.area = 2;
        c.area = "Extended ";
        cases.push_back(c);
        c.what = "area 0";
        c.header.area = 0;
        c.area = "Unknown";
        cases.push_back(c);
        c.what = "area 8";
        c.header.area = 8;
        cases.push_back(c);
        c.what = "logical";
        c.header.area = 3;
        c.area = "Logical";
        cases.push_back(c);
    }
    {
        Case c{"no drive letter", {}, "Primary", "WORK", "HPFS or NTFS", "2,096,640", "21/12/94", "09:05"};
        c.header.driveLetter = 0;
        cases.push_back(c);
    }
    {
        // Every text field filled to its end without a zero: each stops at
        // its field, never running into the next one.
        Case c{"texts without their zero", {}, "Primary", "ABCDEFGHIJKL",
               "0123456789012345678901234567890123456789", "2,096,640", "123456789", "ABCDEF"};
        // These lengths fill their fields exactly: the description ends at byte 85 with the name
        // starting at 86, and the date ends at 108 with the time starting at 109. No zero
        // separates them.
        c.header.name = c.name;
        c.header.description = c.description;
        c.header.date = c.date;
        c.header.time = c.time;
        cases.push_back(c);
    }
    {
        Case c{"2 GiB in thirteen characters", {}, "Primary", "WORK", "HPFS or NTFS", "2,147,483,648", "21/12/94",
               "09:05"};
        // 4,194,304 * 512 = 2^31, one more than a signed 32-bit number can hold.
        c.header.sectorCount = 4194304;
        c.header.sizeBytes = 2147483648u;
        cases.push_back(c);
    }
    {
        Case c{"largest unsaturated size", {}, "Primary", "WORK", "HPFS or NTFS", "4,294,967,294", "21/12/94",
               "09:05"};
        // The fields disagree on purpose: 8,388,608 * 512 is 4,294,967,296, two more than the size
        // field. The expected text thus shows that any size below 0xFFFFFFFF is taken from the
        // field, not from the count.
        c.header.sectorCount = 8388608;
        c.header.sizeBytes = 4294967294u;
        cases.push_back(c);
    }
    {
        // A saturated size field: the sector count gives the true size.
        Case c{"5 GiB", {}, "Primary", "WORK", "HPFS or NTFS", "5,368,709,120", "21/12/94", "09:05"};
        c.header.sectorCount = 10485760;
        c.header.sizeBytes = 0xFFFFFFFF;
        cases.push_back(c);
        c.what = "largest partition";
        // 4,294,967,295 * 512 = 2,199,023,255,040, which needs 64-bit arithmetic.
        c.header.sectorCount = 0xFFFFFFFF;
        c.size = "2,199,023,255,040";
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A header alone, and a header followed by a broken rest: the rest
        // is not read.
        for (const std::string& rest : {std::string(), std::string("\x0D\x7E\x00", 3)}) {
            const harness::RunResult r = identify(m, craftHeader(c.header) + rest);
            EXPECT_EQ(r.exitCode, 0);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, tenLines(c.header, c.area, c.name, c.description, c.size, c.date, c.time));
        }
    }
}

// ---------------------------------------------------------------------------
// The header read.

TEST_F(IdentifyStream, HeaderReadFailuresEndTheRunWith12) {
    const std::string m = machine();
    const std::string good = craftHeader({});
    std::string wrongId = good;
    wrongId[4] = 0x20;
    std::string wrongLength = good;
    // Changes the low byte of the length. With the end record added the stream has 120 bytes, so
    // the claimed 116 are there and the length value itself must be what is refused.
    wrongLength[0] = 116;
    struct Case {
        const char* what;
        std::string stream;
        const char* message;
    };
    // Fewer than 115 bytes count as no header at all; the "not valid" cases each supply at least
    // 115, so their content decides.
    const Case cases[] = {
        {"empty", "", "KALVORN failed, Header not found in stdin\n"},
        {"one byte", "s", "KALVORN failed, Header not found in stdin\n"},
        {"114 bytes", good.substr(0, 114), "KALVORN failed, Header not found in stdin\n"},
        {"id 0x20", wrongId + EndRecord, "KALVORN failed, Header from stdin is not valid\n"},
        {"length 116", wrongLength + EndRecord, "KALVORN failed, Header from stdin is not valid\n"},
        {"an end record first", EndRecord + good, "KALVORN failed, Header from stdin is not valid\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const harness::RunResult r = identify(m, c.stream);
        EXPECT_EQ(r.exitCode, 12);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.message);
    }

    // A standard input that cannot be read: open for writing only.
    const harness::RunResult r = harness::runShell(
        "'" + harness::kalvornPath() + "' IDENTIFY 0>'" + dir.file("sink") + "'", {{"KALVORN_MACHINE", m}});
    EXPECT_EQ(r.exitCode, 12);
    // The message carries the read's error code, so a failed read is told apart from an empty
    // stream although both end with 12.
    EXPECT_EQ(r.err, "KALVORN Read from stdin failed, unable to continue, DosRead=6\n");
}

TEST_F(IdentifyStream, HeaderArrivingInTwoWritesWithAPauseIsAccepted) {
    REQUIRE_TOOL("head");
    REQUIRE_TOOL("tail");
    REQUIRE_TOOL("sleep");
    const std::string m = machine();
    const std::string header = craftHeader({});
    harness::writeFile(dir.file("header.kvn"), header + EndRecord);
    harness::writeFile(dir.file("short.kvn"), header.substr(0, 114));
    const std::string exe = "'" + harness::kalvornPath() + "'";

    // A read from a pipe may return just the 50 bytes that have arrived, so the program has to
    // keep reading until it has 115. tail counts from 1, so +51 continues right after them.
    harness::RunResult r = harness::runShell("(head -c 50 '" + dir.file("header.kvn") + "'; sleep 0.3; tail -c +51 '" +
                                                 dir.file("header.kvn") + "') | " + exe + " IDENTIFY",
                                             {{"KALVORN_MACHINE", m}});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, tenLines({}, "Primary", "WORK", "HPFS or NTFS", "2,096,640", "21/12/94", "09:05"));

    // In pieces and one byte short: still not a header.
    r = harness::runShell("(head -c 50 '" + dir.file("short.kvn") + "'; sleep 0.3; tail -c +51 '" +
                              dir.file("short.kvn") + "') | " + exe + " IDENTIFY",
                          {{"KALVORN_MACHINE", m}});
    // 50 and then 64 bytes make 114 before the input ends, which gives the same message as 114
    // bytes in one piece.
    EXPECT_EQ(r.exitCode, 12);
    EXPECT_EQ(r.err, "KALVORN failed, Header not found in stdin\n");
}

// ---------------------------------------------------------------------------
// Round trips through real archivers and compressors.

TEST_F(IdentifyStream, RoundTripsThroughMbufferAndZstd) {
    REQUIRE_TOOL("mbuffer");
    REQUIRE_TOOL("zstd");
    REQUIRE_TOOL("cmp");
    const std::string m = machine();
    // The reference copy, written straight to a file. It can be compared with later READ runs
    // because the machine's fixed clock puts the same date and time in each header.
    const std::string direct = backup(m, 2);
    const std::string exe = "'" + harness::kalvornPath() + "'";
    const std::string lines = BackupLines + "   Backed up on............ 21/12/94 at 09:05\n";

    struct Chain {
        const char* what;
        std::string tools;
    };
    const Chain chains[] = {
        {"mbuffer", "mbuffer -s 65535 -q"},
        {"zstd", "zstd -q -c | zstd -d -q -c"},
    };
    for (const Chain& chain : chains) {
        SCOPED_TRACE(chain.what);
        // The whole stream survives the chain byte for byte.
        harness::RunResult r = harness::runShell(exe + " READ=2 2>'" + dir.file("read.err") + "' | " + chain.tools +
                                                     " > '" + dir.file("copy.kvn") + "'",
                                                 {{"KALVORN_MACHINE", m}});
        // By default a shell reports the exit code of a pipeline's last command, so a failing READ
        // would show in the comparison below rather than here.
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(harness::readFile(dir.file("copy.kvn")), direct);

        // And IDENTIFY reads the header at its far end.
        r = harness::runShell(exe + " READ=2 2>/dev/null | " + chain.tools + " | " + exe + " IDENTIFY 2>'" +
                                  dir.file("identify.err") + "'; echo $? > '" + dir.file("identify.rc") + "'",
                              {{"KALVORN_MACHINE", m}});
        // The echo after the pipeline sets the shell's own exit code, so IDENTIFY's is read back
        // from the file it was saved in.
        EXPECT_EQ(harness::readFile(dir.file("identify.rc")), "0\n");
        EXPECT_EQ(harness::readFile(dir.file("identify.err")), lines);
    }
}

}  // namespace
