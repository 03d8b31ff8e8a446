#!/usr/bin/env bash
# READDISK of an 8 GiB GPT disk (an EFI system partition with FAT32, ext4,
# swap and NTFS, about 15% used, random bytes in every free sector) through
# zstd -1 -T0, against the pipeline a user would write today through the same
# zstd: sgdisk --backup, dd of the sectors before the first partition,
# partclone of each file system and dd of the swap header. The bytes each
# sends, and the time each takes page-cached and cold (caches dropped before
# every run); then the restore: WRITEDISK of the stream onto a second disk
# against sgdisk --load-backup and partclone's restore of each partition.
# Prints medians with their spread and writes them to
# BUILD_DIR/bench-readdisk.txt.
#
#   bench/readdisk.sh [BUILD_DIR] [RUNS]      (defaults: ./build-bench or ./build, 7)
#
# Needs root (loop devices, mounts, dropping caches), hyperfine, partclone,
# gdisk, e2fsprogs, ntfs-3g, dosfstools, mtools, zstd, python3 and about
# 17 GiB free in the work folder (BENCH_DIR, else TMPDIR, else /tmp).
set -euo pipefail

# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"

note() { echo "bench: $*" >&2; }

[[ "$runs" =~ ^[0-9]+$ ]] && [ "$runs" -ge 3 ] || fail "RUNS must be a number of at least 3"
[ "$(id -u)" -eq 0 ] || fail "needs root: loop devices, mounts and dropping the caches"
for tool in hyperfine partclone.vfat partclone.ext4 partclone.ntfs partclone.restore sgdisk mkfs.vfat mkfs.ext4 \
    mkntfs mkswap ntfs-3g mcopy losetup zstd python3 mount; do
    command -v "$tool" >/dev/null ||
        fail "needs $tool (Debian: hyperfine, partclone, gdisk, e2fsprogs, ntfs-3g, dosfstools, mtools, zstd, python3)"
