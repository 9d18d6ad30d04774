#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Which of the program's lines (showSettings/) the tests run, from a
# build of the coverage preset whose tests have run: merge the profiles
# its runs left (BUILD_DIR/profiles/), print the table of lines, branches
# and functions per file and the lines no test ran, and fail where such a
# line is not in tests/uncovered-lines.txt, or where an entry there no
# longer names a line that no test runs (the line is gone, or a test runs
# it now).
#
# The list's entries are "FILE: FUNCTION: TEXT": the function the line
# is in, by name alone (no namespace that has none, no parameters or
# template arguments, a lambda's lines its function's), from lcov's FN
# records, and the line's own text trimmed, not its number, so that an
# entry outlives edits elsewhere in the file, and an entry for one
# function's `return false;` cannot stand for another's. A text that a
# function's unrun lines have twice is listed twice. The '#' lines above
# a group of entries say why they are left; a blank line ends a group. An entry of a FILE alone names a file of showSettings/ that is
# not in the program the tests run, which must then have no coverage at
# all; every other showSettings/*.cpp must have some.
#
# Usage: scripts/coverage.sh [BUILD_DIR]   (default: build-coverage)
#
# Needs llvm-profdata-14 and llvm-cov-14 (apt-get install llvm-14).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/toolkit.sh"
usage="scripts/coverage.sh [BUILD_DIR]"
case ${1:-} in
-h | --help) help_text "$0" && exit 0 ;;
-*) usage_error "unknown option $1" ;;
esac
build="build-coverage"
[[ -z ${1:-} ]] || build=$(realpath -- "$1")
cd "$(dirname "$0")/.."
list=tests/uncovered-lines.txt
for tool in llvm-profdata-14 llvm-cov-14 llvm-cxxfilt-14; do
    command -v "$tool" >/dev/null || fail "$tool is missing (apt-get install --no-install-recommends llvm-14)"
