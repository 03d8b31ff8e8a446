#!/usr/bin/env bash
# Installs the build into a temporary prefix, checks the manual page renders
# without warnings, and checks the Debian package holds the same files.
#   check_install.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/kalvorn-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "check_install: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
[ -x "$work/prefix/bin/kalvorn" ] || fail "bin/kalvorn not installed"
page=$work/prefix/share/man/man1/kalvorn.1
[ -f "$page" ] || fail "share/man/man1/kalvorn.1 not installed"

# The installed program runs: without an argument it shows its usage, exit 12.
rc=0
"$work/prefix/bin/kalvorn" >/dev/null 2>"$work/usage" || rc=$?
[ "$rc" -eq 12 ] || fail "installed kalvorn without argument exited $rc"
grep -q "Usage: KALVORN command" "$work/usage" || fail "installed kalvorn printed no usage"

# The bash completion is installed, and completes the command words and the
# rows of a disk from the installed program.
completion=$work/prefix/share/bash-completion/completions/kalvorn
[ -f "$completion" ] || fail "share/bash-completion/completions/kalvorn not installed"
bash -n "$completion" || fail "the bash completion does not parse"
if command -v sfdisk >/dev/null; then
    truncate -s 32M "$work/disk.img"
    printf 'start=2048,size=8192,type=83\nstart=10240,size=8192,type=7\n' | sfdisk -q "$work/disk.img"
    completed=$(PATH="$work/prefix/bin:$PATH" KALVORN_DISKS="$work/disk.img" bash -c '
        . "$1"
        complete_line() { COMP_LINE=$1; COMP_POINT=${#1}; read -ra COMP_WORDS <<<"$1"; COMP_CWORD=1; _kalvorn
                          printf "[%s]" "${COMPREPLY[@]}"; echo; }
        complete_line "kalvorn CO"
        complete_line "kalvorn READ"
        complete_line "kalvorn readdiff=2"
        complete_line "kalvorn WRITE="
        complete_line "kalvorn write=3"
        complete_line "kalvorn WRITEDISK="
        complete_line "kalvorn readdisk=2"' _ "$completion")
    expected=$'[COMPARE=][COMPAREDISK=]\n[READ=][READUSED=][READDIFF=][READDISK=]\n[2]\n[1 (n/a)][2 (UNKNOWN_00)][3 (HPFS_01)]\n[3]\n[1]\n[]'
    [ "$completed" = "$expected" ] || fail "the completion answered: $completed"
fi

if command -v groff >/dev/null; then
    warnings=$(groff -man -ww -Tutf8 "$page" 2>&1 >/dev/null || true)
    [ -z "$warnings" ] || fail "groff warns about the manual page: $warnings"
else
    echo "check_install: groff missing, the page's warnings are not checked" >&2
fi
if command -v man >/dev/null; then
    out=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >"$work/page.txt") || fail "man -l failed: $out"
    [ -z "$out" ] || fail "man -l warns: $out"
    grep -q "KALVORN_MACHINE" "$work/page.txt" || fail "the rendered page lacks its ENVIRONMENT section"
fi

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >/dev/null)
deb=$(ls "$work"/deb/*.deb | head -n 1)
[ -n "$deb" ] || fail "cpack made no .deb"
contents=$(dpkg-deb -c "$deb")
grep -q '\./usr/bin/kalvorn$' <<<"$contents" || fail "the package lacks usr/bin/kalvorn: $contents"
grep -q '\./usr/share/man/man1/kalvorn\.1' <<<"$contents" || fail "the package lacks the manual page: $contents"
grep -q '\./usr/share/bash-completion/completions/kalvorn$' <<<"$contents" ||
    fail "the package lacks the bash completion: $contents"
echo "check_install: prefix install, manual page and $(basename "$deb") are good"
