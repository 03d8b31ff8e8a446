// The simulated machine file: what a good one gives, and the one message and
// exit code 12 for each way a file can be unusable.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/os2.h"
#include "tests/support/harness.h"

namespace {

// Gives each test its own folder with a zero-filled image of 64 sectors, which the JSON can name
// simply as "disk.img". The environment outlives a test within the process, so TearDown removes
// the variable to keep later tests from starting on a file that is gone.
class MachineFile : public testing::Test {
protected:
    void SetUp() override { harness::writeFile(dir.file("disk.img"), std::string(64 * 512, '\0')); }
    void TearDown() override { unsetenv("KALVORN_MACHINE"); }

    // The file and the variable must be in place before platformStart, which reads them. A test
    // may call this more than once: the file is overwritten and the new machine replaces the
    // former one.
    void start(const std::string& json) {
        harness::writeFile(dir.file("machine.json"), json);
        setenv("KALVORN_MACHINE", dir.file("machine.json").c_str(), 1);
        platformStart();
    }

    harness::TempDir dir;
};

// Returns the serial and hands the result code out through rc, so a caller that expects a failure
// looks at rc and ignores the return value.
ULONG volumeSerial(ULONG drive, APIRET* rc) {
    unsigned char answer[261] = {};
    *rc = DosQueryFSInfo(drive, FSIL_VOLSER, answer, sizeof answer);
    // The first four bytes hold the serial, low byte first: CD AB 34 12 gives 0x1234ABCD. The top
    // byte is widened to ULONG before the shift, because as a signed int a value of 0x80 or more
    // would run into the sign bit.
    return static_cast<ULONG>(answer[0] | answer[1] << 8 | answer[2] << 16) | static_cast<ULONG>(answer[3]) << 24;
}

COUNTRYINFO country() {
    COUNTRYCODE code {};
    COUNTRYINFO info {};
    ULONG length = 0;
    DosQueryCtryInfo(sizeof info, &code, &info, &length);
    // A non-fatal check, since the fatal kind needs a function that returns void.
    EXPECT_EQ(length, sizeof info);
    return info;
}

TEST_F(MachineFile, GoodFileGivesDrivesClockCountryKeysAndHeapCheck) {
    // The geometry describes 100 * 16 * 63 = 100800 sectors while the image has 64, and the file
    // is still accepted. The serials of C and Z are the same number in its two permitted forms:
    // 305441741 is 0x1234ABCD.
    start(R"({
      "diskCountRc": 0,
      "disks": [ { "image": "disk.img", "cylinders": 100, "heads": 16, "sectorsPerTrack": 63 } ],
      "driveMapRc": 0,
      "drives": [ {"letter": "C", "serial": "1234-ABCD"}, {"letter": "d", "rc": 124},
                  {"letter": "Z", "serial": 305441741} ],
      "clock": "1994-12-21T09:05:07",
      "country": {"dateFormat": 1, "dateSeparator": ".", "timeSeparator": "-"},
      "keys": [80, 0, -1, 112],
      "heapCheck": -1
    })");

    ULONG current = 0, map = 0;
    EXPECT_EQ(DosQueryCurrentDisk(&current, &map), NO_ERROR);
    // Bit 0 is A, so C, D and Z are bits 2, 3 and 25. D is in the map although its serial query
    // fails, and its lower-case letter counts like a capital.
    EXPECT_EQ(map, (1u << 2) | (1u << 3) | (1u << 25));
    APIRET rc = 1;
    EXPECT_EQ(volumeSerial(3, &rc), 0x1234ABCDu);
    EXPECT_EQ(rc, NO_ERROR);
    volumeSerial(4, &rc);
    // This is the 124 given as rc for drive D, passed on unchanged.
    EXPECT_EQ(rc, ERROR_INVALID_LEVEL);
    EXPECT_EQ(volumeSerial(26, &rc), 0x1234ABCDu);
    volumeSerial(5, &rc);
    // Drive 5 is E, which the file does not list.
    EXPECT_EQ(rc, ERROR_INVALID_DRIVE);
    EXPECT_EQ(DosError(FERR_DISABLEHARDERR), NO_ERROR);

