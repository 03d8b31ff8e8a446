#include "stream/progress.h"

#include <cstdio>
#include <cstring>

#include "platform/os2.h"
#include "report/formatting.h"

namespace {

// Ten lines a second at most: enough to watch, and a terminal over a slow
// link is never the bottleneck.
constexpr ULONG IntervalMs = 100;
constexpr uint64_t SectorBytes = 512;
constexpr double BytesPerMebibyte = 1024.0 * 1024.0;

enum class Console { Unknown, Yes, No };

struct ProgressState {
    Console console = Console::Unknown;
    bool started = false;
    bool shownOnce = false;
    ULONG startMs = 0;
    ULONG lastShownMs = 0;
    uint64_t startSector = 0;  // where this run's count of moved sectors begins
};
ProgressState state;

bool onConsole() {
    if (state.console == Console::Unknown) {
        ULONG type = 0;
        ULONG attribute = 0;
        // Asked once and kept, since this runs for every record. A failed query counts as no
        // console.
        const bool yes = DosQueryHType(StderrHandle, &type, &attribute) == NO_ERROR && type == HANDTYPE_DEVICE &&
                         (attribute & DAW_CONSOLE) == DAW_CONSOLE;
        state.console = yes ? Console::Yes : Console::No;
    }
    return state.console == Console::Yes;
}

ULONG nowMs() {
    ULONG now = 0;
    DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &now, sizeof now);
    return now;
}

// ", 12.5 MiB/s, 3:07 left", or nothing until some sectors have moved in
// some measurable time.
void appendRate(char* line, size_t size, uint64_t first, uint64_t total, ULONG now) {
    const ULONG elapsedMs = now - state.startMs;
    if (elapsedMs == 0 || first <= state.startSector) return;
    const double bytesPerSecond = static_cast<double>(first - state.startSector) * SectorBytes * 1000.0 / elapsedMs;
    const uint64_t remaining = total > first ? total - first : 0;
    const auto secondsLeft = static_cast<uint64_t>(static_cast<double>(remaining) * SectorBytes / bytesPerSecond + 0.5);
    char left[32];
    if (secondsLeft >= 3600) {
        std::snprintf(left, sizeof left, "%llu:%02u:%02u", static_cast<unsigned long long>(secondsLeft / 3600),
                      static_cast<unsigned>(secondsLeft / 60 % 60), static_cast<unsigned>(secondsLeft % 60));
    } else {
        std::snprintf(left, sizeof left, "%u:%02u", static_cast<unsigned>(secondsLeft / 60),
                      static_cast<unsigned>(secondsLeft % 60));
    }
    const size_t used = std::strlen(line);
    std::snprintf(line + used, size - used, ", %.1f MiB/s, %s left", bytesPerSecond / BytesPerMebibyte, left);
}

void showLine(const char* verb, uint64_t first, uint64_t count, uint64_t total) {
    const ULONG now = nowMs();
    if (!state.started) {
        state.started = true;
        state.startMs = now;
        state.startSector = first;
    }
    if (state.shownOnce && now - state.lastShownMs < IntervalMs) return;
    state.shownOnce = true;
    state.lastShownMs = now;

    // A crafted wide free range may count up to 2^64 - 1 sectors: its last
    // sector saturates rather than wrapping below its first.
    const uint64_t last = count == 0 ? first : (count - 1 > UINT64_MAX - first ? UINT64_MAX : first + count - 1);
    const unsigned percent = total == 0 || last >= total ? 100u : static_cast<unsigned>((last + 1) * 100 / total);
    // Each grouped number lives in the formatter's one area until its next call.
    char firstText[20];
    char lastText[20];
    std::snprintf(firstText, sizeof firstText, "%s", formatGroupedNumber(static_cast<double>(first)));
    std::snprintf(lastText, sizeof lastText, "%s", formatGroupedNumber(static_cast<double>(last)));
    char line[160];
    std::snprintf(line, sizeof line, "KALVORN %s sectors %s to %s of %s, %u%%", verb, firstText, lastText,
                  formatGroupedNumber(static_cast<double>(total)), percent);
    appendRate(line, sizeof line, first, total, now);
    showConsoleProgress(line);
}

}  // namespace

void resetReadProgress() { state = ProgressState{}; }

void reportReadProgress(uint64_t first, uint64_t count, uint64_t total) {
    if (onConsole()) showLine("reading", first, count, total);
}

bool reportWriteProgress(uint64_t first, uint64_t count, uint64_t total) {
    if (!onConsole()) return false;
    showLine("writing", first, count, total);
    return true;
}
