#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# List the tests that skipped and why, after ctest's summary (which names
# them but not their reason): each skipped test's GoogleTest report in
# DIR, one line a test. With --clear, empty DIR first, before the tests
# run, so that only this run's reports are read.
#
# Usage: skip-reasons.sh [--clear] DIR
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/toolkit.sh"
usage="skip-reasons.sh [--clear] DIR"
case ${1:-} in
-h | --help) help_text "$0" && exit 0 ;;
--clear)
    (($# == 2)) || usage_error "expected DIR after --clear"
    rm -rf -- "$2" && mkdir -p -- "$2"
    exit 0
    ;;
esac
(($# == 1)) || usage_error "expected DIR"

# A table's row is reported under a directory per part of its name.
mapfile -t reports < <(find "$1" -name '*.xml' -type f | sort)
lines=()
for report in "${reports[@]}"; do
    # GoogleTest writes <skipped message="FILE:LINE&#x0A;REASON"> for a
    # skipped test; the reason is what follows the location.
    reason=$(grep -o '<skipped message="[^"]*"' "$report" | head -n 1 |
        sed -e 's/^<skipped message="//' -e 's/"$//' -e 's/^[^&]*&#x0A;//' \
            -e 's/&#x0A;/ /g' -e 's/&quot;/"/g' -e "s/&apos;/'/g" -e 's/&lt;/</g' -e 's/&gt;/>/g' \
            -e 's/&amp;/\&/g') || true
    name=${report#"$1"/}
    [[ -z $reason ]] || lines+=("	  ${name%.xml}: $reason")
done
if ((${#lines[@]})); then
    echo "Why they did not run:"
    printf '%s\n' "${lines[@]}"
fi
