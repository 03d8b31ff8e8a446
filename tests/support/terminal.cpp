/*
 * Runs a shell command on a pseudo-terminal through an inline Python driver, which answers one
 * prompt with a key and hands back the output and exit status.
 */
#include "tests/support/terminal.h"

namespace harness {

namespace {

// The key waits until the prompt has appeared and the program has left canonical mode. On Linux,
// reading the pty after the child closes it raises OSError, which ends the loop normally. Death by
// signal 9 becomes -9, seen by the shell as 247.
constexpr const char* PtyDriver = R"PY(
import os, pty, select, subprocess, sys, termios, time
command, key, wait_for, before_key = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode(), sys.argv[4]
pid, fd = pty.fork()
if pid == 0:
    os.execv("/bin/sh", ["/bin/sh", "-c", command])
shown = b""
answered = not key
deadline = time.time() + 120
while time.time() < deadline:
    if not answered and wait_for in shown:
        # A key typed before the program asks is dropped by design.
        while time.time() < deadline and termios.tcgetattr(fd)[3] & termios.ICANON:
            time.sleep(0.01)
        if before_key:
            subprocess.run(["/bin/sh", "-c", before_key], check=True)
        os.write(fd, key)
        answered = True
    ready, _, _ = select.select([fd], [], [], 0.1)
    if ready:
        try:
            data = os.read(fd, 65536)
        except OSError:
            break
        if not data:
            break
        shown += data
_, status = os.waitpid(pid, 0)
sys.stdout.buffer.write(shown)
sys.exit(os.waitstatus_to_exitcode(status))
)PY";


}  // namespace

// Standard output and error arrive merged, since both are the terminal. With an empty key nothing
// is typed and beforeKey never runs.
RunResult runOnTerminal(const std::string& command, const std::string& key, const std::string& waitFor,
                        const std::string& beforeKey) {
    return runShell("python3 -c " + shellQuoted(PtyDriver) + " " + shellQuoted(command) + " " + shellQuoted(key) + " " +
                    shellQuoted(waitFor) + " " + shellQuoted(beforeKey));
}

}  // namespace harness
