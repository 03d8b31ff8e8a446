#!/usr/bin/env bash
# READUSED on a 4 GiB ext4, NTFS, XFS and Btrfs partition, each about a
# tenth used and with random bytes in its free space, against partclone's
# image of the same partition (Btrfs's both through the same zstd, as a
# backup is stored): the bytes each sends to standard output, and the time
# each takes from the page cache and from a cold cache (caches dropped before
# every run). Prints medians with their spread and writes them to
# BUILD_DIR/bench-readused.txt.
#
#   bench/readused.sh [BUILD_DIR] [RUNS]      (defaults: ./build-bench or ./build, 7)
#   BENCH_FS="xfs" bench/readused.sh           only the file systems named (ext4 ntfs xfs btrfs)
#
# Needs root (loop devices, mounts, dropping caches), hyperfine, partclone,
# e2fsprogs, ntfs-3g, xfsprogs, btrfs-progs, zstd, fdisk, python3, a C compiler and about 9 GiB free in the work folder
# (BENCH_DIR, else TMPDIR, else /tmp).
set -euo pipefail

# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"

note() { echo "bench: $*" >&2; }

[[ "$runs" =~ ^[0-9]+$ ]] && [ "$runs" -ge 5 ] || fail "RUNS must be a number of at least 5"
[ "$(id -u)" -eq 0 ] || fail "needs root: loop devices, mounts and dropping the caches"
for tool in hyperfine partclone.ext4 partclone.ntfs partclone.xfs partclone.btrfs mkfs.ext4 mkntfs ntfs-3g mkfs.xfs mkfs.btrfs zstd losetup sfdisk \
    python3 mount; do
    command -v "$tool" >/dev/null ||
        fail "needs $tool (Debian: hyperfine, partclone, e2fsprogs, ntfs-3g, xfsprogs, btrfs-progs, zstd, mount, fdisk, python3)"
done

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/kalvorn-readused.XXXXXX")
loop=""
part=""
pairLoop=""
cleanup() {
    mountpoint -q "$work/mnt" 2>/dev/null && umount "$work/mnt"
    [ -z "$part" ] || losetup -d "$part"
    [ -z "$loop" ] || losetup -d "$loop"
    [ -z "$pairLoop" ] || losetup -d "$pairLoop"
    rm -rf "$work"
}
trap cleanup EXIT
results=$build/bench-readused.txt
: > "$results"
say() { printf '%s\n' "$*" | tee -a "$results"; }

partStart=2048
partSectors=$((4 * 1024 * 2048))  # 4 GiB
img=$work/disk.img

# The image: an MBR with one partition whose every byte is first made
# random (a 64 MiB random piece over and over), as a used disk's free space
# holds what deleted files left.
note "making a 4 GiB partition in $work"
head -c 64M /dev/urandom > "$work/piece"
truncate -s $(((partStart + partSectors + 2048) * 512)) "$img"
printf 'start=%u, size=%u, type=83\n' "$partStart" "$partSectors" | sfdisk -q "$img" >/dev/null
for _ in $(seq 64); do cat "$work/piece"; done |
    dd of="$img" bs=1M seek=$((partStart * 512)) oflag=seek_bytes conv=notrunc status=none
# KALVORN reads the whole disk; the file system is made on, and partclone
# reads, a loop device of the partition alone (partition nodes need udev).
loop=$(losetup -f --show "$img")
part=$(losetup -f --show -o $((partStart * 512)) --sizelimit $((partSectors * 512)) "$img")
mkdir "$work/mnt"

# About a tenth of the partition in files: six of 64 MiB, and 1500 of 1 to
# 64 KiB in 30 folders (410 MiB in all).
fill() {
    for i in 1 2 3 4 5 6; do cp "$work/piece" "$work/mnt/big$i"; done
    python3 - "$work/mnt" <<'EOF'
import os, random, sys
random.seed(1)
for d in range(30):
    folder = os.path.join(sys.argv[1], "folder%02d" % d)
    os.mkdir(folder)
    for f in range(50):
        with open(os.path.join(folder, "file%02d" % f), "wb") as out:
            out.write(os.urandom(random.randint(1024, 65536)))
EOF
    sync
    usedMiB=$(df -m --output=used "$work/mnt" | tail -1 | tr -d ' ')
}

