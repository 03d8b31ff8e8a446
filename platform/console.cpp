// One keystroke from the controlling terminal, never from standard input
// (which carries the stream): raw, without echo, without waiting for Enter,
// and with the terminal's settings put back on every way out.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "machine_state.h"

namespace {

constexpr int NoKey = -1;
constexpr int KeyWithoutCharacter = 0;
constexpr unsigned char Escape = 27;
// The bytes of one escape sequence arrive together; a person does not type
// that fast.
constexpr int SequenceGapMs = 50;
constexpr int MaxSequenceBytes = 32;

const int GuardedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

int consoleFd = -1;
termios savedSettings {};
volatile sig_atomic_t settingsChanged = 0;
struct sigaction previousActions[sizeof GuardedSignals / sizeof GuardedSignals[0]];

void putSettingsBack() {
    if (settingsChanged) {
        tcsetattr(consoleFd, TCSAFLUSH, &savedSettings);
        settingsChanged = 0;
    }
}

void onSignal(int sig) {
    if (settingsChanged) tcsetattr(consoleFd, TCSANOW, &savedSettings);
    settingsChanged = 0;
    signal(sig, SIG_DFL);
    raise(sig);
}

void guardSignals() {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < sizeof GuardedSignals / sizeof GuardedSignals[0]; ++i) {
        sigaction(GuardedSignals[i], &action, &previousActions[i]);
    }
}

void unguardSignals() {
    for (size_t i = 0; i < sizeof GuardedSignals / sizeof GuardedSignals[0]; ++i) {
        sigaction(GuardedSignals[i], &previousActions[i], nullptr);
    }
}

bool byteArrivesSoon(int fd) {
    pollfd p {fd, POLLIN, 0};
    int n;
    do {
        n = poll(&p, 1, SequenceGapMs);
    } while (n < 0 && errno == EINTR);
    return n > 0 && (p.revents & POLLIN) != 0;
}

bool readByte(int fd, unsigned char* byte) {
    ssize_t n;
    do {
        n = read(fd, byte, 1);
    } while (n < 0 && errno == EINTR);
    return n == 1;
}

// Takes the rest of an escape sequence or a multi-byte character off the
// terminal, so that nothing of the key is left for the shell.
void drainFollowingBytes(int fd) {
    unsigned char byte;
    for (int i = 0; i < MaxSequenceBytes && byteArrivesSoon(fd); ++i) {
        if (!readByte(fd, &byte)) break;
    }
}

int readOneKey(int fd) {
    unsigned char byte;
    if (!readByte(fd, &byte)) return NoKey;
    if (byte == Escape) {
        if (!byteArrivesSoon(fd)) return Escape;
        drainFollowingBytes(fd);
        return KeyWithoutCharacter;
    }
    if (byte >= 0xC0) drainFollowingBytes(fd);
    return byte;
}

int hostConsoleKey() {
    const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return NoKey;
    termios settings {};
    if (tcgetattr(fd, &settings) != 0) {
        close(fd);
        return NoKey;
    }
    consoleFd = fd;
    savedSettings = settings;
    guardSignals();
    termios raw = settings;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    settingsChanged = 1;
    // Keys typed before the question was asked are dropped, so that they
    // cannot answer it: the mode changes once all that was printed has gone
    // out, the prompt included, and what came in until then is discarded;
    // the key is read right after. Nothing in between would leave a gap in
    // which the operator's own key could be thrown away.
    int key = NoKey;
    if (tcsetattr(fd, TCSAFLUSH, &raw) == 0) key = readOneKey(fd);
    platform::restoreConsole();
    return key;
}

}  // namespace

namespace platform {

void restoreConsole() {
    if (consoleFd < 0) return;
    putSettingsBack();
    unguardSignals();
    close(consoleFd);
    consoleFd = -1;
}

}  // namespace platform

int readConsoleKey() {
    platform::Machine& m = platform::TheMachine;
    if (m.simulated) return m.nextKey < m.keys.size() ? m.keys[m.nextKey++] : NoKey;
    return hostConsoleKey();
}
