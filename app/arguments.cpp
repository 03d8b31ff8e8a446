/*
 * Turns the text after a command's keyword into a partition or disk number. Both selectors first
 * let readKeywordNumber try the value as a number, and only when that fails treat it as a name,
 * which they look for row by row in ThePartitionTable or TheDiskTable; discovery must therefore
 * have filled those tables. Keywords are compared in the upper-cased argument, while names are
 * taken at the same offset from the text as typed. A false result means the argument is not this
 * command, so the caller may try the next keyword; a number or name that fits no row ends the run.
 */
#include "app/arguments.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/printable.h"
#include "disk/disk_table.h"
#include "partitions/host_names.h"
#include "partitions/partition_table.h"
#include "platform/os2.h"

namespace {

bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

enum class NameKind { Path, PartUuid, Label };

bool sameIgnoringCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        const char x = *a >= 'a' && *a <= 'z' ? static_cast<char>(*a - 'a' + 'A') : *a;
        const char y = *b >= 'a' && *b <= 'z' ? static_cast<char>(*b - 'a' + 'A') : *b;
        if (x != y) return false;
    }
    // The loop stops at the first end, so the texts are equal only if both end here: "AB" against
    // "ABC" compares zero with 'C' and fails.
    return *a == *b;
}

// Refuses a number that names no entry; the value is compared whole, so a
// number above 16 bits never folds onto a small partition number.
MAY_END_RUN void checkPartitionNumber(unsigned long number, bool outOfRange) {
    // The flag counts apart from the value, which keeps only the low 32 bits: 4294967297 arrives
    // as 1 and would otherwise select partition 1.
    if (outOfRange || number < 1 || number > ThePartitionTable.count) {
        std::fprintf(stderr, "\nKALVORN Specified partition number does not exist");
        endProcess(ExitFatal);
    }
}

// What the operator asked for, as typed, with its control bytes shown as '?'.
std::string askedText(const char* typed) {
    std::string text;
    for (const char* p = typed; *p != '\0'; ++p) text += printableByte(*p);
    return text;
}

// Compares `node` for a path and `value` for the other kinds. An empty host name never matches, so
// LABEL= with nothing after it finds no row. The static buffer is refilled for each row, so no
// pointer into it may be kept across calls.
bool rowMatches(unsigned number, NameKind kind, const char* value, const char* node) {
    static HostNames names;
    findHostNames(number, &names, kind == NameKind::Label);
    switch (kind) {
    case NameKind::Path:
        // Without the first test, a failed lookup, which leaves `node` empty, would match a row
        // whose device name is empty too.
        return node[0] != '\0' && std::strcmp(names.device, node) == 0;
    case NameKind::PartUuid:
        return names.partUuid[0] != '\0' && sameIgnoringCase(names.partUuid, value);
    case NameKind::Label:
    default:
        return names.hasFileSystem && names.label[0] != '\0' && std::strcmp(names.label, value) == 0;
    }
}

// The one row that `asked` names, or the run ends.
MAY_END_RUN unsigned findNamedRow(NameKind kind, const char* value, const char* asked) {
    char node[CCHMAXPATH] = {};
    // The path is resolved once, before the rows are gone through. A failed lookup isn't an error
    // of its own: it leaves no row to match and ends in the "No partition matches" message.
    if (kind == NameKind::Path && DosQueryDeviceNode(value, node, sizeof node) != NO_ERROR) node[0] = '\0';
    std::string rows;
    unsigned found = 0;
    unsigned matches = 0;
    // The loop doesn't stop at the first match, because a second one makes the name ambiguous. A
    // label on partitions 2 and 5 gives matches = 2 and the list "2, 5", and the run is refused.
    for (unsigned number = 1; number <= ThePartitionTable.count; ++number) {
        if (!rowMatches(number, kind, value, node)) continue;
        rows += (matches == 0 ? "" : ", ") + std::to_string(number);
        found = number;
        ++matches;
    }
    if (matches == 1) return found;
    if (matches == 0) {
        std::fprintf(stderr, "KALVORN No partition matches %s\n", askedText(asked).c_str());
    } else {
        std::fprintf(stderr, "KALVORN More than one partition matches %s: %s\n", askedText(asked).c_str(),
                     rows.c_str());
    }
    endProcess(ExitFatal);
}

}  // namespace

