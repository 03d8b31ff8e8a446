/*
 * Runs kalvorn under an embedded Python program, so that a test can signal it or change its
 * surroundings at a known point in its input. The Python program owns the child process and its
 * pipes, while the C++ side only passes the arguments through the shell. What kalvorn said on
 * standard error comes back as that program's standard output.
 */
#include "tests/support/stream_feeder.h"

namespace harness {

namespace {

// A thread drains standard error meanwhile, since a full pipe would block kalvorn. After a signal,
// standard input stays open until the child has ended, so that no end of file competes with the
// signal. Popen reports death by signal as a negative code: SIGINT gives -2, and the script exits
// with 128 + 2 = 130.
constexpr const char* StreamDriver = R"PY(
import fcntl, os, signal, struct, subprocess, sys, termios, threading, time
kalvorn, command, machine, firstFile, waitFor, action, restFile = sys.argv[1:8]
child = subprocess.Popen([kalvorn, command], stdin=subprocess.PIPE, stderr=subprocess.PIPE,
                         stdout=subprocess.DEVNULL, env=dict(os.environ, KALVORN_MACHINE=machine))
said = bytearray()
def collect():
    while True:
        byte = child.stderr.read(1)
        if not byte:
            return
        said.extend(byte)
collector = threading.Thread(target=collect)
collector.start()
def waitsForInput():
    if struct.unpack("i", fcntl.ioctl(child.stdin.fileno(), termios.FIONREAD, b"\0\0\0\0"))[0] != 0:
        return False
    # The system call it waits in, read (0) of standard input (0); where
    # that is not shown, the kernel function it sleeps in.
    try:
        with open("/proc/%d/syscall" % child.pid) as f:
            return f.read().startswith("0 0x0 ")
    except OSError:
        pass
    try:
        with open("/proc/%d/wchan" % child.pid) as f:
            return "pipe_read" in f.read()
    except OSError:
        return False
child.stdin.write(open(firstFile, "rb").read())
child.stdin.flush()
# A run that never gets there is sent the action all the same after a
# minute, and its test fails on what it said rather than hanging.
deadline = time.monotonic() + 60
while child.poll() is None and time.monotonic() < deadline and not (
        waitFor.encode() in said if waitFor else waitsForInput()):
    time.sleep(0.01)
if action.startswith("SIG"):
    os.kill(child.pid, getattr(signal, action))
else:
    subprocess.run(["/bin/sh", "-c", action], check=True)
    try:
        child.stdin.write(open(restFile, "rb").read())
        child.stdin.close()
    except BrokenPipeError:
        pass
code = child.wait()
collector.join()
try:
    child.stdin.close()
except BrokenPipeError:
    pass
sys.stdout.buffer.write(bytes(said))
sys.exit(code if code >= 0 else 128 - code)
)PY";

}  // namespace

RunResult feedWhileActing(const std::string& machineFile, const std::string& argument, const std::string& firstFile,
                          const std::string& waitFor, const std::string& action, const std::string& restFile) {
    // The order must match the script's unpacking of sys.argv[1:8]. An empty waitFor or restFile
    // must still arrive as a word of its own, or the unpacking fails.
    return runShell("python3 -c " + shellQuoted(StreamDriver) + " " + shellQuoted(kalvornPath()) + " " +
                    shellQuoted(argument) + " " + shellQuoted(machineFile) + " " + shellQuoted(firstFile) + " " +
                    shellQuoted(waitFor) + " " + shellQuoted(action) + " " + shellQuoted(restFile));
}

}  // namespace harness