done

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/kalvorn-readdisk.XXXXXX")
loops=()
attach() {  # image, first sector, sectors: prints the loop device of that range
    local device
    device=$(losetup -f --show -o $(($2 * 512)) --sizelimit $(($3 * 512)) "$1")
    loops+=("$device")
    echo "$device"
}
cleanup() {
    mountpoint -q "$work/mnt" 2>/dev/null && umount "$work/mnt"
    local device
    for device in "${loops[@]}"; do losetup -d "$device" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
results=$build/bench-readdisk.txt
: > "$results"
say() { printf '%s\n' "$*" | tee -a "$results"; }

MiB=2048  # sectors
img=$work/disk.img
target=$work/target.img
# ESP 512 MiB, ext4 4 GiB, swap 1 GiB, NTFS the rest but the backup's room.
starts=(2048 $((2048 + 512 * MiB)) $((2048 + 4608 * MiB)) $((2048 + 5632 * MiB)))
sizes=($((512 * MiB)) $((4096 * MiB)) $((1024 * MiB)) $((2500 * MiB)))

note "making the 8 GiB disk in $work, every byte random first"
head -c 64M /dev/urandom > "$work/piece"
for _ in $(seq 128); do cat "$work/piece"; done > "$img"
sgdisk -n 1:2048:+512M -t 1:ef00 -n 2:0:+4G -t 2:8300 -n 3:0:+1G -t 3:8200 -n 4:0:+2500M -t 4:0700 "$img" >/dev/null
parts=()
for i in 0 1 2 3; do parts+=("$(attach "$img" "${starts[i]}" "${sizes[i]}")"); done
mkdir "$work/mnt"

# About 15% of the disk in files (1.2 GiB): nine of 64 MiB on ext4 and on
# NTFS each, one on the ESP, and 600 files of 1 to 64 KiB on each.
smallFiles() {  # folder
    python3 - "$1" <<'EOF'
import os, random, sys
random.seed(1)
for d in range(12):
    folder = os.path.join(sys.argv[1], "folder%02d" % d)
    os.makedirs(folder, exist_ok=True)
    for f in range(50):
        with open(os.path.join(folder, "file%02d" % f), "wb") as out:
            out.write(os.urandom(random.randint(1024, 65536)))
EOF
}
mkfs.vfat -F 32 -n ESP "${parts[0]}" >/dev/null
mkdir "$work/esp" && smallFiles "$work/esp" && cp "$work/piece" "$work/esp/big"
mcopy -s -i "${parts[0]}" "$work/esp"/* ::/
mkfs.ext4 -q -F -E nodiscard "${parts[1]}"
mount "${parts[1]}" "$work/mnt"
for i in $(seq 9); do cp "$work/piece" "$work/mnt/big$i"; done
smallFiles "$work/mnt"
usedMiB=$(df -m --output=used "$work/mnt" | tail -1 | tr -d ' ')
umount "$work/mnt"
mkswap "${parts[2]}" >/dev/null
mkntfs -Q -F -q "${parts[3]}" >/dev/null 2>&1
ntfs-3g "${parts[3]}" "$work/mnt"
for i in $(seq 9); do cp "$work/piece" "$work/mnt/big$i"; done
smallFiles "$work/mnt"
usedMiB=$((usedMiB + $(df -m --output=used "$work/mnt" | tail -1 | tr -d ' ') + $(du -sm "$work/esp" | cut -f1)))
umount "$work/mnt"
sync

kal="KALVORN_DISKS=$img $kalvorn READDISK=1 2>/dev/null | zstd -1 -T0 -q -c >/dev/null"
peerParts="partclone.vfat -q -c -s ${parts[0]} -o - -L $work/pc.log; partclone.ext4 -q -c -s ${parts[1]} -o - -L $work/pc.log; dd if=${parts[2]} bs=4096 count=1 status=none; partclone.ntfs -q -c -s ${parts[3]} -o - -L $work/pc.log"
peer="{ sgdisk --backup=$work/table.sgdisk $img >/dev/null; cat $work/table.sgdisk; dd if=$img bs=512 count=2048 status=none; $peerParts; } 2>/dev/null | zstd -1 -T0 -q -c >/dev/null"

# The bytes, checked once: the stream verifies against the disk.
KALVORN_DISKS=$img "$kalvorn" READDISK=1 2> "$work/read.err" | zstd -1 -T0 -q -c > "$work/disk.kvn.zst" ||
    fail "READDISK failed: $(cat "$work/read.err")"
zstd -dcq "$work/disk.kvn.zst" | KALVORN_DISKS=$img "$kalvorn" COMPAREDISK=1 2>> "$work/read.err" ||
    fail "COMPAREDISK failed: $(cat "$work/read.err")"
kalBytes=$(stat -c %s "$work/disk.kvn.zst")
peerBytes=$(bash -o pipefail -c "${peer% >/dev/null} | wc -c") || fail "the peer pipeline failed"
limit=$((peerBytes * 105 / 100 + 1024 * 1024))
bytesOk=MISSED
[ "$kalBytes" -le "$limit" ] && bytesOk=met
goals=("bytes $bytesOk")
say "8 GiB GPT disk, $usedMiB MiB in files; medians of $runs runs (fastest-slowest); $(nproc) processors"
sed 's/^KALVORN /  /' "$work/read.err" | grep -v 'Comparing\|Completed' | tee -a "$results"
say "$(printf '  bytes through zstd -1: READDISK %d, sgdisk+dd+partclone %d, ratio %s (goal at most 1.05x + 1 MiB: %s)' \
    "$kalBytes" "$peerBytes" "$(awk -v a="$kalBytes" -v b="$peerBytes" 'BEGIN { printf "%.3f", a / b }')" "$bytesOk")"

figures() {  # json: both medians with their spread, and their ratio
    python3 - "$1" <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
k, p = r[0], r[1]
print("%.3f %.3f-%.3f %.3f %.3f-%.3f %.2f" % (k["median"], k["min"], k["max"], p["median"], p["min"], p["max"],
                                              k["median"] / p["median"]))
EOF
}
timed() {  # what, cache, ours, theirs, prepare
    local what=$1 cache=$2 ours=$3 theirs=$4 prepare=$5 json=$work/$1-$2.json f
    [ "$cache" = cold ] && prepare="$prepare; sync; echo 3 > /proc/sys/vm/drop_caches"
    hyperfine -S bash --style none --runs "$runs" --prepare "$prepare" --export-json "$json" "$ours" "$theirs" \
        > /dev/null 2> "$work/hyperfine.err" || fail "hyperfine: $(cat "$work/hyperfine.err")"
    read -r -a f <<< "$(figures "$json")"
    local ok
    ok=$(awk -v r="${f[4]}" 'BEGIN { print (r <= 1.0) ? "met" : "MISSED" }')
    say "$(printf '  %-8s %-11s KALVORN %7.3f s (%s), peers %7.3f s (%s), ratio %s (goal at most 1.0: %s)' \
        "$what" "$cache:" "${f[0]}" "${f[1]}" "${f[2]}" "${f[3]}" "${f[4]}" "$ok")"
    goals+=("$what-$cache ${f[4]} $ok")
}
for cache in page-cached cold; do timed backup "$cache" "$kal" "$peer" "true"; done

# The restore: the same 8 GiB disk, random bytes and an old table first, then either
# WRITEDISK (P typed by the simulated machine's keyboard) or the table
# loaded by sgdisk and each partition restored by partclone.
note "restore: making the target disk"
for _ in $(seq 128); do cat "$work/piece"; done > "$target"
# An old table, as the disk being replaced holds: a disk without one is
# reported by discovery, and WRITEDISK would end with 4.
printf 'label: dos\nstart=2048, size=1048576, type=7\n' | sfdisk -q "$target"
{ sgdisk --backup="$work/table.sgdisk" "$img" >/dev/null
  for i in 0 1 3; do
      program=(partclone.vfat partclone.ext4 "" partclone.ntfs)
      "${program[i]}" -q -c -s "${parts[i]}" -o "$work/part$i.pc" -L "$work/pc.log"
  done; } 2>/dev/null
tparts=()
for i in 0 1 2 3; do tparts+=("$(attach "$target" "${starts[i]}" "${sizes[i]}")"); done
echo "{\"disks\": [{\"image\": \"$target\"}], \"keys\": [80]}" > "$work/machine.json"
ours="zstd -dcq $work/disk.kvn.zst | KALVORN_MACHINE=$work/machine.json $kalvorn WRITEDISK=1 >/dev/null 2>&1"
theirs="sgdisk --load-backup=$work/table.sgdisk $target >/dev/null && dd if=$img of=$target bs=512 count=2048 conv=notrunc,fsync status=none && partclone.restore -q -s $work/part0.pc -o ${tparts[0]} -L $work/pc.log && partclone.restore -q -s $work/part1.pc -o ${tparts[1]} -L $work/pc.log && dd if=${parts[2]} of=${tparts[2]} bs=4096 count=1 conv=fsync status=none && partclone.restore -q -s $work/part3.pc -o ${tparts[3]} -L $work/pc.log"
eval "$ours" || fail "WRITEDISK failed"
zstd -dcq "$work/disk.kvn.zst" | KALVORN_DISKS=$target "$kalvorn" COMPAREDISK=1 2>/dev/null || fail "the restored disk does not verify"
for cache in page-cached cold; do timed restore "$cache" "$ours" "$theirs" "true"; done

say "Goals: $(printf '%s; ' "${goals[@]}")"
note "results in $results"
