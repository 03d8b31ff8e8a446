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
echo "check_install: prefix install, manual page and $(basename "$deb") are good"
