#!/usr/bin/env bash
# A nightly backup on a 4 GiB ext4 partition, 12% used, random bytes in its
# free space: a full READUSED stream, then 1% of the used bytes changed (five
# files partly rewritten, two new files). Prints, and writes to
# BUILD_DIR/bench-differential.txt:
#   - the differential through zstd against the bytes restic adds for a
#     second READUSED backup of the same change (goal: at most 0.3x), and
#     against the changed file bytes (goal: at most 2x plus 4 MiB);
#   - READDIFF's time against COMPARE's of the full stream, page-cached and
#     cold (goal: at most 1.1x each);
#   - WRITE of the chain against WRITE of the full stream (goal: 1.1x).
#
#   bench/differential.sh [BUILD_DIR] [RUNS]   (defaults: ./build-bench or ./build, 7)
#
# Needs root (loop device, mount, dropping caches), hyperfine, restic, zstd,
# e2fsprogs, fdisk and about 10 GiB free in BENCH_DIR, else TMPDIR, else /tmp.
set -euo pipefail

# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"

note() { echo "bench: $*" >&2; }

[[ "$runs" =~ ^[0-9]+$ ]] && [ "$runs" -ge 3 ] || fail "RUNS must be a number of at least 3"
[ "$(id -u)" -eq 0 ] || fail "needs root: a loop device, a mount and dropping the caches"
for tool in hyperfine restic zstd mkfs.ext4 losetup sfdisk mount; do
    command -v "$tool" >/dev/null || fail "needs $tool (Debian: hyperfine, restic, zstd, e2fsprogs, mount, fdisk)"
done

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/kalvorn-differential.XXXXXX")
part=""
cleanup() {
    mountpoint -q "$work/mnt" 2>/dev/null && umount "$work/mnt"
    [ -z "$part" ] || losetup -d "$part"
    rm -rf "$work"
}
trap cleanup EXIT
results=$build/bench-differential.txt
: > "$results"
say() { printf '%s\n' "$*" | tee -a "$results"; }

partStart=2048
partSectors=$((4 * 1024 * 2048))  # 4 GiB
img=$work/disk.img
mib=$((1024 * 1024))

note "making a 4 GiB partition in $work"
head -c 64M /dev/urandom > "$work/piece"
truncate -s $(((partStart + partSectors + 2048) * 512)) "$img"
printf 'start=%u, size=%u, type=83\n' "$partStart" "$partSectors" | sfdisk -q "$img" >/dev/null
for _ in $(seq 64); do cat "$work/piece"; done |
    dd of="$img" bs=1M seek=$((partStart * 512)) oflag=seek_bytes conv=notrunc status=none
part=$(losetup -f --show -o $((partStart * 512)) --sizelimit $((partSectors * 512)) "$img")
mkfs.ext4 -q -F -E nodiscard "$part"
mkdir "$work/mnt"
mount "$part" "$work/mnt"
# About 12% of the partition: seven files of 64 MiB and 300 of 128 KiB.
for i in $(seq 7); do head -c 64M /dev/urandom > "$work/mnt/big$i.bin"; done
mkdir "$work/mnt/small"
for i in $(seq 300); do head -c 128K /dev/urandom > "$work/mnt/small/f$i"; done
umount "$work/mnt"
printf '{"disks": [{"image": "%s"}], "keys": [80, 80, 80, 80, 80, 80, 80, 80, 80, 80, 80, 80, 80, 80, 80, 80, 80, 80, 80, 80]}\n' \
    "$img" > "$work/machine.json"
export KALVORN_MACHINE=$work/machine.json
export RESTIC_PASSWORD=bench RESTIC_CACHE_DIR=$work/restic-cache
repo=$work/repo
restic -r "$repo" init -q

note "the full stream"
"$kalvorn" READUSED=2 > "$work/full.kvn" 2>/dev/null
"$kalvorn" READUSED=2 2>/dev/null | restic -r "$repo" backup -q --stdin --stdin-filename part2.kvn
before=$(du -sb "$repo" | cut -f1)

# 1% of the used bytes, about 4.5 MB: five files rewritten in part (100 KiB
# each, in the middle) and two new files of 2 MiB.
mount "$part" "$work/mnt"
for i in 1 2 3 4 5; do
    head -c 100K /dev/urandom | dd of="$work/mnt/big$i.bin" bs=1M seek=$((8 * i)) conv=notrunc status=none
done
head -c 2M /dev/urandom > "$work/mnt/new1.bin"
head -c 2M /dev/urandom > "$work/mnt/new2.bin"
umount "$work/mnt"
changed=$((5 * 100 * 1024 + 4 * mib))

"$kalvorn" READUSED=2 2>/dev/null | restic -r "$repo" backup -q --stdin --stdin-filename part2.kvn
resticAdded=$(($(du -sb "$repo" | cut -f1) - before))
"$kalvorn" READDIFF=2 < "$work/full.kvn" 2>/dev/null > "$work/diff.kvn"
zstd -q -c "$work/diff.kvn" > "$work/diff.kvn.zst"
diffZst=$(stat -c %s "$work/diff.kvn.zst")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
say "full READUSED stream: $(stat -c %s "$work/full.kvn") bytes; changed file bytes: $changed"
say "differential: $(stat -c %s "$work/diff.kvn") bytes, $diffZst through zstd"
say "restic's second READUSED backup added $resticAdded bytes"
say "differential (zstd) / restic's addition: $(ratio "$diffZst" "$resticAdded")x (goal at most 0.3x)"
say "differential (zstd) / (2 x changed + 4 MiB): $(ratio "$diffZst" $((2 * changed + 4 * mib)))x (goal at most 1x)"

median() { hyperfine --runs "$runs" --export-json "$work/h.json" "$@" >/dev/null 2>&1 &&
    python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["median"])' "$work/h.json"; }
drop='sync; echo 3 > /proc/sys/vm/drop_caches'
for cache in page-cached cold; do
    prepare=true
    [ "$cache" = cold ] && prepare=$drop
    diffTime=$(median --prepare "$prepare" "$kalvorn READDIFF=2 < $work/full.kvn > /dev/null 2>&1")
    compareTime=$(median --prepare "$prepare" "$kalvorn COMPARE=2 < $work/full.kvn > /dev/null 2>&1 || true")
    say "$cache: READDIFF ${diffTime}s, COMPARE of the full stream ${compareTime}s: $(ratio "$diffTime" "$compareTime")x (goal at most 1.1x)"
done
cat "$work/full.kvn" "$work/diff.kvn" > "$work/chain.kvn"
chainTime=$(median "$kalvorn WRITE=2 < $work/chain.kvn > /dev/null 2>&1")
fullTime=$(median "$kalvorn WRITE=2 < $work/full.kvn > /dev/null 2>&1")
say "WRITE of the chain ${chainTime}s, of the full stream ${fullTime}s: $(ratio "$chainTime" "$fullTime")x (goal at most 1.1x)"
