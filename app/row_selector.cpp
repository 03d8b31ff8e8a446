/*
 * Resolves the value after a command's keyword to a row of the partition table. selectPartition
 * tries a number first, then a PARTUUID= or LABEL= prefix, then a path with a slash; names go to
 * findNamedRow, which puts each row to rowMatches and insists on exactly one hit. Keywords and
 * prefixes are matched in the upper-cased argument, while names are taken from the typed text at
 * the same offset.
 */
#include "app/row_selector.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "app/dispatcher.h"
#include "common/printable.h"
#include "partitions/host_names.h"
#include "partitions/partition_table.h"
#include "platform/os2.h"

namespace {

enum class NameKind { Path, PartUuid, Label };

bool sameIgnoringCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        const char x = *a >= 'a' && *a <= 'z' ? static_cast<char>(*a - 'a' + 'A') : *a;
        const char y = *b >= 'a' && *b <= 'z' ? static_cast<char>(*b - 'a' + 'A') : *b;
        if (x != y) return false;
    }
    // The loop ends with the shorter text, so both must be at their zero here; "ab" does not equal
    // "abc".
    return *a == *b;
}

// Refuses a number that names no entry; the value is compared whole, so a
// number above 16 bits never folds onto a small partition number.
MAY_END_RUN void checkPartitionNumber(unsigned long number, bool outOfRange) {
    // The flag is tested as well as the value because readKeywordNumber keeps the low 32 bits:
    // 4294967297 arrives as 1 with outOfRange set.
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

bool rowMatches(unsigned number, NameKind kind, const char* value, const char* node) {
    // The buffer is shared by all calls, so a row's names must be used before the next row is
    // looked up.
    static HostNames names;
    findHostNames(number, &names, kind == NameKind::Label);
    switch (kind) {
    case NameKind::Path:
        // An empty node means that the path could not be resolved; without this test it would
        // match a row whose device name is empty.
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
    // The path is resolved once, before the scan. A failed lookup leaves node empty, so no row
    // matches and the run ends with the "No partition matches" message.
    if (kind == NameKind::Path && DosQueryDeviceNode(value, node, sizeof node) != NO_ERROR) node[0] = '\0';
    std::string rows;
    unsigned found = 0;
    unsigned matches = 0;
    // The scan goes on after a first hit, so that an ambiguous name is refused with its rows
    // listed, such as "2, 5", instead of the first one being taken.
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

bool selectPartition(const char* argument, const char* typed, const char* keywordWithEquals, ZeroRow zero,
                     unsigned* number) {
    unsigned long value = 0;
    bool outOfRange = false;
    if (readKeywordNumber(argument, keywordWithEquals, &value, &outOfRange)) {
        // 4294967296 is also cut to 0, so outOfRange must be clear before 0 may stand for all
        // rows.
        if (zero == ZeroRow::MeansAll && value == 0 && !outOfRange) {
            *number = 0;
            return true;
        }
        checkPartitionNumber(value, outOfRange);
        *number = static_cast<unsigned>(value);
        return true;
    }
    const size_t keywordLength = std::strlen(keywordWithEquals);
    // The keyword is compared again because readKeywordNumber also answers false when the keyword
    // fits but no number follows.
    if (std::strncmp(argument, keywordWithEquals, keywordLength) != 0) return false;
    const char* upper = argument + keywordLength;
    const char* asked = typed + keywordLength;
    static const struct {
        const char* prefix;
        NameKind kind;
    } Prefixes[] = {{"PARTUUID=", NameKind::PartUuid}, {"LABEL=", NameKind::Label}};
    for (const auto& p : Prefixes) {
        const size_t length = std::strlen(p.prefix);
        if (std::strncmp(upper, p.prefix, length) == 0) {
            *number = findNamedRow(p.kind, asked + length, asked);
            return true;
        }
    }
    // The prefixes are tried first, so a label that contains a slash is not taken for a path.
    if (std::strchr(asked, '/') == nullptr) return false;
    *number = findNamedRow(NameKind::Path, asked, asked);
    return true;
}
