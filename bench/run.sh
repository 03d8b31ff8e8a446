#!/usr/bin/env bash
# Throughput and memory of READ, COMPARE, WRITE and STATUS, side by side with
# the pipelines a user would otherwise run on the same bytes (dd, cmp,
# sfdisk). Prints every figure as a median and as the ratio kalvorn / peer and
# writes them to BUILD_DIR/bench-results.txt.
#
#   bench/run.sh [BUILD_DIR] [RUNS]      (defaults: ./build-bench or ./build, 7)
#   BENCH_ONLY="READ WRITE" bench/run.sh  (some of READ COMPARE WRITE COLD MEMORY STATUS LARGE)
#
# Needs: bash 5, GNU coreutils (dd, cat, truncate), cmp (diffutils), sfdisk
# (fdisk), pv, strace (optional), GNU time as /usr/bin/time (Debian package "time"), awk; about
# 3.2 GiB free in the work folder (BENCH_DIR, else TMPDIR, else /tmp) and
# about as much free memory, so that every run starts from the page cache.
# The cold lines (COLD) also need root, losetup (mount), and
# 2.1 GiB free in /dev/shm (BENCH_SHM) for the stream and the raw copy, so
# that only the device is cold.
#
# The competing commands of a figure run in turns, one run of each per
# round, after one round that is not counted: drifts of the machine (other
# load, a host that preempts the virtual processors) then fall on both sides
# instead of on whichever ran last. Every command is checked once for what
# it does before it is timed, and every timed run must succeed.
set -euo pipefail

# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"

# BENCH_ONLY="READ WRITE" runs those of READ COMPARE WRITE COLD MEMORY STATUS LARGE only.
wanted() { [ -z "${BENCH_ONLY:-}" ] || [[ " $BENCH_ONLY " == *" $1 "* ]]; }

[ "${BASH_VERSINFO[0]}" -ge 5 ] || fail "needs bash 5 or later (for EPOCHREALTIME)"
[[ "$runs" =~ ^[0-9]+$ ]] && [ "$runs" -ge 5 ] || fail "RUNS must be a number of at least 5"
for tool in dd cat cmp truncate sfdisk pv awk /usr/bin/time; do
    command -v "$tool" >/dev/null || fail "needs $tool (Debian: coreutils, diffutils, fdisk, pv, gawk or mawk, time)"
done

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/kalvorn-bench.XXXXXX")
loop=
shm=
cleanup() {
    [ -z "$loop" ] || losetup -d "$loop"
    [ -z "$shm" ] || rm -rf "$shm"
    rm -rf "$work"
}
trap cleanup EXIT
results=$build/bench-results.txt
: > "$results"

say() { printf '%s\n' "$*" | tee -a "$results"; }
note() { echo "bench: $*" >&2; }

needKiB=$((3300 * 1024))
freeKiB=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
[ "$freeKiB" -ge "$needKiB" ] || fail "$work has $((freeKiB / 1024)) MiB free, needs $((needKiB / 1024)) MiB"
memKiB=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
[ "$memKiB" -ge "$needKiB" ] || note "only $((memKiB / 1024)) MiB of memory available; runs may read from the device"
fsType=$(stat -f -c %T "$work")
[ "$fsType" != tmpfs ] || note "$work is on tmpfs: the WRITE figures then measure memory, not a device"

# ---- Fixtures ------------------------------------------------------------

partStart=2048                     # sectors; where today's tools put a first partition
partSectors=$((1024 * 1024 * 2))   # 1 GiB
smallSectors=$((16 * 2048))        # 16 MiB
trackSectors=63                    # of an image file's geometry
trackBytes=$((trackSectors * 512))