# From hyperfine's JSON: KALVORN's median and spread, partclone's, and the
# ratio of the medians.
figures() {  # json
    python3 - "$1" <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
k, p = r[0], r[1]
print("%.3f %.3f-%.3f %.3f %.3f-%.3f %.2f" % (k["median"], k["min"], k["max"], p["median"], p["min"], p["max"],
                                              k["median"] / p["median"]))
EOF
}

# partclone's progress thread sleeps two seconds at a time and partclone
# waits for it before it exits, so its time is rounded up to a step of two
# seconds after the copy has ended. Beside the time to the exit, each
# command's time to the last byte of its output is taken: a reader notes
# when it got the last byte (as fast a reader as cat), counted from the
# shell's start of the command.
cat > "$work/lastbyte.c" <<'EOF'
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>
static char buffer[1 << 20];
int main(int argc, char** argv) {
    const double start = argc > 1 ? atof(argv[1]) : 0;
    double last = start;
    struct timespec now;
    while (read(0, buffer, sizeof buffer) > 0) {
        clock_gettime(CLOCK_REALTIME, &now);
        last = now.tv_sec + now.tv_nsec / 1e9;
    }
    printf("%.4f\n", last - start);
    return 0;
}
EOF
"${CC:-cc}" -O2 -o "$work/lastbyte" "$work/lastbyte.c" || fail "cannot build the last-byte reader (needs a C compiler)"
lastbyte() {  # cold or page-cached, command...
    local cache=$1
    shift
    local r command times=()
    for r in $(seq $((runs + 1))); do
        for command in "$@"; do
            [ "$cache" != cold ] || { sync; echo 3 > /proc/sys/vm/drop_caches; }
            times+=("$(bash -o pipefail -c "start=\$EPOCHREALTIME; $command | $work/lastbyte \$start")")
        done
    done
    # The first round is not counted; the commands' runs alternate.
    python3 - "$#" "${times[@]}" <<'EOF'
import statistics, sys
n = int(sys.argv[1])
t = [float(x) for x in sys.argv[2:]][n:]
runs = [t[i::n] for i in range(n)]
print(" ".join("%.3f %.3f-%.3f" % (statistics.median(r), min(r), max(r)) for r in runs),
      "%.2f" % (statistics.median(runs[0]) / statistics.median(runs[1])))
EOF
}

