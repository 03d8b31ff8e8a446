// Chooses the machine: a simulated one from a JSON file, the image files or
// devices of KALVORN_DISKS, or the host's own whole disks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "machine_state.h"

namespace platform {

// Builds the machine description in memory and keeps it in this one global. platformStart clears
// what an earlier run left, then takes the first source that applies: the JSON file named by
// KALVORN_MACHINE, the list in KALVORN_DISKS, or the host's disks. For a JSON file, loadMachine
// reads and parses the text and hands its sections to small converters, which check types, ranges
// and key names as they go. A failed check ends the process through refuseMachine, so the
// converters return no error, and the global is assigned only from a description that passed.
// Disks are converted before mounts, because a mount is checked against the number of disks.
Machine TheMachine;

namespace {

using nlohmann::json;

// Passed to the converters in place of a bare path, so that a refusal deep inside a value can
// still name the file, and resolveImage can find images beside it.
struct MachineFile {
    std::string path;    // as named in the environment, for the messages
    std::string folder;  // image paths are relative to it
};

// Does not return, and the converters rely on that: several of them end in this call where a value
// would otherwise have to be returned, and others go on to use a value only because a bad one
// stopped here. Descriptors must be closed before the call by whoever opened them, as machineText
// and checkImage do.
[[noreturn]] void refuseMachine(const MachineFile& file, const std::string& what) {
    std::fprintf(stderr, "KALVORN Simulated machine %s: %s\n", file.path.c_str(), what.c_str());
    DosExit(ExitMachineRefused);
}

// The object check comes first in the callers, since this walks the value by its keys. Refusing a
// key that is not listed turns a slip such as "head" for "heads" in a disk into a message, where
// it would otherwise leave the default in force unnoticed. A new key must be added both to the
// list at the call and to the code that converts it.
void rejectUnknownKeys(const MachineFile& file, const json& object, const std::string& where,
                       std::initializer_list<const char*> known) {
    for (const auto& item : object.items()) {
        bool found = false;
        for (const char* key : known) found = found || item.key() == key;
        if (!found) refuseMachine(file, "unknown key \"" + item.key() + "\" in " + where);
    }
}

// Both bounds are inclusive, and high may be as large as UINT64_MAX. Fractions and numbers written
// like 3.0 are refused, since the JSON library holds them as floating point and not as integers. A
// negative number fails the sign test before it could be converted to a huge unsigned one.
uint64_t wholeNumber(const MachineFile& file, const json& value, const std::string& name, uint64_t low,
                     uint64_t high) {
    const bool whole = value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
    if (whole) {
        const uint64_t n = value.get<uint64_t>();
        if (n >= low && n <= high) return n;
    }
    refuseMachine(file, name + " must be a whole number from " + std::to_string(low) + " to " + std::to_string(high));
}

// high must not be negative, because it is converted to unsigned for the first comparison.
int64_t signedNumber(const MachineFile& file, const json& value, const std::string& name, int64_t low, int64_t high) {
    // The library keeps large positive numbers as unsigned, and reading one as int64_t would wrap:
    // 18446744073709551615 would become -1 and pass a range of -1 to 255. Comparing it unsigned
    // with high first keeps it out.
    const bool fits = value.is_number_integer() &&
                      !(value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(high));
    if (fits) {
        const int64_t n = value.get<int64_t>();
        if (n >= low && n <= high) return n;
    }
    refuseMachine(file, name + " must be a whole number from " + std::to_string(low) + " to " + std::to_string(high));
}

// Zero is accepted, so a file may state success outright; the upper bound is the largest 32-bit
// value.
APIRET returnCode(const MachineFile& file, const json& value, const std::string& name) {
    return static_cast<APIRET>(wholeNumber(file, value, name, 0, 0xFFFFFFFF));
}

// The result refers to the string inside the parsed JSON and is not a copy, so it may be used only
// while that JSON value lives and is unchanged.
const std::string& text(const MachineFile& file, const json& value, const std::string& name) {
    if (!value.is_string()) refuseMachine(file, name + " must be a string");
    return value.get_ref<const std::string&>();
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Accepts a plain number or the grouped hexadecimal form: "1A2B-3C4D" gives 0x1A2B3C4D.
uint32_t serialNumber(const MachineFile& file, const json& value, const std::string& name) {
    if (value.is_number()) return static_cast<uint32_t>(wholeNumber(file, value, name, 0, 0xFFFFFFFF));
    if (value.is_string()) {
        const std::string& s = value.get_ref<const std::string&>();
        // The length is tested first, so that s[4] exists. The digits are then checked one by one
        // because std::stoul alone would let through a leading blank, a sign or "0x", and would
        // stop quietly at the first character that does not fit.
        bool ok = s.size() == 9 && s[4] == '-';
        for (size_t i = 0; ok && i < s.size(); ++i) ok = i == 4 || isHex(s[i]);
        if (ok) return static_cast<uint32_t>(std::stoul(s.substr(0, 4) + s.substr(5), nullptr, 16));
    }
    refuseMachine(file, name + " must be a number or a text \"XXXX-XXXX\" of hexadecimal digits");
}

// month must be 1 to 12, as it indexes the table; clockValue tests that before it calls. Century
// years are leap years only when divisible by 400: February has 28 days in 1900 and 29 in 2000.
uint16_t daysInMonth(unsigned year, unsigned month) {
    static const uint16_t Days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : Days[month - 1];
}

// 0 Sunday .. 6 Saturday.
UCHAR weekdayOf(int year, unsigned month, unsigned day) {
    static const int Offsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    // January and February count as the end of the year before, so that a leap day falls after
    // them and the year terms need no special case. For 1 January 2000 the year becomes 1999, and
    // 1999 + 499 - 19 + 4 + 0 + 1 = 2484, which leaves 6 when divided by 7: a Saturday.
    if (month < 3) year -= 1;
    return static_cast<UCHAR>((year + year / 4 - year / 100 + year / 400 + Offsets[month - 1] + int(day)) % 7);
}

// Works in two stages: first the shape of the text, then the ranges of its fields. Either failure
// leads to the same message at the end.
DATETIME clockValue(const MachineFile& file, const json& value) {
    const std::string& s = text(file, value, "clock");
    // In this pattern 'd' stands for one decimal digit, and the other characters must appear as
    // they are. The positions given to field() below follow from it and must change with it.
    const char* Shape = "dddd-dd-ddTdd:dd:dd";
    bool ok = s.size() == std::strlen(Shape);
    for (size_t i = 0; ok && i < s.size(); ++i) ok = Shape[i] == 'd' ? (s[i] >= '0' && s[i] <= '9') : s[i] == Shape[i];
    // Called only once the shape has matched, so the substring lies within the text and holds
    // nothing but digits, and std::stoul cannot throw.
    auto field = [&](size_t at, size_t digits) { return static_cast<unsigned>(std::stoul(s.substr(at, digits))); };
    if (ok) {
        const unsigned year = field(0, 4), month = field(5, 2), day = field(8, 2);
        const unsigned hours = field(11, 2), minutes = field(14, 2), seconds = field(17, 2);
        // The month is tested before daysInMonth uses it, so the order of these conditions
        // matters. 2023-02-29 is refused here because that February has 28 days; a seconds value
        // of 60 is refused as well.
        ok = month >= 1 && month <= 12 && day >= 1 && day <= daysInMonth(year, month) && hours < 24 && minutes < 60 &&
             seconds < 60;
        if (ok) {
            DATETIME dt {};
            dt.year = static_cast<USHORT>(year);
            dt.month = static_cast<UCHAR>(month);
            dt.day = static_cast<UCHAR>(day);
            dt.hours = static_cast<UCHAR>(hours);
            dt.minutes = static_cast<UCHAR>(minutes);
            dt.seconds = static_cast<UCHAR>(seconds);
            dt.timezone = -1;  // not known
            dt.weekday = weekdayOf(static_cast<int>(year), month, day);
            return dt;
        }
    }
    refuseMachine(file, "clock must be a date and time \"YYYY-MM-DDTHH:MM:SS\"");
}

// A relative path is taken from the folder of the machine file and not from the current directory,
// so the same file works wherever the program is started. With the folder "/tmp/m", "a.img"
// becomes "/tmp/m/a.img".
std::string resolveImage(const MachineFile& file, const std::string& image) {
    if (!image.empty() && image[0] == '/') return image;
    return file.folder + "/" + image;
}

// Checks that the image can be read, without reading it.
void checkImage(const MachineFile& file, const std::string& path, const std::string& name) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) refuseMachine(file, name + " " + path + " cannot be read: " + std::strerror(errno));
    struct stat st {};
    // Opening for reading succeeds on a directory too, so the type has to be checked on the open
    // descriptor.
    const bool usable = fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
    close(fd);
    if (!usable) refuseMachine(file, name + " " + path + " is not a file or block device");
}

// Each key is optional; one that is left out keeps the value SectorFault starts with.
SectorFault faultValue(const MachineFile& file, const json& value, const std::string& where) {
    if (!value.is_object()) refuseMachine(file, where + " must be an object");
    rejectUnknownKeys(file, value, where, {"op", "cylinder", "head", "sector", "rc", "errorClass"});
    SectorFault f;
    if (value.contains("op")) {
        const std::string& op = text(file, value["op"], where + ".op");
        if (op == "read") {
            f.ops = FaultOnRead;
        } else if (op == "write") {
            f.ops = FaultOnWrite;
        } else if (op == "both") {
            // The operations are bits, so a fault on both is the two joined.
            f.ops = FaultOnRead | FaultOnWrite;
        } else {
            refuseMachine(file, where + ".op must be \"read\", \"write\" or \"both\"");
        }
    }
    if (value.contains("cylinder")) f.cylinder = wholeNumber(file, value["cylinder"], where + ".cylinder", 0, 65535);
    if (value.contains("head")) f.head = wholeNumber(file, value["head"], where + ".head", 0, 65535);
    // Sectors count from 1 within a track, while cylinders and heads count from 0.
    if (value.contains("sector")) f.sector = wholeNumber(file, value["sector"], where + ".sector", 1, 65535);
    // Starts at 1, since 0 is the code for success and would make the fault no fault.
    if (value.contains("rc")) f.rc = wholeNumber(file, value["rc"], where + ".rc", 1, 0xFFFFFFFF);
    if (value.contains("errorClass")) {
        f.errorClass = wholeNumber(file, value["errorClass"], where + ".errorClass", 0, 0xFFFFFFFF);
    }
    return f;
}

// Only "image" is required. The path is worked out here but not opened; loadMachine does that once
// the rest of the file has been accepted.
PhysicalDisk diskValue(const MachineFile& file, const json& value, const std::string& where) {
    if (!value.is_object()) refuseMachine(file, where + " must be an object");
    rejectUnknownKeys(file, value, where,
                      {"image", "cylinders", "heads", "sectorsPerTrack", "sectorSize", "openRc", "geometryRc", "closeRc", "flushRc",
                       "faults", "volumeDevice"});
    if (!value.contains("image")) refuseMachine(file, where + " has no \"image\"");
    const std::string& image = text(file, value["image"], where + ".image");
    if (image.empty()) refuseMachine(file, where + ".image is empty");
    PhysicalDisk disk;
    disk.path = resolveImage(file, image);
    // A key that is absent leaves the optional as it was, which keeps "not given" apart from a
    // given 0: zero is within the range here, unlike for sectorSize below.
    auto geometry = [&](const char* key, std::optional<uint32_t>& field) {
        if (value.contains(key)) field = wholeNumber(file, value[key], where + "." + key, 0, 65535);
    };
    geometry("cylinders", disk.cylinders);
    geometry("heads", disk.heads);
    geometry("sectorsPerTrack", disk.sectorsPerTrack);
    if (value.contains("sectorSize")) {
        disk.sectorSize = static_cast<uint32_t>(wholeNumber(file, value["sectorSize"], where + ".sectorSize", 1, 65536));
    }
    if (value.contains("openRc")) disk.openRc = returnCode(file, value["openRc"], where + ".openRc");
    if (value.contains("geometryRc")) disk.geometryRc = returnCode(file, value["geometryRc"], where + ".geometryRc");
    if (value.contains("closeRc")) disk.closeRc = returnCode(file, value["closeRc"], where + ".closeRc");
    if (value.contains("flushRc")) disk.flushRc = returnCode(file, value["flushRc"], where + ".flushRc");
    if (value.contains("volumeDevice")) {
        if (!value["volumeDevice"].is_boolean()) refuseMachine(file, where + ".volumeDevice must be true or false");
        disk.volumeDevice = value["volumeDevice"].get<bool>();
    }
    if (value.contains("faults")) {
        const json& faults = value["faults"];
        if (!faults.is_array()) refuseMachine(file, where + ".faults must be an array");
        for (size_t i = 0; i < faults.size(); ++i) {
            disk.faults.push_back(faultValue(file, faults[i], where + ".faults[" + std::to_string(i) + "]"));
        }
    }
    return disk;
}

SimulatedDrive driveValue(const MachineFile& file, const json& value, const std::string& where) {
    if (!value.is_object()) refuseMachine(file, where + " must be an object");
    rejectUnknownKeys(file, value, where, {"letter", "serial", "rc"});
    if (!value.contains("letter")) refuseMachine(file, where + " has no \"letter\"");
    const std::string& letter = text(file, value["letter"], where + ".letter");
    const bool oneLetter = letter.size() == 1 && ((letter[0] >= 'A' && letter[0] <= 'Z') ||
                                                  (letter[0] >= 'a' && letter[0] <= 'z'));
    if (!oneLetter) refuseMachine(file, where + ".letter must be one letter A to Z");
    SimulatedDrive drive;
    // Clearing bit 0x20 turns a lower-case ASCII letter into its capital, 'c' (0x63) into 'C'
    // (0x43), and leaves capitals alone. loadMachine compares these letters to find duplicates, so
    // "c" and "C" count as the same drive.
    drive.letter = static_cast<char>(letter[0] & ~0x20);
    if (value.contains("serial")) drive.serial = serialNumber(file, value["serial"], where + ".serial");
    if (value.contains("rc")) drive.rc = returnCode(file, value["rc"], where + ".rc");
    return drive;
}

// diskCount is the number of disks already converted, so the caller must have finished with
// "disks" before it comes here.
SimulatedMount mountValue(const MachineFile& file, const json& value, const std::string& where, size_t diskCount) {
    if (!value.is_object()) refuseMachine(file, where + " must be an object");
    rejectUnknownKeys(file, value, where, {"disk", "start", "sectors", "mountPoint", "readWrite", "heldBy"});
    // A holder need not be mounted; a mount of the disk's own device is.
    const bool held = value.contains("heldBy");
    // "mountPoint" is required only when there is no "heldBy"; the other three are required either
    // way. When both are given, both are kept.
    for (const char* key : {"disk", "start", "sectors", "mountPoint"}) {
        if (held && std::strcmp(key, "mountPoint") == 0) continue;
        if (!value.contains(key)) refuseMachine(file, where + " has no \"" + key + "\"");
    }
    SimulatedMount mount;
    mount.disk = wholeNumber(file, value["disk"], where + ".disk", 1, 0xFFFF);
    // Disks are numbered from 1 here, so with two disks 1 and 2 are accepted; 0 is already refused
    // by the range above.
    if (mount.disk > diskCount) {
        refuseMachine(file, where + ".disk " + std::to_string(mount.disk) + " names no disk of the machine");
    }
    mount.start = wholeNumber(file, value["start"], where + ".start", 0, UINT64_MAX);
    mount.sectors = wholeNumber(file, value["sectors"], where + ".sectors", 1, UINT64_MAX);
    if (held) {
        mount.heldBy = text(file, value["heldBy"], where + ".heldBy");
        // The length is counted in bytes and stays below CCHMAXPATH, which leaves room for a
        // closing zero byte in a buffer of that size.
        if (mount.heldBy.empty() || mount.heldBy.size() >= CCHMAXPATH) {
            refuseMachine(file, where + ".heldBy must be a text of 1 to " + std::to_string(CCHMAXPATH - 1) +
                                    " characters");
        }
    }
    if (value.contains("mountPoint")) {
        mount.mountPoint = text(file, value["mountPoint"], where + ".mountPoint");
        if (mount.mountPoint.empty() || mount.mountPoint.size() >= CCHMAXPATH) {
            refuseMachine(file, where + ".mountPoint must be a text of 1 to " + std::to_string(CCHMAXPATH - 1) +
                                    " characters");
        }
    }
    if (value.contains("readWrite")) {
        if (!value["readWrite"].is_boolean()) refuseMachine(file, where + ".readWrite must be true or false");
        mount.readWrite = value["readWrite"].get<bool>();
    }
    return mount;
}

// An empty text is allowed and means no separator. The length is counted in bytes, so a character
// that takes several bytes in UTF-8 is refused.
std::string separator(const MachineFile& file, const json& value, const std::string& name) {
    const std::string& s = text(file, value, name);
    if (s.size() > 1) refuseMachine(file, name + " must be a single character");
    return s;
}

Machine::Country countryValue(const MachineFile& file, const json& value) {
    if (!value.is_object()) refuseMachine(file, "country must be an object");
    rejectUnknownKeys(file, value, "country", {"dateFormat", "dateSeparator", "timeSeparator"});
    Machine::Country country;
    if (value.contains("dateFormat")) {
        country.dateFormat = static_cast<ULONG>(wholeNumber(file, value["dateFormat"], "country.dateFormat", 0, 0xFFFFFFFF));
    }
    if (value.contains("dateSeparator")) {
        country.dateSeparator = separator(file, value["dateSeparator"], "country.dateSeparator");
    }
    if (value.contains("timeSeparator")) {
        country.timeSeparator = separator(file, value["timeSeparator"], "country.timeSeparator");
    }
    return country;
}

// Line and column of a byte offset, for a parse error a user can find.
std::string positionOf(const std::string& content, size_t byte) {
    unsigned line = 1, column = 1;
    // Written as i + 1 < byte so that a byte of 0 does not wrap below zero. The second test
    // matters when the text ends too early and the reported position lies past its end.
    for (size_t i = 0; i + 1 < byte && i < content.size(); ++i) {
        if (content[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Reads the whole file into memory before any parsing, so that a parse error can be turned into a
// line and column.
std::string machineText(const MachineFile& file) {
    // Without waiting: a FIFO would hold the open until a writer came.
    const int fd = open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) refuseMachine(file, std::string("cannot be read: ") + std::strerror(errno));
    struct stat st {};
    if (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
        close(fd);
        refuseMachine(file, "is not a regular file");
    }
    std::string content;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        // A read broken off by a signal has taken nothing and is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close may change errno before the message is made.
            const int err = errno;
            close(fd);
            refuseMachine(file, std::string("cannot be read: ") + std::strerror(err));
        }
        if (n == 0) break;
        content.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return content;
}

Machine loadMachine(const std::string& path) {
    MachineFile file;
    file.path = path;
    const size_t slash = path.rfind('/');
    // Three cases: "m.json" has no slash and gives ".", "/m.json" gives "/", and "sets/m.json"
    // gives "sets".
    file.folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));

    const std::string content = machineText(file);
    json root;
    try {
        root = json::parse(content);
    } catch (const json::parse_error& e) {
        refuseMachine(file, "not valid JSON near " + positionOf(content, e.byte));
    } catch (const json::out_of_range&) {
        // A number too large for a double, such as 1e400, is well-formed
        // JSON that the library still will not hold.
        refuseMachine(file, "holds a number too large to use");
    } catch (const json::exception& e) {
        refuseMachine(file, std::string("cannot be used: ") + e.what());
    }
    if (!root.is_object()) refuseMachine(file, "must hold a JSON object");
    rejectUnknownKeys(file, root, "the machine",
                      {"diskCountRc", "disks", "driveMapRc", "drives", "mounts", "clock", "country", "keys",
                       "heapCheck"});

    // Filled locally and returned only when complete. Keys absent from the file leave the defaults
    // of Machine in place.
    Machine m;
    m.simulated = true;
    m.machinePath = path;
    if (root.contains("diskCountRc")) m.diskCountRc = returnCode(file, root["diskCountRc"], "diskCountRc");
    if (root.contains("disks")) {
        const json& disks = root["disks"];
        if (!disks.is_array()) refuseMachine(file, "disks must be an array");
        for (size_t i = 0; i < disks.size(); ++i) {
            // The order of the array is kept, since mounts refer to disks by position.
            m.disks.push_back(diskValue(file, disks[i], "disks[" + std::to_string(i) + "]"));
        }
    }
    if (root.contains("driveMapRc")) m.driveMapRc = returnCode(file, root["driveMapRc"], "driveMapRc");
    if (root.contains("drives")) {
        const json& drives = root["drives"];
        if (!drives.is_array()) refuseMachine(file, "drives must be an array");
        for (size_t i = 0; i < drives.size(); ++i) {
            const std::string where = "drives[" + std::to_string(i) + "]";
            SimulatedDrive drive = driveValue(file, drives[i], where);
            // Compares with the drives accepted so far, so the message points at the later of two
            // entries with the same letter.
            for (const SimulatedDrive& other : m.drives) {
                if (other.letter == drive.letter) {
                    refuseMachine(file, where + ".letter " + std::string(1, drive.letter) + " is given twice");
                }
            }
            m.drives.push_back(drive);
        }
    }
    if (root.contains("mounts")) {
        const json& mounts = root["mounts"];
        if (!mounts.is_array()) refuseMachine(file, "mounts must be an array");
        for (size_t i = 0; i < mounts.size(); ++i) {
            // m.disks is complete at this point, wherever "mounts" stands in the file, because the
            // sections are taken in the order of this code and not of the text.
            m.mounts.push_back(mountValue(file, mounts[i], "mounts[" + std::to_string(i) + "]", m.disks.size()));
        }
    }
    if (root.contains("clock")) m.clock = clockValue(file, root["clock"]);
    if (root.contains("country")) m.country = countryValue(file, root["country"]);
    if (root.contains("keys")) {
        const json& keys = root["keys"];
        if (!keys.is_array()) refuseMachine(file, "keys must be an array");
        for (size_t i = 0; i < keys.size(); ++i) {
            // The range includes -1, which is why signedNumber is used here and not wholeNumber.
            m.keys.push_back(static_cast<int>(signedNumber(file, keys[i], "keys[" + std::to_string(i) + "]", -1, 255)));
        }
    }
    if (root.contains("heapCheck")) {
        m.heapCheck = static_cast<int>(signedNumber(file, root["heapCheck"], "heapCheck", INT32_MIN, INT32_MAX));
    }
    // Only after the whole file is known to be good, so that a bad file
    // leaves every disk untouched.
    for (size_t i = 0; i < m.disks.size(); ++i) {
        checkImage(file, m.disks[i].path, "disks[" + std::to_string(i) + "].image");
    }
    return m;
}

// An empty list names no disk; an empty element in a list is refused, since
// leaving it out would give every later disk another number.
std::vector<std::string> splitPaths(const char* list) {
    std::vector<std::string> paths;
    if (*list == '\0') return paths;
    std::string current;
    for (const char* p = list;; ++p) {
        // The end of the text closes an element just as a colon does. So "a.img:" is refused:
        // after the first path an empty element is left, reported at position 2.
        if (*p == ':' || *p == '\0') {
            if (current.empty()) {
                std::fprintf(stderr, "KALVORN KALVORN_DISKS names no disk at position %zu; disks are separated by one ':'\n",
                             paths.size() + 1);
                DosExit(ExitMachineRefused);
            }
            paths.push_back(current);
            current.clear();
            if (*p == '\0') break;
        } else {
            current += *p;
        }
    }
    return paths;
}

}  // namespace

}  // namespace platform