// Skips white space, takes one optional sign, then digits up to the first other character; what
// follows them is ignored, so "READ=4x" gives 4. The outputs are written only on success.
bool readKeywordNumber(const char* argument, const char* keywordWithEquals, unsigned long* value, bool* outOfRange) {
    const size_t keywordLength = std::strlen(keywordWithEquals);
    if (std::strncmp(argument, keywordWithEquals, keywordLength) != 0) return false;
    const char* p = argument + keywordLength;
    while (isWhiteSpace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (*p < '0' || *p > '9') return false;
    uint64_t magnitude = 0;
    bool tooLarge = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Once past 32 bits the remaining digits are passed over without adding them. The
        // magnitude thus stays at or below 42949672959, and even a very long number cannot
        // overflow the 64 bits.
        if (!tooLarge) {
            magnitude = magnitude * 10 + static_cast<uint64_t>(*p - '0');
            if (magnitude > 0xFFFFFFFFull) tooLarge = true;
        }
    }
    *outOfRange = tooLarge;
    // "-1" becomes 0 - 1 = 4294967295 without being flagged too large, so it is left to the
    // callers' comparison with the table's count to refuse it.
    const uint32_t low = static_cast<uint32_t>(magnitude);
    *value = negative ? static_cast<uint32_t>(0u - low) : low;
    return true;
}

bool selectPartition(const char* argument, const char* typed, const char* keywordWithEquals, ZeroRow zero,
                     unsigned* number) {
    unsigned long value = 0;
    bool outOfRange = false;
    if (readKeywordNumber(argument, keywordWithEquals, &value, &outOfRange)) {
        // 4294967296 has low bits of 0, so without the range flag it would pass for "all rows".
        if (zero == ZeroRow::MeansAll && value == 0 && !outOfRange) {
            *number = 0;
            return true;
        }
        checkPartitionNumber(value, outOfRange);
        *number = static_cast<unsigned>(value);
        return true;
    }
    // readKeywordNumber also answers false for the right keyword without a digit, so the keyword
    // is tested again before the value is taken as a name.
    const size_t keywordLength = std::strlen(keywordWithEquals);
    if (std::strncmp(argument, keywordWithEquals, keywordLength) != 0) return false;
    const char* upper = argument + keywordLength;
    const char* asked = typed + keywordLength;
    static const struct {
        const char* prefix;
        NameKind kind;
    } Prefixes[] = {{"PARTUUID=", NameKind::PartUuid}, {"LABEL=", NameKind::Label}};
    // The prefixes are tried before the search for '/', so LABEL=a/b is a label and not a path.
    // The prefix is matched in the upper-cased text, the name after it is passed on as typed, and
    // the whole value goes along for the messages.
    for (const auto& p : Prefixes) {
        const size_t length = std::strlen(p.prefix);
        if (std::strncmp(upper, p.prefix, length) == 0) {
            *number = findNamedRow(p.kind, asked + length, asked);
            return true;
        }
    }
    if (std::strchr(asked, '/') == nullptr) return false;
    *number = findNamedRow(NameKind::Path, asked, asked);
    return true;
}

namespace {

// Whether `asked` names the disk found under `diskPath`: that very path, or
// the same block device by another of its names.
bool pathNamesDisk(const char* asked, const char* askedNode, const char* diskPath) {
    // Comparing the texts first lets a disk be named by its own path even when the device node
    // lookup failed.
    if (std::strcmp(asked, diskPath) == 0) return true;
    if (askedNode[0] == '\0') return false;
    char diskNode[CCHMAXPATH] = {};
    return DosQueryDeviceNode(diskPath, diskNode, sizeof diskNode) == NO_ERROR && std::strcmp(diskNode, askedNode) == 0;
}

}  // namespace

bool selectDisk(const char* argument, const char* typed, const char* keywordWithEquals, unsigned* number) {
    unsigned long value = 0;
    bool outOfRange = false;
    if (readKeywordNumber(argument, keywordWithEquals, &value, &outOfRange)) {
        if (outOfRange || value < 1 || value > TheDiskTable.count) {
            std::fprintf(stderr, "KALVORN Specified disk number does not exist\n");
            endProcess(ExitFatal);
        }
        *number = static_cast<unsigned>(value);
        return true;
    }
    const size_t keywordLength = std::strlen(keywordWithEquals);
    if (std::strncmp(argument, keywordWithEquals, keywordLength) != 0) return false;
    const char* asked = typed + keywordLength;
    if (std::strchr(asked, '/') == nullptr) return false;
    char askedNode[CCHMAXPATH] = {};
    // A failed lookup still leaves the plain comparison of paths in pathNamesDisk.
    if (DosQueryDeviceNode(asked, askedNode, sizeof askedNode) != NO_ERROR) askedNode[0] = '\0';
    for (unsigned d = 0; d < TheDiskTable.count; ++d) {
        char diskPath[CCHMAXPATH] = {};
        const unsigned diskNumber = TheDiskTable.disks[d].number;
        // A disk whose path cannot be had is passed over, so the others can still match. Unlike
        // findNamedRow, the first match wins.
        if (DosQueryPhysicalDiskPath(diskNumber, diskPath, sizeof diskPath) != NO_ERROR) continue;
        if (pathNamesDisk(asked, askedNode, diskPath)) {
            *number = diskNumber;
            return true;
        }
    }
    std::fprintf(stderr, "KALVORN No disk matches %s\n", askedText(asked).c_str());
    endProcess(ExitFatal);
}
