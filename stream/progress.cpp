#include "stream/progress.h"

#include <cstdio>
#include <cstring>

#include "platform/os2.h"
#include "report/formatting.h"

namespace {

constexpr ULONG IntervalMs = 250;

enum class Console { Unknown, Yes, No };
Console console = Console::Unknown;
bool shownOnce = false;
ULONG lastShownMs = 0;

bool onConsole() {
    if (console == Console::Unknown) {
        ULONG type = 0;
        ULONG attribute = 0;
        const bool yes = DosQueryHType(StderrHandle, &type, &attribute) == NO_ERROR && type == HANDTYPE_DEVICE &&
                         (attribute & DAW_CONSOLE) == DAW_CONSOLE;
        console = yes ? Console::Yes : Console::No;
    }
    return console == Console::Yes;
}

}  // namespace

void resetReadProgress() {
    console = Console::Unknown;
    shownOnce = false;
    lastShownMs = 0;
}

void reportReadProgress(uint32_t first, uint32_t count, uint32_t total) {
    if (!onConsole()) return;
    ULONG now = 0;
    DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &now, sizeof now);
    if (shownOnce && now - lastShownMs < IntervalMs) return;
    shownOnce = true;
    lastShownMs = now;

    // Each grouped number lives in the formatter's one area until its next call.
    char firstText[20];
    char lastText[20];
    std::snprintf(firstText, sizeof firstText, "%s", formatGroupedNumber(first));
    std::snprintf(lastText, sizeof lastText, "%s", formatGroupedNumber(count == 0 ? first : first + count - 1));
    char line[96];
    std::snprintf(line, sizeof line, "KALVORN reading sectors %s to %s of %s", firstText, lastText,
                  formatGroupedNumber(total));
    showConsoleProgress(line);
}
