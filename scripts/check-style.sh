#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Check the tree's written style: every C and C++ file as .clang-format
# says (the one at the top, and tests/'s own for the tests), every
# shell script clean under shellcheck, following what each sources
# (.shellcheckrc), and every source, build and script file starting with
# its licence's SPDX-License-Identifier line (after a #! line). Changes nothing; names each file that is off. Its
# sibling scripts/check-tidy.sh checks the code itself with clang-tidy.
#
# Usage: scripts/check-style.sh
#
# CI runs it with Debian 12's clang-format 14: other versions format some
# constructs differently. Needs clang-format and shellcheck
# (apt-get install --no-install-recommends clang-format shellcheck).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/toolkit.sh"
usage="scripts/check-style.sh"
case ${1:-} in
"") ;;
-h | --help) help_text "$0" && exit 0 ;;
*) usage_error "unknown argument $1" ;;
esac
cd "$(dirname "$0")/.."
for tool in clang-format shellcheck; do
    command -v "$tool" >/dev/null ||
        fail "$tool is missing (apt-get install --no-install-recommends clang-format shellcheck)"
done

status=0
mapfile -t sources < <(git ls-files '*.c' '*.cpp' '*.h')
say "clang-format $(clang-format --version | grep -o '[0-9][0-9.]*' | head -n 1): ${#sources[@]} files"
clang-format --dry-run --Werror "${sources[@]}" || status=1

# The scripts: a shell's #! line, or a shellcheck directive naming the
# shell of a file that is only sourced.
mapfile -t scripts < <(git grep -lE '^#!(/usr/bin/env (ba)?sh|/bin/(ba)?sh)|^# shellcheck shell=' -- ':!*.md')
say "shellcheck $(shellcheck --version | awk '/^version:/ { print $2 }'): ${#scripts[@]} scripts"
shellcheck -x "${scripts[@]}" || status=1

# The licence line: first, or second after a #! line.
mapfile -t licensed < <(git ls-files '*.c' '*.cpp' '*.h' '*.sh' '*.cmake' '*CMakeLists.txt' '*.1' '*.desktop' '*.env' &&
    git grep -l '^#!' -- ':!*.md')
say "Licence lines: ${#licensed[@]} files"
for file in $(printf '%s\n' "${licensed[@]}" | sort -u); do
    if ! sed -n '1{/^#!/d;p};2p' "$file" | head -n 1 | grep -q 'SPDX-License-Identifier: '; then
        echo "$file: does not start with an SPDX-License-Identifier line"
        status=1
    fi
done

((status == 0)) || fail "the style is off in the files above"
say "Style: every file as written down"