    DATETIME now {};
    EXPECT_EQ(DosGetDateTime(&now), NO_ERROR);
    EXPECT_EQ(now.year, 1994);
    EXPECT_EQ(now.month, 12);
    EXPECT_EQ(now.day, 21);
    EXPECT_EQ(now.hours, 9);
    EXPECT_EQ(now.minutes, 5);
    EXPECT_EQ(now.seconds, 7);
    // The clock text holds no weekday, so it has to be worked out from the date, with Sunday as 0.
    EXPECT_EQ(now.weekday, 3);  // a Wednesday

    const COUNTRYINFO info = country();
    EXPECT_EQ(info.fsDateFmt, 1u);
    EXPECT_STREQ(info.szDateSeparator, ".");
    EXPECT_STREQ(info.szTimeSeparator, "-");

    EXPECT_EQ(readConsoleKey(), 80);
    EXPECT_EQ(readConsoleKey(), 0);
    // A -1 in the list is an answer like the others and takes its turn; it does not end the list,
    // as the 112 after it shows.
    EXPECT_EQ(readConsoleKey(), -1);
    EXPECT_EQ(readConsoleKey(), 112);
    EXPECT_EQ(readConsoleKey(), -1);  // used up
    EXPECT_EQ(heapCheck(), -1);
}

TEST_F(MachineFile, LeftOutKeysTakeTheirDefaults) {
    start(R"({"disks": [{"image": "disk.img"}]})");
    USHORT count = 0;
    EXPECT_EQ(DosPhysicalDisk(INFO_COUNT_PARTITIONABLE_DISKS, &count, sizeof count, nullptr, 0), NO_ERROR);
    EXPECT_EQ(count, 1);
    // Both start at 7, so a map of 0 shows that the call wrote it.
    ULONG current = 7, map = 7;
    EXPECT_EQ(DosQueryCurrentDisk(&current, &map), NO_ERROR);
    EXPECT_EQ(map, 0u);
    EXPECT_EQ(readConsoleKey(), -1);
    EXPECT_EQ(heapCheck(), 2);
    DATETIME now {};
    EXPECT_EQ(DosGetDateTime(&now), NO_ERROR);
    // Without a clock entry the time is the host's own, so only a lower bound can be checked.
    EXPECT_GE(now.year, 2024);

    // An empty object is a valid machine. The count falls from 1 to 0, so nothing of the machine
    // started before is carried over.
    start("{}");
    EXPECT_EQ(DosPhysicalDisk(INFO_COUNT_PARTITIONABLE_DISKS, &count, sizeof count, nullptr, 0), NO_ERROR);
    EXPECT_EQ(count, 0);
}

TEST_F(MachineFile, DriveQueriesRefuseWhatTheyCannotAnswer) {
    start(R"({"drives": [{"letter": "C", "serial": 7}, {"letter": "E", "rc": 125}]})");
    unsigned char small[3] = {};
    // The serial needs four bytes and the area has three.
    EXPECT_EQ(DosQueryFSInfo(3, FSIL_VOLSER, small, sizeof small), ERROR_BUFFER_OVERFLOW);
    unsigned char answer[261] = {};
    EXPECT_EQ(DosQueryFSInfo(3, 1, answer, sizeof answer), ERROR_INVALID_LEVEL);
    APIRET rc = 1;
    EXPECT_EQ(volumeSerial(3, &rc), 7u);
    volumeSerial(5, &rc);
    // ERROR_NO_VOLUME_LABEL is 125, the rc set for E.
    EXPECT_EQ(rc, ERROR_NO_VOLUME_LABEL);
    volumeSerial(4, &rc);
    // D lies between two listed drives but has no entry of its own, so it does not exist.
    EXPECT_EQ(rc, ERROR_INVALID_DRIVE);

    start(R"({"driveMapRc": 15, "drives": [{"letter": "C", "serial": 7}]})");
    ULONG current = 0, map = 99;
    // The rc from the file wins over the listed drive C, and the map is cleared from 99 to 0
    // instead of being left as it was.
    EXPECT_EQ(DosQueryCurrentDisk(&current, &map), 15u);
    EXPECT_EQ(map, 0u);
}