goals=()
usedMiB=0
bench_fs() {  # name, partclone program[, the compressor both streams go through]
    local name=$1 peer=$2 through=${3:-cat}
    local stream=$work/$name.kvn err=$work/$name.err
    local kal="KALVORN_DISKS=$loop $kalvorn READUSED=2 2>/dev/null | $through | cat >/dev/null"
    local pc="$peer -q -c -s $part -o - -L $work/partclone.log 2>/dev/null | $through | cat >/dev/null"

    # What each sends, checked once: READUSED's stream must verify against
    # the partition, and partclone must succeed.
    KALVORN_DISKS=$loop "$kalvorn" READUSED=2 > "$stream" 2> "$err" || fail "READUSED failed on $name: $(cat "$err")"
    KALVORN_DISKS=$loop "$kalvorn" COMPARE=2 < "$stream" > /dev/null 2>> "$err" ||
        fail "COMPARE of READUSED's stream failed on $name: $(cat "$err")"
    local kalBytes peerBytes
    kalBytes=$($through < "$stream" | wc -c)
    peerBytes=$(bash -o pipefail -c "$peer -q -c -s $part -o - -L $work/partclone.log 2>/dev/null | $through | wc -c") ||
        fail "$peer failed on $name"
    rm -f "$stream"
    local limit=$((peerBytes * 105 / 100 + 1024 * 1024))
    local bytesOk=MISSED
    [ "$kalBytes" -le "$limit" ] && bytesOk=met
    say "$name, 4 GiB partition, $usedMiB MiB used: $(grep -m1 -i 'sectors' "$err" | sed 's/^KALVORN //')"
    [ "$through" = cat ] || say "  both streams through $through"
    say "$(printf '  bytes: READUSED %d, partclone %d, ratio %s (goal at most 1.05x + 1 MiB: %s)' "$kalBytes" \
        "$peerBytes" "$(awk -v a="$kalBytes" -v b="$peerBytes" 'BEGIN { printf "%.3f", a / b }')" "$bytesOk")"
    goals+=("$name-bytes $bytesOk")
    local kalZstd peerZstd
    kalZstd=$(bash -o pipefail -c "KALVORN_DISKS=$loop $kalvorn READUSED=2 2>/dev/null | zstd -q -1 -T0 | wc -c")
    peerZstd=$(bash -o pipefail -c "$peer -q -c -s $part -o - -L $work/partclone.log 2>/dev/null | zstd -q -1 -T0 | wc -c")
    say "$(printf '  through zstd -1: READUSED %d, partclone %d, ratio %s' "$kalZstd" "$peerZstd" \
        "$(awk -v a="$kalZstd" -v b="$peerZstd" 'BEGIN { printf "%.3f", a / b }')")"

    local cache json f
    for cache in page-cached cold; do
        json=$work/$name-$cache.json
        if [ "$cache" = cold ]; then
            hyperfine -S bash --style none --runs "$runs" --prepare 'sync; echo 3 > /proc/sys/vm/drop_caches' \
                --export-json "$json" "$kal" "$pc" > /dev/null 2> "$work/hyperfine.err" ||
                fail "hyperfine: $(cat "$work/hyperfine.err")"
        else
            hyperfine -S bash --style none --runs "$runs" --warmup 2 --export-json "$json" "$kal" "$pc" \
                > /dev/null 2> "$work/hyperfine.err" || fail "hyperfine: $(cat "$work/hyperfine.err")"
        fi
        read -r -a f <<< "$(figures "$json")"
        local ok
        ok=$(awk -v r="${f[4]}" 'BEGIN { print (r <= 1.0) ? "met" : "MISSED" }')
        say "$(printf '  %-11s to the exit:      READUSED %6.3f s (%s), partclone %6.3f s (%s), ratio %s (goal at most 1.0: %s)' \
            "$cache:" "${f[0]}" "${f[1]}" "${f[2]}" "${f[3]}" "${f[4]}" "$ok")"
        goals+=("$name-$cache ${f[4]} $ok")
        read -r -a f <<< "$(lastbyte "$cache" "${kal% | cat >/dev/null}" "${pc% | cat >/dev/null}")"
        say "$(printf '  %-11s to the last byte: READUSED %6.3f s (%s), partclone %6.3f s (%s), ratio %s' \
            "$cache:" "${f[0]}" "${f[1]}" "${f[2]}" "${f[3]}" "${f[4]}")"
    done
}

say "medians of $runs runs (fastest-slowest); $(nproc) processors"
only=" ${BENCH_FS:-ext4 ntfs xfs btrfs} "
# Each file system over the random bytes again: its free space holds them.
refill() { for _ in $(seq 64); do cat "$work/piece"; done | dd of="$part" bs=1M status=none; }

if [[ "$only" == *" ext4 "* ]]; then
    note "ext4: making it and writing its files"
    mkfs.ext4 -q -F -E nodiscard "$part"
    mount "$part" "$work/mnt"
    fill
    umount "$work/mnt"
    bench_fs ext4 partclone.ext4
fi

if [[ "$only" == *" ntfs "* ]]; then
    note "NTFS: making it and writing its files"
    refill
    mkntfs -Q -F -q "$part" >/dev/null 2>&1
    ntfs-3g "$part" "$work/mnt"
    fill
    umount "$work/mnt"
    bench_fs ntfs partclone.ntfs
fi

if [[ "$only" == *" xfs "* ]]; then
    note "XFS: making it and writing its files"
    refill
    mkfs.xfs -q -f -K "$part"
    mount "$part" "$work/mnt"
    fill
    umount "$work/mnt"
    bench_fs xfs partclone.xfs
fi

if [[ "$only" == *" btrfs "* ]]; then
    note "Btrfs: making it and writing its files"
    refill
    mkfs.btrfs -f -q -K "$part" >/dev/null
    # Discards would clear the free space that holds the old bytes.
    mount -o nodiscard "$part" "$work/mnt"
    fill
    umount "$work/mnt"
    bench_fs btrfs partclone.btrfs "zstd -q -3 -T0 -c"
fi

