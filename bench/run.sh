#!/usr/bin/env bash
# Throughput and memory of READ, COMPARE, WRITE and STATUS against the peer
# pipelines that move the same bytes (dd, cmp, sfdisk). Prints medians and
# ratios and writes them to BUILD/bench-results.txt.
#
#   bench/run.sh [BUILD_DIR] [RUNS]
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
runs=${2:-7}
kalvorn=$build/kalvorn
[ -x "$kalvorn" ] || { echo "bench: $kalvorn not built (run ./run.sh sample first)" >&2; exit 2; }
for tool in hyperfine sfdisk dd cmp /usr/bin/time python3; do
    command -v "$tool" >/dev/null || { echo "bench: needs $tool" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kalvorn-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
results=$build/bench-results.txt
: > "$results"

partStart=2048                     # sectors
partSectors=$((1024 * 1024 * 2))   # 1 GiB
img=$work/disk.img

say() { printf '%s\n' "$*" | tee -a "$results"; }

make_disk() {  # path, partition sectors; a random partition 2, not sparse
    local path=$1 sectors=$2
    truncate -s $(((partStart + sectors + 2048) * 512)) "$path"
    printf 'start=%u, size=%u, type=83\n' "$partStart" "$sectors" | sfdisk -q "$path" >/dev/null
    dd if=/dev/urandom of="$path" bs=1M seek=$((partStart * 512)) count=$((sectors * 512)) \
       oflag=seek_bytes iflag=count_bytes conv=notrunc status=none
}

machine() {  # machine file with one disk and the key P for WRITE
    printf '{"disks":[{"image":"%s"}],"keys":[80]}\n' "$1" > "$2"
}

# hyperfine's median of one command, in seconds.
median() {
    local json=$work/h.json
    hyperfine --style none --warmup 1 --runs "$runs" --export-json "$json" "$1" >/dev/null 2>&1
    python3 -c 'import json,sys; print("%.4f" % json.load(open(sys.argv[1]))["results"][0]["median"])' "$json"
}

ratio() { python3 -c 'import sys; print("%.2f" % (float(sys.argv[1]) / float(sys.argv[2])))' "$1" "$2"; }

compare_line() {  # label, kalvorn seconds, peer label, peer seconds
    say "$(printf '%-8s kalvorn %8.4fs   %-22s %8.4fs   ratio %s' "$1" "$2" "$3" "$4" "$(ratio "$2" "$4")")"
}

echo "bench: making a 1 GiB random partition in $work" >&2
make_disk "$img" "$partSectors"
machine disk.img "$work/machine.json"
cat "$img" > /dev/null   # every run starts from the page cache

off=$((partStart * 512)); len=$((partSectors * 512))
raw=$work/raw.bin
dd if="$img" of="$raw" bs=1M skip=$off count=$len iflag=skip_bytes,count_bytes status=none
stream=$work/part.kvn
KALVORN_DISKS=$img "$kalvorn" READ=2 > "$stream" 2>/dev/null

say "KALVORN benchmark, $(date -u +%Y-%m-%dT%H:%M:%SZ), $(nproc) cores, $runs runs each, medians"

k=$(median "KALVORN_DISKS=$img $kalvorn READ=2 2>/dev/null | cat >/dev/null")
d1=$(median "dd if=$img bs=32256 skip=$off count=$len iflag=skip_bytes,count_bytes status=none | cat >/dev/null")
d2=$(median "dd if=$img bs=1M skip=$off count=$len iflag=skip_bytes,count_bytes status=none | cat >/dev/null")
best=$(python3 -c "print(min($d1, $d2))")
compare_line READ "$k" "dd bs=32256 | cat" "$d1"
compare_line READ "$k" "dd bs=1M | cat" "$d2"
compare_line READ "$k" "best peer" "$best"

k=$(median "KALVORN_DISKS=$img $kalvorn COMPARE=2 < $stream 2>/dev/null")
d=$(median "dd if=$img bs=1M skip=$off count=$len iflag=skip_bytes,count_bytes status=none | cmp - $raw")
compare_line COMPARE "$k" "dd | cmp" "$d"

k=$(median "KALVORN_MACHINE=$work/machine.json $kalvorn WRITE=2 < $stream 2>/dev/null")
d=$(median "dd if=$raw of=$img bs=1M seek=$off oflag=seek_bytes conv=notrunc,fdatasync status=none")
compare_line WRITE "$k" "dd conv=fdatasync" "$d"

# Peak resident memory must not grow with the partition.
small=$work/small.img
make_disk "$small" $((16 * 2048))
machine small.img "$work/small.json"
smallStream=$work/small.kvn
KALVORN_DISKS=$small "$kalvorn" READ=2 > "$smallStream" 2>/dev/null
rss() { /usr/bin/time -f %M sh -c "$1" 2>&1 >/dev/null | tail -n 1; }
for size in 16MiB 1GiB; do
    if [ $size = 16MiB ]; then d=$small; s=$smallStream; m=$work/small.json; else d=$img; s=$stream; m=$work/machine.json; fi
    r=$(rss "KALVORN_DISKS=$d $kalvorn READ=2 2>/dev/null >/dev/null")
    c=$(rss "KALVORN_DISKS=$d $kalvorn COMPARE=2 < $s 2>/dev/null")
    w=$(rss "KALVORN_MACHINE=$m $kalvorn WRITE=2 < $s 2>/dev/null")
    say "$(printf 'memory %-6s peak RSS  READ %6s KiB  COMPARE %6s KiB  WRITE %6s KiB' $size "$r" "$c" "$w")"
done

# STATUS on 20 disks holding 150 entries in all, against sfdisk -d over the same images.
disks=()
for i in $(seq 1 20); do
    path=$work/d$i.img
    truncate -s 64M "$path"
    if [ "$i" -le 10 ]; then   # 8 entries: MBR, 1 primary, extended, 3 logical, 2 links
        printf 'size=4MiB, type=83\ntype=5\nsize=4MiB, type=83\nsize=4MiB, type=83\nsize=4MiB, type=83\n'
    else                       # 7 entries: MBR, 2 primary, extended, 2 logical, 1 link
        printf 'size=4MiB, type=83\nsize=4MiB, type=83\ntype=5\nsize=4MiB, type=83\nsize=4MiB, type=83\n'
    fi | sfdisk -q "$path" >/dev/null
    disks+=("$path")
done
list=$(IFS=:; echo "${disks[*]}")
rows=$(KALVORN_DISKS=$list "$kalvorn" STATUS 2>/dev/null | tail -n +3 | wc -l)
k=$(median "KALVORN_DISKS=$list $kalvorn STATUS >/dev/null 2>&1")
d=$(median "for f in ${disks[*]}; do sfdisk -d \$f; done >/dev/null")
compare_line STATUS "$k" "sfdisk -d x20" "$d"
say "STATUS listed $rows entries on 20 disks"

echo "bench: results in $results" >&2