done
shopt -s nullglob
profiles=("$build"/profiles/*.profraw)
((${#profiles[@]})) || fail "no profiles in $build/profiles: build and test the coverage preset first"
# The program, and its copy with the confinement probe (tests/CMakeLists.txt).
objects=("$build/showSettings")
[[ ! -e $build/tests/showSettings-probe ]] || objects+=(-object "$build/tests/showSettings-probe")

llvm-profdata-14 merge --sparse --output="$build/coverage.profdata" "${profiles[@]}"
cover=(--instr-profile="$build/coverage.profdata" "${objects[@]}")
say "Coverage of showSettings/ by the tests (${#profiles[@]} profile files)"
llvm-cov-14 report --show-region-summary=false "${cover[@]}" "$PWD/showSettings"
# The functions' names demangled (FN:LINE,NAME, NAME as the profile has
# it: a local function's after its file's name and a colon).
llvm-cov-14 export --format=lcov "${cover[@]}" "$PWD/showSettings" | llvm-cxxfilt-14 >"$build/coverage.lcov"

say "The lines of showSettings/ that no test runs"
# Each line's count from the lcov records (SF: the file, FN: where a
# function starts and its name, DA: a line and its count), its function
# the one that starts last at or above it, its text from the file; then
# the list's entries against the lines left.
awk -v top="$PWD/" -v list="$list" '
function trim(s) { sub(/^[ \t]+/, "", s); sub(/[ \t\r]+$/, "", s); return s }
# A function by its name alone, as the list names it.
function short_name(name,    before) {
    sub(/^[^ (:]*\.(cpp|h):/, "", name)
    gsub(/\(anonymous namespace\)::/, "", name)
    gsub(/\[abi:[^]]*\]/, "", name)
    do { before = name; gsub(/<[^<>]*>/, "", name) } while (name != before)
    if (index(name, "::$") > 0) name = substr(name, 1, index(name, "::$") - 1)
    if (index(name, "(") > 0) name = substr(name, 1, index(name, "(") - 1)
    sub(/^.* /, "", name)
    return name
}
FNR == 1 && FILENAME == list { in_list = 1 }
!in_list && /^SF:/ {
    file = substr($0, 4)
    if (index(file, top) == 1) file = substr(file, length(top) + 1)
    covered_file[file] = 1
    next
}
!in_list && /^FN:/ {
    comma = index($0, ",")
    start = substr($0, 4, comma - 4) + 0
    if (!((file, start) in function_at)) starts[file] = starts[file] " " start
    function_at[file, start] = short_name(substr($0, comma + 1))
    next
}
!in_list && /^DA:/ {
    split(substr($0, 4), da, ",")
    if (!((file, da[1]) in count)) lines[file] = lines[file] " " da[1]
    count[file, da[1]] += da[2]
    next
}
in_list && /^#/ { reason = 1; next }
in_list && /^[ \t]*$/ { reason = 0; next }
in_list {
    where = list ":" FNR
    if (!reason) { printf "%s: no reason (a # line) above this entry\n", where; bad = 1 }
    colon = index($0, ": ")
    if (colon == 0) { whole[trim($0)] = where; next }
    rest = substr($0, colon + 2)
    second = index(rest, ": ")
    if (second == 0) { printf "%s: no function (FILE: FUNCTION: TEXT)\n", where; bad = 1; next }
    key = substr($0, 1, colon - 1) SUBSEP substr(rest, 1, second - 1) SUBSEP trim(substr(rest, second + 2))
    listed[key]++
    entries[key] = entries[key] (entries[key] == "" ? "" : ", ") where
    next
}
END {
    by_place = "sort -t: -k1,1 -k2,2n"
    for (file in lines) {
        n = split(trim(lines[file]), numbers, " ")
        text_of_line = 0
        while ((getline source < file) > 0) {
            text[++text_of_line] = trim(source)
        }
        close(file)
        m = split(trim(starts[file]), function_starts, " ")
        for (i = 1; i <= n; i++) {
            line = numbers[i]
            within = "(no function)"
            best = 0
            for (j = 1; j <= m; j++)
                if (function_starts[j] + 0 <= line + 0 && function_starts[j] + 0 > best) {
                    best = function_starts[j] + 0
                    within = function_at[file, function_starts[j]]
                }
            key = file SUBSEP within SUBSEP text[line]
            if (count[file, line] > 0) { run[key]++; continue }
            left[key]++
            at[key] = at[key] (at[key] == "" ? "" : " ") line
            printf "%s:%d: %s: %s\n", file, line, within, text[line] | by_place
            unrun++
        }
        delete text
    }
    close(by_place)
    printf "%d lines unrun; %d entries in %s\n", unrun, total(listed), list
    for (key in left) {
        if (left[key] <= listed[key]) continue
        split(key, part, SUBSEP)
        m = split(at[key], where_left, " ")
        for (i = 1; i <= m; i++)
            printf "%s:%d: run by no test and not in %s%s: %s: %s\n", part[1], where_left[i], list,
                listed[key] ? " as often as it is left (listed " listed[key] " of the " left[key] " times)" : "",
                part[2], part[3] | by_place
        bad = 1
    }
    for (key in listed) {
        if (listed[key] <= left[key]) continue
        split(key, part, SUBSEP)
        why = !(part[1] in covered_file) ? "the program has no " part[1] \
            : run[key] ? "a test runs it now" \
            : !left[key] ? "no line of " part[2] " in " part[1] " that runs code has this text" \
            : "listed " listed[key] " times, left " left[key]
        printf "%s: entry \"%s: %s: %s\" matches no line left unrun (%s)\n", entries[key], part[1], part[2],
            part[3], why | by_place
        bad = 1
    }
    close(by_place)
    for (file in whole)
        if (file in covered_file) {
            printf "%s: %s is listed as outside the program, but the tests cover it\n", whole[file], file
            bad = 1
        }
    while (("git ls-files showSettings/*.cpp" | getline file) > 0)
        if (!(file in covered_file) && !(file in whole)) {
            printf "%s: no coverage, and not listed in %s as outside the program\n", file, list
            bad = 1
        }
    exit bad
}
function total(a,    k, t) { for (k in a) t += a[k]; return t }
' "$build/coverage.lcov" "$list" || fail "lines of showSettings/ that no test runs are not accounted for in $list (above)"
say "Every line of showSettings/ that no test runs is in $list, with why"