TEST_F(MachineFile, ImagePathsAreRelativeToTheFilesFolder) {
    const std::string sub = dir.file("sub");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    harness::writeFile(sub + "/inner.img", std::string(512 * 10, 'q'));
    // inner.img exists only in the subfolder, so it is found only if the path is taken from the
    // machine file's folder, not from the working directory. The second image has its full path
    // spliced into the raw string and must be used as it stands.
    harness::writeFile(sub + "/m.json", R"({"disks": [{"image": "inner.img"}, {"image": ")" + dir.file("disk.img") + R"("}]})");
    setenv("KALVORN_MACHINE", (sub + "/m.json").c_str(), 1);
    platformStart();
    USHORT handle = 0;
    // Disks are named from 1, and the length of 3 counts the terminating zero of "1:".
    EXPECT_EQ(DosPhysicalDisk(INFO_GETIOCTLHANDLE, &handle, 2, "1:", 3), NO_ERROR);
    EXPECT_EQ(DosPhysicalDisk(INFO_GETIOCTLHANDLE, &handle, 2, "2:", 3), NO_ERROR);
}

// ---- Machine files that cannot be used

struct BadMachine {
    // Becomes the last part of the test's name, so it must be unique and made of letters and
    // digits.
    const char* name;
    const char* json;  // nullptr: no file at all; "folder": a folder in its place
    const char* problem;  // "%s" stands for the folder of the file
};

// GoogleTest finds this by overload when it prints a parameter; without it a failure would show
// the raw bytes of the struct.
void PrintTo(const BadMachine& c, std::ostream* os) { *os << c.name; }

// Each problem is the exact text after the path. JSON positions count from 1: the 11 characters of
// NotJson end too early, so the fault is at column 12, and the second comma in "  2,,]" is column
// 5. Array indexes count from 0, so disks[1] is the second disk. A repeated letter is reported as
// a capital even when written small, and 1995 has no 29 February.
const BadMachine BadMachines[] = {
    {"Missing", nullptr, "cannot be read: No such file or directory"},
    {"Folder", "folder", "is not a regular file"},
    {"NotJson", "{\"disks\": [", "not valid JSON near line 1, column 12"},
    {"NotJsonLaterLine", "{\n  \"keys\": [1,\n  2,,]\n}", "not valid JSON near line 3, column 5"},
    {"NotAnObject", "[]", "must hold a JSON object"},
    {"UnknownKey", R"({"disk": []})", "unknown key \"disk\" in the machine"},
    {"DisksNotArray", R"({"disks": {}})", "disks must be an array"},
    {"DiskNotObject", R"({"disks": ["disk.img"]})", "disks[0] must be an object"},
    {"NoImage", R"({"disks": [{"image": "disk.img"}, {"heads": 2}]})", "disks[1] has no \"image\""},
    {"ImageNotText", R"({"disks": [{"image": 5}]})", "disks[0].image must be a string"},
    {"ImageMissing", R"({"disks": [{"image": "disk.img"}, {"image": "gone.img"}]})",
     "disks[1].image %s/gone.img cannot be read: No such file or directory"},
    {"ImageFolder", R"({"disks": [{"image": "."}]})", "disks[0].image %s/. is not a file or block device"},
    {"NegativeHeads", R"({"disks": [{"image": "disk.img", "heads": -1}]})",
     "disks[0].heads must be a whole number from 0 to 65535"},
    {"HeadsAsText", R"({"disks": [{"image": "disk.img", "heads": "16"}]})",
     "disks[0].heads must be a whole number from 0 to 65535"},
    {"SectorSizeZero", R"({"disks": [{"image": "disk.img", "sectorSize": 0}]})",
     "disks[0].sectorSize must be a whole number from 1 to 65536"},
    {"TooManyCylinders", R"({"disks": [{"image": "disk.img", "cylinders": 65536}]})",
     "disks[0].cylinders must be a whole number from 0 to 65535"},
    {"FractionalRc", R"({"disks": [{"image": "disk.img", "openRc": 2.5}]})",
     "disks[0].openRc must be a whole number from 0 to 4294967295"},
    {"UnknownDiskKey", R"({"disks": [{"image": "disk.img", "sectors": 63}]})",
     "unknown key \"sectors\" in disks[0]"},
    {"FaultsNotArray", R"({"disks": [{"image": "disk.img", "faults": {}}]})", "disks[0].faults must be an array"},
    {"FaultOp", R"({"disks": [{"image": "disk.img", "faults": [{"op": "erase"}]}]})",
     "disks[0].faults[0].op must be \"read\", \"write\" or \"both\""},
    {"FaultSectorZero", R"({"disks": [{"image": "disk.img", "faults": [{"op": "read", "sector": 0}]}]})",
     "disks[0].faults[0].sector must be a whole number from 1 to 65535"},
    {"FaultRcZero", R"({"disks": [{"image": "disk.img", "faults": [{"rc": 0}]}]})",
     "disks[0].faults[0].rc must be a whole number from 1 to 4294967295"},
    {"DrivesNotArray", R"({"drives": "C"})", "drives must be an array"},
    {"DriveWithoutLetter", R"({"drives": [{"serial": 1}]})", "drives[0] has no \"letter\""},
    {"DriveLetterTwoLetters", R"({"drives": [{"letter": "CD"}]})", "drives[0].letter must be one letter A to Z"},
    {"DriveLetterTwice", R"({"drives": [{"letter": "C"}, {"letter": "c"}]})", "drives[1].letter C is given twice"},
    {"SerialShape", R"({"drives": [{"letter": "C", "serial": "12-34"}]})",
     "drives[0].serial must be a number or a text \"XXXX-XXXX\" of hexadecimal digits"},
    {"SerialNotHex", R"({"drives": [{"letter": "C", "serial": "12G4-ABCD"}]})",
     "drives[0].serial must be a number or a text \"XXXX-XXXX\" of hexadecimal digits"},
    {"ClockMonth", R"({"clock": "1994-13-01T00:00:00"})", "clock must be a date and time \"YYYY-MM-DDTHH:MM:SS\""},
    {"ClockFebruary", R"({"clock": "1995-02-29T00:00:00"})", "clock must be a date and time \"YYYY-MM-DDTHH:MM:SS\""},
    {"ClockShape", R"({"clock": "1994-12-21 09:05:00"})", "clock must be a date and time \"YYYY-MM-DDTHH:MM:SS\""},
    {"ClockNumber", R"({"clock": 19941221})", "clock must be a string"},
    {"CountryNotObject", R"({"country": 1})", "country must be an object"},
    {"CountrySeparator", R"({"country": {"dateSeparator": "--"}})", "country.dateSeparator must be a single character"},
    {"CountryFormat", R"({"country": {"dateFormat": -2}})",
     "country.dateFormat must be a whole number from 0 to 4294967295"},
    {"KeysNotArray", R"({"keys": "P"})", "keys must be an array"},
    {"KeyTooLarge", R"({"keys": [80, 300]})", "keys[1] must be a whole number from -1 to 255"},
    {"KeyBelowNone", R"({"keys": [-2]})", "keys[0] must be a whole number from -1 to 255"},
    {"HeapCheckText", R"({"heapCheck": "2"})", "heapCheck must be a whole number from -2147483648 to 2147483647"},
};