# An image of zeros (not sparse) with partition 1 from sector 2048, filled
# with random bytes. Discovery numbers it 2: entry 1 is the master boot record.
make_disk() {  # path, partition sectors
    local path=$1 sectors=$2
    local mib=$(((partStart + sectors + 2048) / 2048))
    dd if=/dev/zero of="$path" bs=1M count="$mib" status=none
    printf 'start=%u, size=%u, type=83\n' "$partStart" "$sectors" | sfdisk -q "$path" >/dev/null
    dd if=/dev/urandom of="$path" bs=1M seek=$((partStart * 512)) count=$((sectors * 512)) \
       oflag=seek_bytes iflag=count_bytes,fullblock conv=notrunc status=none
}

# A machine with that one disk: a fixed clock, so that every backup of it is
# the same bytes, and the key P for WRITE's prompt (every run reads the file
# anew, so each gets its P).
make_machine() {  # image file name, machine path
    printf '{"disks":[{"image":"%s"}],"clock":"2026-01-01T00:00:00","keys":[80]}\n' "$1" > "$2"
}

# Length of READ's stream for a partition: header, whole tracks, the last
# shorter track, end record.
stream_length() {  # partition sectors
    local sectors=$1 whole=$(($1 / trackSectors)) rest=$(($1 % trackSectors))
    local length=$((115 + whole * (13 + trackBytes) + 5))
    [ "$rest" -eq 0 ] || length=$((length + 13 + rest * 512))
    echo "$length"
}

note "making the 1 GiB partition in $work"
img=$work/disk.img
make_disk "$img" "$partSectors"
make_machine disk.img "$work/machine.json"
off=$((partStart * 512))
len=$((partSectors * 512))
raw=$work/raw.bin
dd if="$img" of="$raw" bs=1M skip=$off count=$len iflag=skip_bytes,count_bytes status=none
stream=$work/part.kvn
KALVORN_MACHINE=$work/machine.json "$kalvorn" READ=2 > "$stream" 2>/dev/null
cat "$img" "$raw" "$stream" > /dev/null   # every run starts from the page cache

# ---- Timing ---------------------------------------------------------------

