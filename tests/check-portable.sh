#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Check that the portable executable is what it claims: fully static (no
# program interpreter, no shared library), a position-independent
# executable, with full RELRO and the stack protector, and with packed
# relative relocations where the toolchain makes them; and that it starts
# at the function named ENTRY, where one is given.
#
# Usage: check-portable.sh EXECUTABLE STATIC_PIE PACKED_RELOCS [ENTRY]
#   STATIC_PIE, PACKED_RELOCS: 1 when the toolchain supports them, else 0
#   ENTRY: the symbol the executable must start at (empty: not checked)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/toolkit.sh"

usage="check-portable.sh EXECUTABLE STATIC_PIE PACKED_RELOCS [ENTRY]"
case ${1:-} in
-h | --help) help_text "$0" && exit 0 ;;
esac
(($# == 3 || $# == 4)) || usage_error "expected 3 or 4 arguments, got $#"
program=$1 static_pie=$2 packed=$3 entry=${4:-}

headers=$(readelf --wide --file-header --program-headers --dynamic "$program")
symbols=$(readelf --wide --syms "$program")
failed=0
# expect WHAT PATTERN: some line of the headers matches PATTERN.
expect() {
    if ! grep -Eq -- "$2" <<<"$headers"; then
        echo "check-portable.sh: $program: $1" >&2
        failed=1
    fi
}
# refuse WHAT PATTERN: no line of the headers matches PATTERN.
refuse() {
    if grep -Eq -- "$2" <<<"$headers"; then
        echo "check-portable.sh: $program: $1: $(grep -E -- "$2" <<<"$headers" | head -n 3)" >&2
        failed=1
    fi
}

refuse "has a program interpreter" '^ *INTERP '
refuse "needs shared libraries" '\(NEEDED\)'
expect "has no RELRO segment" '^ *GNU_RELRO '
if ((static_pie)); then
    expect "is not position-independent" '^ *Type: +DYN '
    expect "is not bound at start (full RELRO)" '\(FLAGS\) +.*BIND_NOW'
fi
if ((static_pie && packed)); then
    expect "has no packed relative relocations" '\(RELR\) '
fi
if ! grep -q ' __stack_chk_fail$' <<<"$symbols"; then
    echo "check-portable.sh: $program: has no stack protector" >&2
    failed=1
fi
if [[ -n $entry ]]; then
    # The entry point address is the symbol's value.
    start=$(sed -n 's/^ *Entry point address: *0x0*//p' <<<"$headers")
    wanted=$(awk -v name="$entry" '$8 == name && $4 == "FUNC" { sub(/^0+/, "", $2); print $2; exit }' <<<"$symbols")
    if [[ -z $wanted || $start != "$wanted" ]]; then
        echo "check-portable.sh: $program: starts at 0x$start, not at $entry (${wanted:+0x}${wanted:-no such function})" >&2
        failed=1
    fi
fi
((failed == 0)) && echo "$program: static, position-independent: $((static_pie)), packed relocations: $((static_pie && packed)), entry: ${entry:-not checked}"
exit "$failed"
