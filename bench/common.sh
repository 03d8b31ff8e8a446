# Sourced by the benchmark scripts: the build to time (BUILD_DIR, else
# ./build-bench, else ./build), the number of runs, and how they stop.
# shellcheck shell=bash
here=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -ge 1 ]; then
    build=$(cd "$1" && pwd)
elif [ -x "$here/build-bench/kalvorn" ]; then
    build=$here/build-bench
else
    build=$here/build
fi
runs=${2:-7}
kalvorn=$build/kalvorn

fail() { echo "bench: $*" >&2; exit 2; }

[ -x "$kalvorn" ] || fail "$kalvorn is not built (cmake -S $here -B $build && cmake --build $build)"