// Has no start helper like the fixture above, because platformStart ends the process here and must
// run inside the death check.
class BadMachineDeathTest : public testing::TestWithParam<BadMachine> {
protected:
    void TearDown() override { unsetenv("KALVORN_MACHINE"); }
    harness::TempDir dir;
};

TEST_P(BadMachineDeathTest, IsNamedWithItsFaultAndEndsTheRunWith12) {
    const BadMachine& c = GetParam();
    // The image is good, so an entry that names disk.img fails only for the fault it is meant to
    // show.
    harness::writeFile(dir.file("disk.img"), std::string(4096, '\0'));
    const std::string path = dir.file("machine.json");
    // A null json creates nothing, "folder" puts a directory at the path, and other text becomes
    // the file's content.
    if (c.json != nullptr && std::string(c.json) == "folder") {
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    } else if (c.json != nullptr) {
        harness::writeFile(path, c.json);
    }
    setenv("KALVORN_MACHINE", path.c_str(), 1);

    std::string problem = c.problem;
    // The folder is known only at run time, so "%s/gone.img" becomes the full path here. Only the
    // first "%s" is replaced.
    if (const size_t at = problem.find("%s"); at != std::string::npos) problem.replace(at, 2, dir.path());
    const std::string message = "KALVORN Simulated machine " + path + ": " + problem + "\n";
    // The statement runs in a child process, so exit code 12 does not end the test program. The
    // explicit Matcher demands that the whole error output equals the message; a plain string
    // would be taken as a regular expression, where brackets and dots have their own meaning and a
    // partial match is enough.
    EXPECT_EXIT(platformStart(), testing::ExitedWithCode(12), testing::Matcher<const std::string&>(message));
}

// The generator names each case after its entry instead of a running number, so one can be picked
// by name in a filter.
INSTANTIATE_TEST_SUITE_P(Files, BadMachineDeathTest, testing::ValuesIn(BadMachines),
                         [](const testing::TestParamInfo<BadMachine>& info) { return std::string(info.param.name); });

}  // namespace
