#!/usr/bin/env bash
# Builds KALVORN and either shows it working on a sample disk or runs the tests.
#
#   ./run.sh sample         build, make a sample disk image, run every command on it
#   ./run.sh test           build and run every test
#   ./run.sh test-sanitize  the same, built with AddressSanitizer and UBSan
#   ./run.sh test-builds    every other build type with g++, and a clang++ build, tested
#   ./run.sh fuzz [SECONDS] fuzz every libFuzzer target (fuzz/run.sh tells more)
#
# Run as root on Debian, missing packages are installed first.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$here"

packages=(cmake make g++ pkg-config libgtest-dev nlohmann-json3-dev zlib1g-dev libblkid-dev libext2fs-dev ntfs-3g-dev fdisk gdisk parted e2fsprogs exfatprogs dosfstools mtools ntfs-3g exfat-fuse xfsprogs btrfs-progs mbuffer zstd python3 groff-base man-db time restic borgbackup)
jobs="$(nproc 2>/dev/null || echo 4)"

say() { printf '\n== %s\n' "$*"; }

# shellcheck source=scripts/install_packages.sh
. "$here/scripts/install_packages.sh"

# build DIR [TARGET...] [-- CMAKE-OPTION...]
build() {
    local dir="$1" targets=() options=()
    shift
    while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
        targets+=(--target "$1")
        shift
    done
    [ "$#" -gt 0 ] && shift
    options=("$@")
    say "building in $dir"
    # Our own builds treat warnings as errors; a packager's build need not.
    cmake -S "$here" -B "$here/$dir" -DKALVORN_WERROR=ON "${options[@]}"
    cmake --build "$here/$dir" -j"$jobs" "${targets[@]}"
}

run_tests() {
    local dir="$1"
    shift
    build "$dir" -- "$@"
    say "testing in $dir"
    (cd "$here/$dir" && ctest --output-on-failure -j"$jobs")
}

# Runs one step of the sample, showing the command first; the sample goes on
# past a failed step so every step is seen, and fails at the end. A pipeline
# fails when any of its commands fails, except in a step run with
# step_last, whose first command may be cut off early by design.
failed_steps=()
pipe_option=(-o pipefail)
step_last() {
    pipe_option=()
    step "$@"
    pipe_option=(-o pipefail)
}
step() {
    local description="$1"
    shift
    say "$description"
    printf '$ %s\n' "$*"
    local rc=0
    (cd "$sample" && bash "${pipe_option[@]}" -c "$*") || rc=$?
    if [ "$rc" -eq 0 ]; then
        echo "(exit code 0)"
    else
        echo "(exit code $rc)"
        failed_steps+=("$description")
    fi
}

run_sample() {
    build build kalvorn kalvorn-sample
    sample="$here/build/sample"
    rm -rf "$sample"
    mkdir -p "$sample"
    local kalvorn="$here/build/kalvorn"
    local compress=cat decompress=cat stream=part2.kvn
    if command -v zstd >/dev/null 2>&1; then
        compress="zstd -q"
        decompress="zstd -dcq"
        stream=part2.kvn.zst
    fi

    step "making the sample disk" "'$here/build/tests/kalvorn-sample' disk.img"
    step "the partition table" "KALVORN_DISKS=disk.img '$kalvorn' STATUS"
    step "backing partition 2 up" "KALVORN_DISKS=disk.img '$kalvorn' READ=2 | $compress > $stream"
    # IDENTIFY reads only the stream's header and then stops reading.
    step_last "what the backup holds" "$decompress $stream | KALVORN_DISKS=disk.img '$kalvorn' IDENTIFY"
    step "verifying partition 2 against the backup" \
        "$decompress $stream | KALVORN_DISKS=disk.img '$kalvorn' COMPARE=2"
    # The restore goes onto a copy whose partition 2 has been wiped, through a
    # simulated machine whose keyboard answers P to the confirmation.
    # Partition 2 of the sample disk is sectors 2048 to 43007.
    step "a copy of the disk with partition 2 wiped" \
        "cp disk.img copy.img && dd if=/dev/zero of=copy.img bs=512 seek=2048 count=40960 conv=notrunc status=none"
    step "a simulated machine holding the copy, whose keyboard answers P" \
        "echo '{\"disks\": [{\"image\": \"copy.img\"}], \"keys\": [80]}' > machine.json && cat machine.json"
    step "restoring partition 2 onto the copy" \
        "$decompress $stream | KALVORN_MACHINE=machine.json '$kalvorn' WRITE=2"
    step "the copy equals the original again" "cmp disk.img copy.img"
    # Only the tracks the FAT uses go into this stream; the rest of the
    # partition is named by free ranges, which COMPARE holds and WRITE leaves.
    step "backing partition 2 up, only the sectors in use" \
        "KALVORN_DISKS=disk.img '$kalvorn' READUSED=2 | $compress > used-$stream"
    step "verifying partition 2 against that backup" \
        "$decompress used-$stream | KALVORN_DISKS=disk.img '$kalvorn' COMPARE=2"

    if [ "${#failed_steps[@]}" -ne 0 ]; then
        printf '\nrun.sh: these sample steps failed:\n' >&2
        printf '  %s\n' "${failed_steps[@]}" >&2
        exit 1
    fi
    say "sample done; the files are in $sample"
}

case "${1:-}" in
    sample)
        install_packages "${packages[@]}"
        run_sample
        ;;
    test)
        install_packages "${packages[@]}"
        run_tests build
        ;;
    test-sanitize)
        install_packages "${packages[@]}"
        run_tests build-sanitize -DKALVORN_SANITIZE=ON
        ;;
    test-builds)
        install_packages "${packages[@]}" clang
        run_tests build-debug -DCMAKE_BUILD_TYPE=Debug
        run_tests build-release -DCMAKE_BUILD_TYPE=Release
        run_tests build-clang -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++
        ;;
    fuzz)
        exec "$here/fuzz/run.sh" "${@:2}"
        ;;
    *)
        echo "usage: $0 sample|test|test-sanitize|test-builds|fuzz" >&2
        exit 2
        ;;
esac
