#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Check what installing the portable build puts in place, to be copied to
# another machine: the executable, stripped and still naming its build;
# its manual page and desktop entry; and beside them the licences of what
# the executable holds.
#
# Usage: check-portable-install.sh BUILD_DIR IDENTITY
#   IDENTITY: what the executable must say of itself
#             ("showSettings version V, module M")
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/toolkit.sh"

usage="check-portable-install.sh BUILD_DIR IDENTITY"
case ${1:-} in
-h | --help) help_text "$0" && exit 0 ;;
esac
(($# == 2)) || usage_error "expected 2 arguments, got $#"
build_dir=$1 identity=$2

prefix=$(mktemp -d "${TMPDIR:-/tmp}/showSettings-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build_dir" --prefix "$prefix" >"$prefix.log" 2>&1 || { cat "$prefix.log"; rm -f "$prefix.log"; fail "cmake --install failed"; }
rm -f "$prefix.log"

failed=0
for file in bin/showSettings share/man/man1/showSettings.1 share/applications/showSettings.desktop \
    share/doc/showSettings/LICENSE share/doc/showSettings/portable-licenses.txt; do
    [[ -s $prefix/$file ]] || { echo "check-portable-install.sh: $file was not installed" >&2 && failed=1; }
done
program=$prefix/bin/showSettings
if [[ -e $program ]]; then
    if readelf --wide --sections "$program" | grep -q ' \.symtab '; then
        echo "check-portable-install.sh: the installed executable is not stripped" >&2
        failed=1
    fi
    found=$(build_identity "$program") || found=
    [[ $found == "$identity" ]] ||
        { echo "check-portable-install.sh: the installed executable says \"$found\", not \"$identity\"" >&2 && failed=1; }
fi
((failed == 0)) && echo "Installed: the executable, stripped ($(stat -c %s "$program") bytes), its manual page, desktop entry and licences."
exit "$failed"