// Drops what a run keeps outside TheMachine, which is itself left alone; platformStart replaces it
// afterwards, so the disk handles are closed while the earlier machine is still in place.
void platformForgetRun() {
    platform::closeAllDiskHandles();
    platform::forgetHostDrives();
    platform::forgetStandardHandles();
    platform::forgetConsoleProgress();
    platform::LastFault = {};
}

// May be called again for another run in the same process, since it resets the earlier run's state
// before it chooses a machine.
void platformStart() {
    // A reader that goes away must give an error code, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    // A stream that reaches the file-size limit must fail its write with a
    // code, so that the run says so, rather than die without a word.
    std::signal(SIGXFSZ, SIG_IGN);
    // Comes before this function opens any file: open hands out the lowest free descriptor, so
    // with 0, 1 or 2 closed at the start a file could otherwise land on a standard stream's
    // number.
    platform::occupyClosedStandardHandles();
    platform::releaseInterrupts();

    platformForgetRun();
    // The loop at the end appends to the disk list, so disks left from an earlier run would stay
    // in front and shift the numbers of the new ones.
    platform::TheMachine = platform::Machine{};

    const char* machineFile = std::getenv("KALVORN_MACHINE");
    // A variable that is set but empty counts as not set. When a machine file is named,
    // KALVORN_DISKS is not looked at.
    if (machineFile != nullptr && *machineFile != '\0') {
        platform::TheMachine = platform::loadMachine(machineFile);
        return;
    }
    const char* diskList = std::getenv("KALVORN_DISKS");
    // Here an empty value differs from an absent one: empty gives a machine without disks, while
    // only an absent variable turns to the host's own disks.
    const std::vector<std::string> paths = diskList != nullptr ? platform::splitPaths(diskList) : platform::hostWholeDisks();
    for (const std::string& path : paths) {
        platform::PhysicalDisk disk;
        // Only the path is filled in; the other fields keep their defaults, and the path is not
        // opened or checked here.
        disk.path = path;
        platform::TheMachine.disks.push_back(disk);
    }
}