# NTFS against ext4 holding the same files: one image with a 2 GiB ext4
# and a 2 GiB NTFS partition side by side, the files of fill() on each,
# READUSED of each cold, in turns.
note "ext4 and NTFS side by side: making them and writing their files"
umount "$work/mnt" 2>/dev/null || true
losetup -d "$part"
part=""
pairImg=$work/pair.img
halfSectors=$((2 * 1024 * 2048))
truncate -s $(((partStart + 2 * halfSectors + 2048) * 512)) "$pairImg"
printf 'start=%u, size=%u, type=83\nstart=%u, size=%u, type=7\n' "$partStart" "$halfSectors" \
    $((partStart + halfSectors)) "$halfSectors" | sfdisk -q "$pairImg" >/dev/null
for half in 0 1; do
    part=$(losetup -f --show -o $(((partStart + half * halfSectors) * 512)) --sizelimit $((halfSectors * 512)) "$pairImg")
    if [ "$half" -eq 0 ]; then
        mkfs.ext4 -q -F -E nodiscard "$part"
        mount "$part" "$work/mnt"
    else
        mkntfs -Q -F -q "$part" >/dev/null 2>&1
        ntfs-3g "$part" "$work/mnt"
    fi
    fill
    umount "$work/mnt"
    losetup -d "$part"
    part=""
done
pairLoop=$(losetup -f --show "$pairImg")
for number in 2 3; do
    KALVORN_DISKS=$pairLoop "$kalvorn" READUSED=$number 2> "$work/pair.err" > "$work/pair.kvn" ||
        fail "READUSED=$number failed on the pair: $(cat "$work/pair.err")"
    KALVORN_DISKS=$pairLoop "$kalvorn" COMPARE=$number < "$work/pair.kvn" > /dev/null 2>> "$work/pair.err" ||
        fail "COMPARE of READUSED=$number's stream failed on the pair: $(cat "$work/pair.err")"
    say "  pair, partition $number: $(grep -m1 -i 'sectors' "$work/pair.err" | sed 's/^KALVORN //')"
done
rm -f "$work/pair.kvn"
json=$work/pair-cold.json
# The two run in turns, NTFS first in one round and ext4 in the next, so that
# a device whose pace drifts during the run (a virtual disk's does) slows
# both alike; the times go into a JSON file of hyperfine's shape.
cold_in_turns() {  # json, command, command
    local json=$1 r i start end
    local -a commands=("$2" "$3") times0=() times1=()
    for ((r = 0; r < runs; r++)); do
        for i in $((r % 2)) $((1 - r % 2)); do
            sync
            echo 3 > /proc/sys/vm/drop_caches
            start=$EPOCHREALTIME
            bash -o pipefail -c "${commands[i]}" || fail "failed: ${commands[i]}"
            end=$EPOCHREALTIME
            if [ "$i" -eq 0 ]; then times0+=("$start $end"); else times1+=("$start $end"); fi
        done
    done
    python3 - "$json" "$(printf '%s\n' "${times0[@]}")" "$(printf '%s\n' "${times1[@]}")" <<'PY'
import json, statistics, sys
def result(pairs):
    t = [float(b) - float(a) for a, b in (line.split() for line in pairs.splitlines() if line)]
    return {"median": statistics.median(t), "min": min(t), "max": max(t), "times": t}
json.dump({"results": [result(sys.argv[2]), result(sys.argv[3])]}, open(sys.argv[1], "w"))
PY
}
cold_in_turns "$json" "KALVORN_DISKS=$pairLoop $kalvorn READUSED=3 2>/dev/null | cat >/dev/null" \
    "KALVORN_DISKS=$pairLoop $kalvorn READUSED=2 2>/dev/null | cat >/dev/null"
read -r -a f <<< "$(figures "$json")"
ok=$(awk -v r="${f[4]}" 'BEGIN { print (r <= 1.3) ? "met" : "MISSED" }')
say "$(printf 'NTFS against ext4, the same files, 2 GiB each, cold: READUSED NTFS %6.3f s (%s), ext4 %6.3f s (%s), ratio %s (goal at most 1.3: %s)' \
    "${f[0]}" "${f[1]}" "${f[2]}" "${f[3]}" "${f[4]}" "$ok")"
goals+=("ntfs/ext4-cold ${f[4]} $ok")

say "Goals: $(printf '%s; ' "${goals[@]}")"
note "results in $results"