# Runs each command RUNS + 1 times in turns, the first round not counted,
# and leaves the median seconds of command i in median[i]. When `before` is
# set, it runs untimed ahead of every run.
declare -a median spread
before=
time_in_turns() {
    local n=$# i r start end status
    local -a order
    local times=$work/times
    : > "$times"
    for ((r = 0; r <= runs; r++)); do
        order=()
        for ((i = 0; i < n; i++)); do order+=($(((i + r) % n))); done
        for i in "${order[@]}"; do
            local cmd=${*:i+1:1}
            [ -z "$before" ] || bash -c "$before"
            start=$EPOCHREALTIME
            status=0
            bash -o pipefail -c "$cmd" || status=$?
            end=$EPOCHREALTIME
            [ "$status" -eq 0 ] || fail "exit code $status from: $cmd"
            [ "$r" -eq 0 ] || echo "$i $start $end" >> "$times"
        done
    done
    for ((i = 0; i < n; i++)); do
        median[i]=$(awk -v i="$i" '$1 == i { print $3 - $2 }' "$times" | sort -g |
            awk '{ v[NR] = $1 } END { printf "%.4f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
        spread[i]=$(awk -v i="$i" '$1 == i { print $3 - $2 }' "$times" | sort -g |
            awk '{ v[NR] = $1 } END { printf "runs %.2f to %.2f s", v[1], v[NR] }')
    done
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
mibps() { awk -v s="$1" -v b="$len" 'BEGIN { printf "%.0f", b / 1048576 / s }'; }
smaller() { awk -v a="$1" -v b="$2" 'BEGIN { print (a <= b) ? a : b }'; }
verdict() { awk -v r="$1" -v goal="$2" 'BEGIN { print (r <= goal) ? "met" : "MISSED" }'; }

goals=()
figure_line() {  # label, seconds, spread
    say "$(printf '  %-34s %8.4f s  %5s MiB/s                       (%s)' "$1" "$2" "$(mibps "$2")" "$3")"
}
peer_line() {  # label, peer seconds, kalvorn seconds, spread
    say "$(printf '  %-34s %8.4f s  %5s MiB/s   kalvorn/peer %s   (%s)' "$1" "$2" "$(mibps "$2")" "$(ratio "$3" "$2")" "$4")"
}
goal_line() {  # command, kalvorn seconds, peer seconds, goal, peer's name
    local r
    r=$(ratio "$2" "$3")
    say "  against $5: kalvorn/peer $r   (goal at most $4: $(verdict "$r" "$4"))"
    goals+=("$1/$5 $r $(verdict "$r" "$4")")
}

# The figures of a command timed against its peers by time_in_turns.
report_against_peers() {  # title, kalvorn's label, the peers' labels
    say "$1"
    figure_line "$2" "${median[0]}" "${spread[0]}"
    local i
    for ((i = 1; i < $# - 1; i++)); do
        local label=${*:i+2:1}
        peer_line "$label" "${median[i]}" "${median[0]}" "${spread[i]}"
    done
}

km="KALVORN_MACHINE=$work/machine.json"
ddIn="dd if=$img skip=$off count=$len iflag=skip_bytes,count_bytes status=none"
ddOut="dd of=$img seek=$off oflag=seek_bytes conv=notrunc,fdatasync status=none"

# ---- What each command does, checked once before it is timed ------------

[ "$(stat -c %s "$stream")" -eq "$(stream_length "$partSectors")" ] || fail "READ's stream has not the expected length"
bash -o pipefail -c "$km $kalvorn READ=2 2>/dev/null | cmp -s - $stream" || fail "READ does not give the same stream twice"
for bs in $trackBytes 1M; do
    bash -o pipefail -c "$ddIn bs=$bs | cmp -s - $raw" || fail "dd bs=$bs does not read the partition's bytes"
done
bash -o pipefail -c "pv -q $raw | cmp -s - $raw" || fail "pv does not pass the partition's bytes on"
out=$(bash -c "$km $kalvorn COMPARE=2 < $stream 2>&1") || fail "COMPARE of the partition's own stream failed: $out"
[[ "$out" == *"Comparison complete, 0 differences"* ]] || fail "COMPARE found differences: $out"
check_partition() {  # what wrote it
    bash -o pipefail -c "$ddIn bs=1M | cmp -s - $raw" || fail "the partition is not its own bytes after $1"
}
out=$(bash -o pipefail -c "$km $kalvorn WRITE=2 < $stream 2>&1 | tr '\r' '\n' | tail -n 1") || fail "WRITE failed"
[ "$out" = "KALVORN Processing complete" ] || fail "WRITE did not complete: $out"
check_partition "WRITE"
for bs in $trackBytes 1M; do
    bash -c "$ddOut bs=$bs < $raw" || fail "dd bs=$bs cannot write the partition"
    check_partition "dd bs=$bs"
done
cat "$img" > /dev/null

say "KALVORN benchmark, $(date -u +%Y-%m-%dT%H:%M:%SZ)"
say "  $(uname -sr), $(nproc) processors, load average $(cut -d ' ' -f 1-3 /proc/loadavg) at the start,"
say "  work folder on $fsType, $runs runs each in turns (medians)"
say "  1 GiB partition of random bytes at sector $partStart of an image file (255 heads, 63 sectors per track),"
say "  read once before the runs so that every run starts from the page cache"
say ""

# ---- READ -----------------------------------------------------------------
if wanted READ; then
# Into a pipe the sectors are spliced: the reader's copy is the only one,
# as with pv, which splices the raw partition.
time_in_turns \
    "$km $kalvorn READ=2 2>/dev/null | cat >/dev/null" \
    "$ddIn bs=$trackBytes | cat >/dev/null" \
    "$ddIn bs=1M | cat >/dev/null" \
    "pv -q $raw | cat >/dev/null"
report_against_peers "READ: the partition through a pipe into cat" \
    "kalvorn READ=2 | cat" "dd bs=$trackBytes | cat" "dd bs=1M | cat" "pv -q rawcopy | cat (splices)"
goal_line READ "${median[0]}" "${median[1]}" 0.50 "dd bs=$trackBytes"
goal_line READ "${median[0]}" "${median[3]}" 1.00 "pv"
say ""

# With splicing refused (strace answers every splice with EINVAL, as some
# kernels do), READ copies each record through its record area and writes
# it into the pipe, as it did before it spliced. This is where the area's
# placement shows: sector data placed a few bytes off the page offset of
# the bytes it is copied from or to was measured copying several times
# slower on some processors.
if command -v strace >/dev/null; then
refuse="strace --seccomp-bpf -f -qq -o /dev/null -e trace=splice -e inject=splice:error=EINVAL"
bash -o pipefail -c "$km $refuse $kalvorn READ=2 2>/dev/null | cmp -s - $stream" || fail "READ with splicing refused gives another stream"
time_in_turns \
    "$km $refuse $kalvorn READ=2 2>/dev/null | cat >/dev/null" \
    "$ddIn bs=$trackBytes | cat >/dev/null"
report_against_peers "READ into cat with splicing refused: every record copied through the record area" \
    "kalvorn READ=2 | cat, no splice" "dd bs=$trackBytes | cat"
say ""
else
    note "no strace: READ with splicing refused is not timed"
fi
fi

# ---- COMPARE --------------------------------------------------------------
if wanted COMPARE; then
time_in_turns \
    "$km $kalvorn COMPARE=2 < $stream 2>/dev/null" \
    "$ddIn bs=$trackBytes | cmp - $raw" \
    "$ddIn bs=1M | cmp - $raw"
report_against_peers "COMPARE: the partition against its backup" \
    "kalvorn COMPARE=2 < stream" "dd bs=$trackBytes | cmp - rawcopy" "dd bs=1M | cmp - rawcopy"
goal_line COMPARE "${median[0]}" "$(smaller "${median[1]}" "${median[2]}")" 0.50 "dd | cmp"
say ""
fi

# ---- WRITE ----------------------------------------------------------------
if wanted WRITE; then
# The same bytes go back where they came from, so the image stays as it was;
# every run ends with the data on the device. A sync before each run, not
# timed, leaves no dirty page of an earlier run for this one to wait on.
before=sync
time_in_turns \
    "$km $kalvorn WRITE=2 < $stream >/dev/null 2>&1" \
    "$ddOut bs=$trackBytes < $raw" \
    "$ddOut bs=1M < $raw"
before=
check_partition "the WRITE runs"
report_against_peers "WRITE: the partition restored from its backup, flushed to the device (sync before each run)" \
    "kalvorn WRITE=2 < stream" "dd bs=$trackBytes conv=notrunc,fdatasync" "dd bs=1M conv=notrunc,fdatasync"
goal_line WRITE "${median[0]}" "${median[2]}" 1.00 "dd bs=1M"
say ""
fi

# ---- Cold: the partition on a loop device, caches dropped before every run
if wanted COLD; then
coldReady=yes
for tool in losetup; do
    command -v "$tool" >/dev/null || { note "no $tool: the cold lines are not timed"; coldReady=; }
done
[ -w /proc/sys/vm/drop_caches ] || { note "not root: the cold lines are not timed (caches cannot be dropped)"; coldReady=; }
if [ -n "$coldReady" ]; then
shm=$(mktemp -d "${BENCH_SHM:-/dev/shm}/kalvorn-bench.XXXXXX")
shmKiB=$(df -Pk "$shm" | awk 'NR == 2 { print $4 }')
[ "$shmKiB" -ge $((2200 * 1024)) ] || fail "$shm has $((shmKiB / 1024)) MiB free, needs 2200 MiB"
# The stream and the raw copy stay in memory, so that only the device is
# read cold; the loop device is the disk, read through a machine file that
# gives the key P and the clock.
cp "$stream" "$shm/part.kvn"
cp "$raw" "$shm/raw.bin"
loop=$(losetup --find --show "$img")
printf '{"disks":[{"image":"%s"}],"clock":"2026-01-01T00:00:00","keys":[80]}\n' "$loop" > "$shm/loop.json"
kl="KALVORN_MACHINE=$shm/loop.json"
ddLoop="dd if=$loop skip=$off count=$len iflag=skip_bytes,count_bytes status=none bs=1M"
ddLoopOut="dd of=$loop seek=$off oflag=seek_bytes conv=fdatasync status=none bs=1M"
check_loop() {  # what wrote it
    bash -o pipefail -c "$ddLoop | cmp -s - $shm/raw.bin" || fail "the loop device's partition is not its bytes after $1"
}
bash -o pipefail -c "$kl $kalvorn READ=2 2>/dev/null | cmp -s - $shm/part.kvn" || fail "READ of the loop device gives another stream"
check_loop "attaching it"
drop="sync; echo 3 > /proc/sys/vm/drop_caches"
say "Cold: the partition on loop device $loop over the image, page cache dropped before every run"
say "  ('$drop' before every run, $runs runs each in turns; stream and raw copy in $(stat -f -c %T "$shm"))"

# Times kalvorn's command and its peer in turns, the cache dropped before
# every run, so that a device whose pace drifts during the run (a virtual
# disk's does, by a factor of two) slows both alike; the line of each gives
# its median and the spread of its runs.
cold_pair() {  # goal's name, label, command, peer's label, peer's command, goal (- for none), why none
    before=$drop
    time_in_turns "$3" "$5"
    before=
    local k=${median[0]} kSpread=${spread[0]} p=${median[1]} pSpread=${spread[1]}
    figure_line "$2" "$k" "$kSpread"
    peer_line "$4" "$p" "$k" "$pSpread"
    if [ "$6" = - ]; then
        say "  against $4: kalvorn/peer $(ratio "$k" "$p")   (no goal: $7)"
    else
        goal_line "$1" "$k" "$p" "$6" "$4"
    fi
}
# READ and READUSED (which finds no file system in random bytes and so
# streams every sector) into each place a user sends a stream: a pipe,
# /dev/null, and a file in the work folder, removed before every run.
out=$work/cold.out
for command in READ READUSED; do
    cold_pair "$command-cold-pipe" "kalvorn $command=2 | cat" "$kl $kalvorn $command=2 2>/dev/null | cat >/dev/null" \
        "dd bs=1M | cat" "$ddLoop | cat >/dev/null" 1.05
    cold_pair "$command-cold-null" "kalvorn $command=2 > /dev/null" "$kl $kalvorn $command=2 2>/dev/null >/dev/null" \
        "dd bs=1M > /dev/null" "$ddLoop >/dev/null" 1.05
    drop="rm -f $out; sync; echo 3 > /proc/sys/vm/drop_caches"
    # KALVORN flushes the file to the device before it reports the backup
    # complete; plain dd leaves it in the page cache, where a power cut loses
    # it. So the goal is against dd made to flush too.
    cold_pair "$command-cold-file" "kalvorn $command=2 > file" "$kl $kalvorn $command=2 2>/dev/null >$out" \
        "dd bs=1M > file" "$ddLoop >$out" - "dd does not wait for the file to reach the device"
    cold_pair "$command-cold-file-flushed" "kalvorn $command=2 > file" "$kl $kalvorn $command=2 2>/dev/null >$out" \
        "dd bs=1M conv=fsync > file" "$ddLoop conv=fsync >$out" 1.05
    drop="sync; echo 3 > /proc/sys/vm/drop_caches"
done
rm -f "$out"
cold_pair COMPARE-cold "kalvorn COMPARE=2 < stream" "$kl $kalvorn COMPARE=2 < $shm/part.kvn 2>/dev/null" \
    "dd bs=1M | cmp - rawcopy" "$ddLoop | cmp - $shm/raw.bin" 1.05
cold_pair WRITE-cold "kalvorn WRITE=2 < stream" "$kl $kalvorn WRITE=2 < $shm/part.kvn >/dev/null 2>&1" \
    "dd bs=1M conv=fdatasync" "$ddLoopOut < $shm/raw.bin" 1.00
check_loop "the cold WRITE runs"
say ""
losetup -d "$loop"
loop=
rm -rf "$shm"
shm=
fi
fi

# ---- Memory ---------------------------------------------------------------
if wanted MEMORY; then
note "making the 16 MiB partition"
small=$work/small.img
make_disk "$small" "$smallSectors"
make_machine small.img "$work/small.json"
smallStream=$work/small.kvn
KALVORN_MACHINE=$work/small.json "$kalvorn" READ=2 > "$smallStream" 2>/dev/null
[ "$(stat -c %s "$smallStream")" -eq "$(stream_length "$smallSectors")" ] || fail "READ's small stream has not the expected length"

# Peak resident set of kalvorn itself, in KiB (GNU time's %M).
peak() {  # machine, command, input or -
    local f=$work/rss input=$3
    [ "$input" != - ] || input=/dev/null
    /usr/bin/time -o "$f" -f %M env KALVORN_MACHINE="$1" "$kalvorn" "$2" < "$input" 2>/dev/null | cat > /dev/null
    tail -n 1 "$f"
}
say "Memory: peak resident set (GNU time %M), 16 MiB and 1 GiB partitions"
memoryOk=met
for command in READ COMPARE WRITE; do
    input=-; smallInput=-
    [ "$command" = READ ] || { input=$stream; smallInput=$smallStream; }
    s=$(peak "$work/small.json" "$command=2" "$smallInput")
    b=$(peak "$work/machine.json" "$command=2" "$input")
    r=$(ratio "$b" "$s")
    ok=$(awk -v s="$s" -v b="$b" 'BEGIN { d = b - s; if (d < 0) d = -d; print (d <= 0.10 * s && s < 8192 && b < 8192) ? "met" : "MISSED" }')
    [ "$ok" = met ] || memoryOk=MISSED
    say "$(printf '  %-8s 16 MiB %6s KiB   1 GiB %6s KiB   1 GiB/16 MiB %s   (goal same within 10%%, below 8192 KiB: %s)' \
        "$command" "$s" "$b" "$r" "$ok")"
done
check_partition "the memory runs"
goals+=("memory - $memoryOk")
say ""
fi

# ---- STATUS ---------------------------------------------------------------
if wanted STATUS; then
# 20 disks, 150 entries in all. Every boot record and every filled slot is an
# entry, and the slot that leads to an extended boot record is that record's
# entry: 10 disks with 1 primary, an extended one and 3 logical partitions
# give 8 entries each (the master boot record, the primary, 3 extended boot
# records, 3 logical); 10 disks with 2 primaries and 2 logical give 7.
note "making the 20 disks"
disks=()
for i in $(seq 1 20); do
    path=$work/d$i.img
    truncate -s 64M "$path"
    if [ "$i" -le 10 ]; then
        printf 'size=4MiB, type=83\ntype=5\nsize=4MiB, type=83\nsize=4MiB, type=83\nsize=4MiB, type=83\n'
    else
        printf 'size=4MiB, type=83\nsize=4MiB, type=83\ntype=5\nsize=4MiB, type=83\nsize=4MiB, type=83\n'
    fi | sfdisk -q "$path" >/dev/null
    disks+=("$path")
done
list=$(IFS=:; echo "${disks[*]}")
statusErr=$work/status.err
rows=$(KALVORN_DISKS=$list "$kalvorn" STATUS 2>"$statusErr" | tail -n +3 | wc -l) || fail "STATUS failed"
[ "$rows" -eq 150 ] || fail "STATUS listed $rows entries, not 150"
[ ! -s "$statusErr" ] || fail "STATUS warned: $(cat "$statusErr")"
# STATUS=JSON also asks libblkid for every partition's file system, and
# the kernel for its nodes and mounts; sfdisk -J is its peer, no goal set.
time_in_turns \
    "KALVORN_DISKS=$list $kalvorn STATUS >/dev/null" \
    "for f in ${disks[*]}; do sfdisk -d \$f; done >/dev/null" \
    "KALVORN_DISKS=$list $kalvorn STATUS=JSON >/dev/null" \
    "for f in ${disks[*]}; do sfdisk -J \$f; done >/dev/null"
r=$(ratio "${median[0]}" "${median[1]}")
say "STATUS: 20 disks, 150 entries"
say "$(printf '  %-34s %8.4f s' "kalvorn STATUS" "${median[0]}")"
say "$(printf '  %-34s %8.4f s   kalvorn/peer %s   (goal below 2.00: %s)' "sfdisk -d, once per disk" "${median[1]}" "$r" \
    "$(awk -v r="$r" 'BEGIN { print (r < 2) ? "met" : "MISSED" }')")"
goals+=("STATUS $r $(awk -v r="$r" 'BEGIN { print (r < 2) ? "met" : "MISSED" }')")
say "$(printf '  %-34s %8.4f s' "kalvorn STATUS=JSON" "${median[2]}")"
say "$(printf '  %-34s %8.4f s   kalvorn/peer %s' "sfdisk -J, once per disk" "${median[3]}" \
    "$(ratio "${median[2]}" "${median[3]}")")"
say ""
fi

# ---- STATUS on a 16 TiB disk ---------------------------------------------
if wanted LARGE; then
# Discovery reads the boot records and first sectors, whatever the disk's
# size; a 16 TiB sparse image (4 KiB short where the file system's files stop
# at 16 TiB) must list as fast as a 64 MiB one. Both hold a partition at the
# start and one as far in as sfdisk puts one in a DOS table, just below 2 TiB
# on the large one (8,323 heads: the first sector of its cylinder 8,191).
note "making the 64 MiB and 16 TiB sparse images"
tiny=$work/tiny.img
large=$work/large.img
truncate -s 64M "$tiny"
truncate -s 16T "$large" 2>/dev/null || truncate -s $((16 * 1024 ** 4 - 4096)) "$large" ||
    fail "$work cannot hold a sparse file of 16 TiB"
printf 'start=2048, size=8192, type=83\nstart=120000, size=8192, type=83\n' | sfdisk -q "$tiny" >/dev/null
printf 'start=2048, size=8192, type=83\nstart=%u, size=8192, type=83\n' $((8191 * 8323 * 63)) |
    sfdisk -q "$large" >/dev/null
for f in "$tiny" "$large"; do
    rows=$(KALVORN_DISKS=$f "$kalvorn" STATUS 2>"$work/large.err" | tail -n +3 | wc -l) || fail "STATUS failed on $f"
    [ "$rows" -eq 3 ] || fail "STATUS listed $rows entries on $f, not 3"
    [ ! -s "$work/large.err" ] || fail "STATUS warned on $f: $(cat "$work/large.err")"
done
time_in_turns "KALVORN_DISKS=$tiny $kalvorn STATUS >/dev/null" "KALVORN_DISKS=$large $kalvorn STATUS >/dev/null"
r=$(ratio "${median[1]}" "${median[0]}")
ok=$(awk -v r="$r" 'BEGIN { print (r <= 1.25) ? "met" : "MISSED" }')
say "STATUS: one disk, 64 MiB against $(( $(stat -c %s "$large") / 1024 ** 3 )) GiB (sparse)"
say "$(printf '  %-34s %8.4f s   (%s)' "kalvorn STATUS, 64 MiB" "${median[0]}" "${spread[0]}")"
say "$(printf '  %-34s %8.4f s   16 TiB/64 MiB %s   (goal at most 1.25: %s)   (%s)' "kalvorn STATUS, 16 TiB" \
    "${median[1]}" "$r" "$ok" "${spread[1]}")"
goals+=("STATUS-16TiB $r $ok")
say ""
fi

say "Goals: $(printf '%s; ' "${goals[@]}")"
note "results in $results"

# READUSED against partclone on ext4 and NTFS: a script of its own (needs root).
if [[ " ${BENCH_ONLY:-} " == *" READUSED "* ]]; then "$here/bench/readused.sh" "$build" "$runs"; fi
