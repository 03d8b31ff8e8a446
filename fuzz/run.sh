#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs them.
#
#   fuzz/run.sh [SECONDS [TARGET...]]  fuzz each target (all by default) for
#                                      SECONDS (default 600), side by side, in its share
#                                      of processes; findings go to build-fuzz/findings
#   fuzz/run.sh check                  every target over its corpus and the kept
#                                      regression inputs, a fixed 2000 runs each (CI)
#   fuzz/run.sh seeds                  make the seeds again and minimise them, with
#                                      what the fuzzers found, into fuzz/corpus
#
# The targets: discovery (partition walk, volume probes, STATUS on fuzzed
# disks), identify (stream input and IDENTIFY on fuzzed standard input),
# compare_write (COMPARE and WRITE of a fuzzed stream; the disks are checked
# against a model of the restore after every input), usage_maps (the FAT,
# exFAT and swap maps of READUSED over a fuzzed partition), xfs_map and
# btrfs_map (the XFS and Btrfs maps over one).
# Run as root on Debian, missing packages are installed first.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
build="$here/build-fuzz"
targets=(discovery identify compare_write usage_maps xfs_map btrfs_map)
packages=(clang libclang-rt-14-dev cmake make pkg-config nlohmann-json3-dev zlib1g-dev libblkid-dev libext2fs-dev ntfs-3g-dev gdisk parted)
packages+=(btrfs-progs)  # mkfs.btrfs makes the seeds of btrfs_map
CHECK_RUNS=2000

declare -A max_len=([discovery]=32768 [identify]=1024 [compare_write]=32768 [usage_maps]=32768 [xfs_map]=32768 [btrfs_map]=65536)
# Processes per target: the walk is the slowest per input, IDENTIFY the fastest.
declare -A workers=([discovery]=3 [identify]=1 [compare_write]=2 [usage_maps]=1 [xfs_map]=1 [btrfs_map]=1)

say() { printf '\n== %s\n' "$*"; }

# shellcheck source=scripts/install_packages.sh
. "$here/scripts/install_packages.sh"

build_targets() {
    say "building the fuzz targets in $build"
    cmake -S "$here" -B "$build" -DKALVORN_FUZZ=ON -DKALVORN_TESTS=OFF -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" -j"$(nproc 2>/dev/null || echo 4)" --target "${targets[@]/#/fuzz_}"
}

fuzzer() { echo "$build/fuzz/fuzz_$1"; }

# check: the kept corpus and regressions, then mutations up to a fixed count.
# New inputs go to a scratch folder, so the corpus in the tree stays as it is.
run_check() {
    local t scratch
    for t in "${targets[@]}"; do
        say "checking $t"
        scratch="$(mktemp -d)"
        "$(fuzzer "$t")" -runs="$CHECK_RUNS" -seed=1 -max_len="${max_len[$t]}" -timeout=10 \
            -artifact_prefix="$scratch/" "$scratch" "fuzz/corpus/$t"
        if compgen -G "tests/regressions/$t/*" >/dev/null; then
            "$(fuzzer "$t")" -timeout=10 tests/regressions/"$t"/*
        fi
        rm -rf "$scratch"
    done
}

# One fuzzer per target, in its share of processes (-fork), all side by side.
run_fuzz() {
    local seconds="$1" t pids=()
    shift
    [ "$#" -gt 0 ] && targets=("$@")
    for t in "${targets[@]}"; do
        mkdir -p "$build/corpus/$t" "$build/findings/$t"
        cp -n "fuzz/corpus/$t"/* "$build/corpus/$t"/ 2>/dev/null || true
        say "fuzzing $t for $seconds s, log in $build/fuzz-$t.log"
        "$(fuzzer "$t")" -fork="${workers[$t]}" -max_total_time="$seconds" -max_len="${max_len[$t]}" -timeout=10 \
            -artifact_prefix="$build/findings/$t/" "$build/corpus/$t" >"$build/fuzz-$t.log" 2>&1 &
        pids+=("$!")
    done
    local failed=0 i
    for i in "${!pids[@]}"; do
        wait "${pids[$i]}" || failed=1
    done
    for t in "${targets[@]}"; do
        say "$t"
        grep -E '^#[0-9]+: cov' "$build/fuzz-$t.log" | tail -1 || true
        ls "$build/findings/$t"
    done
    return "$failed"
}

# seeds: fresh seeds, plus what the fuzzers found, merged down to the inputs
# that reach new edges (not new hit counts), the smallest first; inputs above
# a size per target are left out, so the corpus in the tree stays small.
declare -A keep_len=([discovery]=16384 [identify]=1024 [compare_write]=8000 [usage_maps]=24000 [xfs_map]=24000 [btrfs_map]=48000)

run_seeds() {
    say "building kalvorn for the backups the stream seeds are made of"
    cmake -S "$here" -B "$here/build-fuzz-tools" -DKALVORN_TESTS=OFF >/dev/null
    cmake --build "$here/build-fuzz-tools" -j"$(nproc 2>/dev/null || echo 4)" --target kalvorn
    local work t
    work="$(mktemp -d)"
    python3 fuzz/make_seeds.py "$here/build-fuzz-tools/kalvorn" "$(fuzzer compare_write)" "$work/seeds"
    for t in "${targets[@]}"; do
        say "minimising the corpus of $t"
        mkdir -p "fuzz/corpus/$t" "$build/corpus/$t" "$work/candidates-$t" "$work/merged-$t"
        find "$work/seeds/$t" "fuzz/corpus/$t" "$build/corpus/$t" -type f -size -"$((keep_len[$t] + 1))"c \
            -exec cp {} "$work/candidates-$t"/ \;
        "$(fuzzer "$t")" -merge=1 -use_counters=0 -max_len="${max_len[$t]}" -timeout=10 "$work/merged-$t" \
            "$work/candidates-$t"
        rm -f "fuzz/corpus/$t"/*
        cp "$work/merged-$t"/* "fuzz/corpus/$t"/
        echo "fuzz/corpus/$t: $(ls "fuzz/corpus/$t" | wc -l) inputs, $(du -sb "fuzz/corpus/$t" | cut -f1) bytes"
    done
    rm -rf "$work"
}

install_packages "${packages[@]}"
build_targets
case "${1:-}" in
    check)
        run_check
        ;;
    seeds)
        run_seeds
        ;;
    ''|[0-9]*)
        run_fuzz "${1:-600}" "${@:2}"
        ;;
    *)
        echo "usage: $0 [SECONDS [TARGET...]] | check | seeds" >&2
        exit 2
        ;;
esac
