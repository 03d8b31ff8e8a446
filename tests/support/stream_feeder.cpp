#include "tests/support/stream_feeder.h"

namespace harness {

namespace {

constexpr const char* StreamDriver = R"PY(
import os, signal, subprocess, sys
kalvorn, machine, argument, streamFile, waitFor, action, restFile = sys.argv[1:8]
child = subprocess.Popen([kalvorn, argument], stdin=subprocess.PIPE, stderr=subprocess.PIPE,
                         stdout=subprocess.DEVNULL, env=dict(os.environ, KALVORN_MACHINE=machine))
child.stdin.write(open(streamFile, "rb").read())
child.stdin.flush()
said = b""
while waitFor.encode() not in said:
    byte = child.stderr.read(1)
    if not byte:
        break
    said += byte
if action.startswith("SIG"):
    os.kill(child.pid, getattr(signal, action))
else:
    subprocess.run(["/bin/sh", "-c", action], check=True)
    try:
        child.stdin.write(open(restFile, "rb").read())
        child.stdin.close()
    except BrokenPipeError:
        pass
said += child.stderr.read()
try:
    child.stdin.close()
except BrokenPipeError:
    pass
code = child.wait()
sys.stdout.buffer.write(said)
sys.exit(code if code >= 0 else 128 - code)
)PY";

}  // namespace

RunResult feedWhileActing(const std::string& machineFile, const std::string& argument, const std::string& firstFile,
                          const std::string& waitFor, const std::string& action, const std::string& restFile) {
    return runShell("python3 -c " + shellQuoted(StreamDriver) + " " + shellQuoted(kalvornPath()) + " " +
                    shellQuoted(machineFile) + " " + shellQuoted(argument) + " " + shellQuoted(firstFile) + " " +
                    shellQuoted(waitFor) + " " + shellQuoted(action) + " " + shellQuoted(restFile));
}

}  // namespace harness
